// The Meizu channel: Meizu's server posts the payment as a form signed with
// MD5 over the sorted fields, ":" and the app secret. Meizu knows the callback
// address from its own settings, so orders need nothing up front.

#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "internal/payments/oppo/oppo.h"
#include "internal/payments/oppo/oppo_common.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/base/format.h"
#include "platform/http/context.h"

namespace tillwork::payments::oppo {
namespace {

// The answer to Meizu.
struct MeizuRsp {
  // Text, not a number, so the answer reads {"code":"200"} with quotes round the value.
  std::string Code;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Code", &MeizuRsp::Code, R"(json:"code")"));
  }
};

// Holds one decoded settings text. Verify is the working part: OrderNo only passes on a generated
// number, Query fails each time, and Unify reports success without touching its outcome.
class MeizuPay : public Payment {
 public:
  std::string AppId;      // not used
  std::string AppKey;     // not used
  std::string SecretKey;  // secret: ends the sign text

  static constexpr auto Fields() {
    using base::Field;
    using R = MeizuPay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("SecretKey", &R::SecretKey, R"(json:"app_secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder&, UnifyOutcome&) override { return {}; }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

base::Status MeizuPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("meizu verify begin");
  const http::Values& form = order.Context->PostFormValues();
  auto single = SingleValues(form);
  if (!single) logs::Waring("meizu callback refused:", single.error().Text());
  oppo::Params params = single ? std::move(*single) : oppo::Params{};
  logs::Debugf("魅族回调参数 %v", params);
  std::string sign;
  if (auto it = params.find("sign"); it != params.end()) sign = it->second;
  params.erase("sign");
  params.erase("sign_type");

  std::vector<std::string> keys;
  for (const auto& entry : params) keys.push_back(entry.first);  // std::map: bytewise ascending
  logs::Debug("数组：", keys);
  const auto pairs = SignText(SignFields(params.begin(), params.end()),
                              {.keep_empty = true, .recut_fields = kValuesAreText});
  if (!pairs) logs::Waring("meizu callback refused:", pairs.error().Text());
  if (pairs) logs::Debugf("魅族待签名串 %v", *pairs);

  VerifyResult result;
  result["content_type"] = oppo::kJsonContentType;
  if (params.empty() || !pairs ||
      !CheckSign("meizu", pkg::GetMD5ToLow(*pairs + ":" + SecretKey), sign)) {
    result["response_text"] = pkg::Json.Marshal(MeizuRsp{"120014"});
    out = std::move(result);
    logs::Waring("meizu sign err", form);
    return base::Fail("sign err");
  }
  result["response_text"] = pkg::Json.Marshal(MeizuRsp{"200"});
  if (oppo::Get(params, "trade_status") != "3") {
    out = std::move(result);
    logs::Info("status err:", params);
    return base::Fail("status err");
  }
  const auto fen = YuanToFen(oppo::Get(params, "total_price"));
  if (!fen) {
    logs::Error(fen.error(), form);
    result["response_text"] = pkg::Json.Marshal(MeizuRsp{"120014"});
    out = std::move(result);
    return std::unexpected(fen.error());
  }
  result["order_id"] = oppo::Get(params, "cp_order_id");
  result["transaction_id"] = oppo::Get(params, "order_id");
  result["amount"] = std::to_string(*fen);
  logs::Info("魅族验证成功！", oppo::Get(params, "cp_order_id"));
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newMeizu(std::string_view settings) {
  auto c = std::make_shared<MeizuPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  // An empty secret would leave the digest with nothing private in it, so no instance is given.
  // The other two settings are not checked.
  if (!KeysPresent({{"app_secret", c->SecretKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::oppo
