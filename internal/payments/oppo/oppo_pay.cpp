// The Oppo channel: Oppo's server posts the payment as a form signed with
// RSA-SHA1 under Oppo's key, the same for every app (a deployment setting).

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "configs/deploy.h"
#include "internal/payments/oppo/oppo.h"
#include "internal/payments/oppo/oppo_common.h"
#include "internal/payments/orderno.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"

namespace tillwork::payments::oppo {
namespace {

// The fields of the sign text, in its order; others are not signed.
constexpr std::array<std::string_view, 7> kSignedFields = {
    "notifyId", "partnerOrder", "productName", "productDesc", "price", "count", "attach"};
// The fields of the sign text that the check reads.
constexpr std::string_view kReadFieldNames[] = {"notifyId", "partnerOrder", "price"};
constexpr std::span<const std::string_view> kReadFields(kReadFieldNames);

// The settings only have to decode. The key that checks callbacks comes from the deployment, so
// one key serves every instance.
class OppoPay : public Payment {
 public:
  std::string AppId;      // not used
  std::string AppKey;     // not used
  std::string SecretKey;  // not used

  static constexpr auto Fields() {
    using base::Field;
    using R = OppoPay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("SecretKey", &R::SecretKey, R"(json:"app_secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    // The game client needs this address to hand to the SDK. It is built from the channel name and
    // the app id: app 1001 gives a path of /callback/oppo/1001.
    out.Ext = UnifyExt{{"callbackurl", oppo::CallbackAddress("oppo", order.Params.appid())}};
    return {};
  }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

base::Status OppoPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("oppo verify begin");
  oppo::Params params = CallbackFields(order.Context->PostFormValues(), "oppo");
  SignFields fields;
  for (std::string_view name : kSignedFields) {
    fields.emplace_back(name, oppo::Get(params, std::string(name)));
  }
  // The player names the product: in this fixed order a value holding, say,
  // "&price=" could be cut again into the field that is read.
  const auto text =
      SignText(fields, {.sorted = false, .keep_empty = true, .recut_fields = kReadFields});
  if (text) logs::Debugf("oppo 待签名串:%v", *text);

  const std::string key = configs::Deploy()->OppoVerifyKey;
  VerifyResult result;
  const base::Status st =
      text ? pkg::RsaVerySignWithSha1Base64(*text, oppo::Get(params, "sign"), key)
           : base::Status(base::Fail(text.error()));
  if (!st) {
    logs::Waring("OPPO验签失败!", params);
    logs::Error(st.error(), params);
    result["response_text"] = "result=FAIL&resultMsg=sign err";
    out = std::move(result);
    return base::Fail("sign err");
  }
  const auto fen = ParseFen(oppo::Get(params, "price"));
  if (!fen) {
    logs::Error(fen.error(), params);
    result["response_text"] = "result=FAIL&resultMsg=price err";
    out = std::move(result);
    return std::unexpected(fen.error());
  }
  result["order_id"] = oppo::Get(params, "partnerOrder");
  result["transaction_id"] = oppo::Get(params, "notifyId");
  result["amount"] = std::to_string(*fen);
  result["response_text"] = "result=OK&resultMsg=success";
  logs::Info("oppo 验证成功！", oppo::Get(params, "partnerOrder"));
  out = std::move(result);
  return {};
}

}  // namespace

// Gives no instance only when the text does not decode; "{}" is enough, as no setting is needed
// for checking.
PaymentPtr newOppo(std::string_view settings) {
  auto c = std::make_shared<OppoPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  return c;
}

}  // namespace tillwork::payments::oppo
