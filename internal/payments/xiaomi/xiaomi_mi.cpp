// The in-app channel: Xiaomi reports a payment in the callback's query string,
// signed with HMAC-SHA1 under the app secret. Orders need nothing up front.

#include <memory>

#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/xiaomi/xiaomi.h"
#include "internal/payments/xiaomi/xiaomi_common.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"

namespace tillwork::payments::xiaomi {
namespace {

// The answer to Xiaomi.
struct MiRsp {
  int64_t Errcode = 0;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Errcode", &MiRsp::Errcode, R"(json:"errcode")"));
  }
};

class MiPay : public Payment {
 public:
  std::string AppId;      // not used
  std::string AppKey;     // not used
  std::string SecretKey;  // secret

  static constexpr auto Fields() {
    using base::Field;
    using R = MiPay;
    // The settings name the secret "AppSecret": an entry called "SecretKey" is not read into this
    // field.
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"AppId")"),
                           Field("AppKey", &R::AppKey, R"(json:"AppKey")"),
                           Field("SecretKey", &R::SecretKey, R"(json:"AppSecret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  // Succeeds without touching the outcome, so the caller gets no extra data to hand to the client.
  base::Status Unify(const UnifiedOrder&, UnifyOutcome&) override { return {}; }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

// Each return path fills out first, so there is an answer to send even when an error is returned.
// Order fields are added only once signature, status and fee have all passed.
base::Status MiPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("mi verify begin");
  xiaomi::Params params = xiaomi::QueryParams(*order.Context);
  logs::Debugf("小米回调参数：%v", params);
  // The signature does not sign itself: it leaves the map before the sign text is built from the
  // rest, in the map's key order.
  std::string signature;
  if (auto it = params.find("signature"); it != params.end()) {
    signature = it->second;
    params.erase(it);
  }
  // Empty values stay in the text, so an empty cpUserInfo is signed as "cpUserInfo=".
  const auto text = SignText(SignFields(params.begin(), params.end()),
                             {.keep_empty = true, .recut_fields = kValuesAreText});
  // A refusal is only logged here; the branch below answers it like a wrong signature.
  if (!text) logs::Waring("mi callback refused:", text.error().Text());
  if (text) logs::Debugf("小米待签名串：%v", *text);

  VerifyResult result;
  result["content_type"] = xiaomi::kJsonContentType;
  // Emptiness is tested after the erase, so a callback carrying nothing but a signature fails too.
  // The !text test must precede *text.
  if (params.empty() || !text ||
      !CheckSign("mi", xiaomi::HmacSha1Hex(SecretKey, *text), signature)) {
    result["response_text"] = pkg::Json.Marshal(MiRsp{1525});
    out = std::move(result);
    logs::Waring("小米验证失败！", order.Context->QueryValues());
    return base::Fail("sign err");
  }
  result["response_text"] = pkg::Json.Marshal(MiRsp{200});
  // A missing orderStatus reads as empty and ends here: errcode 200 is answered, yet the caller
  // gets an error.
  if (params["orderStatus"] != "TRADE_SUCCESS") {
    out = std::move(result);
    logs::Info("status err:", params);
    return base::Fail("status err!");
  }
  // The fee is a whole number of fen: "600" gives amount "600", while "abc" or an empty value is
  // an error, still answered with errcode 200.
  const auto fen = ParseFen(params["payFee"]);
  if (!fen) {
    out = std::move(result);
    logs::Error(fen.error(), params["cpOrderId"]);
    return std::unexpected(fen.error());
  }
  result["order_id"] = params["cpOrderId"];
  result["transaction_id"] = params["orderId"];
  result["amount"] = std::to_string(*fen);
  result["uid"] = params["uid"];
  logs::Info("小米验证成功！", params["cpOrderId"]);
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newMiPay(std::string_view settings) {
  auto c = std::make_shared<MiPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  // Only the secret is required, as Verify keys its digest with it; AppId and AppKey may be
  // absent.
  if (!KeysPresent({{"AppSecret", c->SecretKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::xiaomi
