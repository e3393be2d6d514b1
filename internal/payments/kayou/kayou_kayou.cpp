// The KaYou channel: the platform posts a form signed with the upper-case MD5
// of its other values in name order; no key of the app takes part.

#include "internal/payments/kayou/kayou.h"

#include <memory>

#include "internal/payments/callback_peer.h"
#include "internal/payments/kayou/kayou_common.h"
#include "internal/payments/orderno.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"

namespace tillwork::payments::kayou {
namespace {

// Holds one app's settings. No setting enters the digest, so instances with different settings
// judge a notice alike.
class KaYou : public Payment {
 public:
  std::string AppId;
  std::string AppKey;      // not used
  std::string AppSecrect;  // not used

  static constexpr auto Fields() {
    using base::Field;
    using R = KaYou;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("AppSecrect", &R::AppSecrect, R"(json:"app_secret")"));
  }

  const std::string& GetAppID() const { return AppId; }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  // Fills only Ext, with the address the game gives the platform; Ext2 stays as it was.
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    out.Ext = UnifyExt{{"callbackurl", kayou::CallbackAddress("kayou", order.Params.appid())}};
    return {};
  }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

base::Status KaYou::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  const http::Values& form = order.Context->PostFormValues();
  logs::Info("kayou value:", form);
  // Set before the first check, so a return on any refusal leaves a failure answer that names no
  // order.
  out = VerifyResult{{"response_text", "FAILURE"}};
  // The digest takes no key, so anyone can make one: only the platform's
  // networks may call.
  if (auto peer = CallbackPeerAllowed("kayou", *order.Context); !peer) return peer;
  kayou::Params params = CallbackFields(form, "kayou");
  // Searched for rather than read with Get, to tell an absent signature from an empty one: the
  // empty one goes on to the comparison and fails there.
  auto sign = params.find("sign");
  if (sign == params.end()) {
    logs::Info("sign is nil", params);
    return base::Fail("sign is nil");
  }
  logs::Infof("卡游回调参数: %v", params);
  std::string text;
  // For orderid=A1, orderNumber=K9 and val=600 the text is "K9A1600": 'N' sorts before 'i', so
  // orderNumber comes ahead of orderid.
  for (const auto& [k, v] : params) {  // std::map: bytewise ascending names
    if (k != "sign") text += v;
  }
  logs::Debug("卡游待签名串:", text);
  // The comparison is exact, so the right digest in lower-case hex is refused.
  if (sign->second != pkg::GetMD5(text)) {
    logs::Waring("sign err", params);
    return base::Fail("sign err");
  }
  const std::string order_id = kayou::Get(params, "orderid");
  // Parsed before any success field is written, so a bad amount keeps the failure answer.
  const auto fen = ParseFen(kayou::Get(params, "val"));
  if (!fen) {
    logs::Waring("kayou callback refused:", fen.error().Text());
    return std::unexpected(fen.error());
  }
  (*out)["response_text"] = "SUCCESS";
  (*out)["order_id"] = order_id;
  (*out)["transaction_id"] = TransactionId("kayou", params);
  (*out)["amount"] = std::to_string(*fen);
  logs::Info("卡游回调验证成功！", order_id);
  return {};
}

}  // namespace

PaymentPtr newKayou(std::string_view settings) {
  auto c = std::make_shared<KaYou>();
  // Only text that does not parse is refused; missing keys are accepted because Verify uses none
  // of them.
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance kayou error:%s", st.error().Text());
    return nullptr;
  }
  return c;
}

}  // namespace tillwork::payments::kayou
