// The LaiYouXi channel: the platform posts a form signed with the upper-case
// MD5 of eight values in a fixed order and the app secret.

#include <memory>

#include "internal/payments/callback_peer.h"
#include "internal/payments/kayou/kayou.h"
#include "internal/payments/kayou/kayou_common.h"
#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"

namespace tillwork::payments::kayou {
namespace {

class LaiYouXi : public Payment {
 public:
  std::string AppId;       // not used
  std::string AppKey;      // not used
  std::string AppSecrect;  // secret: ends the sign text

  static constexpr auto Fields() {
    using base::Field;
    using R = LaiYouXi;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("AppSecrect", &R::AppSecrect, R"(json:"app_secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    out.Ext = UnifyExt{{"callbackurl", kayou::CallbackAddress("laiyouxi", order.Params.appid())}};
    return {};
  }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

base::Status LaiYouXi::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  // The values are joined without separators, so a digit moved between
  // neighbours keeps the signature: only the platform's networks may call.
  if (auto peer = CallbackPeerAllowed("laiyouxi", *order.Context); !peer) {
    out = VerifyResult{{"response_text", "FAIL"}};
    return peer;
  }
  kayou::Params params = CallbackFields(order.Context->PostFormValues(), "laiyouxi");
  logs::Debugf("来游戏回调参数: %v", params);
  static constexpr const char* kRequired[] = {"orderid", "payid",   "appid",    "val",
                                              "openid",  "goodsid", "pay_time", "sign"};
  for (const char* name : kRequired) {
    if (auto it = params.find(name); it != params.end() && it->second.empty()) {
      logs::Waring("参数错误！", params);
      out = VerifyResult{{"response_text", "参数错误！"}};
      return base::Fail("参数错误！");
    }
  }
  std::string text;
  for (const char* name :
       {"apkid", "appid", "goodsid", "openid", "orderid", "pay_time", "payid", "val"}) {
    text += kayou::Get(params, name);
  }
  if (kayou::Get(params, "sign") != pkg::GetMD5(text + AppSecrect)) {
    out = VerifyResult{{"response_text", "FAIL"}};
    logs::Waring("sign err", params);
    return base::Fail("sign err");
  }
  // The values are joined without separators, so digits could move between
  // neighbours: the amount must be whole fen in its plain form (no leading
  // zero), and the core holds it to the order's price.
  const std::string val = kayou::Get(params, "val");
  const auto fen = ParseFen(val);
  if (!fen || std::to_string(*fen) != val) {
    out = VerifyResult{{"response_text", "FAIL"}};
    logs::Waring("laiyouxi callback refused: amount", val);
    return base::Fail("amount is not plain fen");
  }
  const std::string order_id = kayou::Get(params, "orderid");
  out = VerifyResult{{"response_text", "SUCCESS"},
                     {"order_id", order_id},
                     {"transaction_id", TransactionId("laiyouxi", params)},
                     {"amount", val}};
  logs::Info("来游戏回调验证成功!", order_id);
  return {};
}

}  // namespace

PaymentPtr newLaiYouXi(std::string_view settings) {
  auto c = std::make_shared<LaiYouXi>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance laiyouxi error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_secret", c->AppSecrect}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::kayou
