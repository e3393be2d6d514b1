// The Qihu 360 channel: Qihu's server reports the payment in the callback's
// query string, signed with MD5 over the values of the sorted fields, each
// followed by "#", then the app secret.

#include <memory>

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

// Why the callback cannot be taken as the platform signed it; empty when it can.
// The signature covers the values alone, each ended by "#": a value holding
// one could be cut again into two fields.
std::string Unsound(const oppo::Params& params) {
  for (const auto& [k, v] : params) {
    if (v.find('#') != std::string::npos) {
      return base::Sprintf("ambiguous sign text: field %q holds a separator", k);
    }
  }
  return {};
}

class QihuPay : public Payment {
 public:
  std::string AppKey;     // not used
  std::string SecretKey;  // secret: ends the sign text

  static constexpr auto Fields() {
    using base::Field;
    using R = QihuPay;
    return std::make_tuple(Field("AppKey", &R::AppKey, R"(json:"app_key")"),
                           Field("SecretKey", &R::SecretKey, R"(json:"app_secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    out.Ext = UnifyExt{{"callbackurl", oppo::CallbackAddress("360", order.Params.appid())}};
    return {};
  }
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

base::Status QihuPay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("qihu verify begin");
  oppo::Params params = CallbackFields(order.Context->QueryValues(), "360");
  logs::Debug("奇虎接收参数:", params);
  std::string sign;
  if (auto it = params.find("sign"); it != params.end()) sign = it->second;
  params.erase("sign");
  params.erase("sign_return");

  std::string values;
  for (const auto& [k, v] : params) values += v + "#";  // in ascending name order
  logs::Debugf("奇虎待签名串:%v", values);

  VerifyResult result;
  result["content_type"] = oppo::kJsonContentType;
  const std::string unsound = Unsound(params);
  if (!unsound.empty()) logs::Waring("360 callback refused:", unsound);
  if (!unsound.empty() || !CheckSign("360", pkg::GetMD5ToLow(values + SecretKey), sign)) {
    result["response_text"] = R"({"status":"error","delivery":"other","msg":"sign err"})";
    out = std::move(result);
    logs::Waring("奇虎验证失败！", order.Context->QueryValues());
    return base::Fail("sign err");
  }
  const std::string order_no = oppo::Get(params, "app_order_id");
  auto refuse = [&](const std::string& why) {
    logs::Waring("奇虎验证失败！", why, params);
    result["response_text"] = R"({"status":"error","delivery":"other","msg":"fail"})";
    out = std::move(result);
    return base::Fail(why);
  };
  if (oppo::Get(params, "gateway_flag") != "success") return refuse("gateway_flag not success");
  if (order_no.empty()) return refuse("no order");
  const auto fen = ParseFen(oppo::Get(params, "amount"));
  if (!fen) return refuse(fen.error().Text());
  result["order_id"] = order_no;
  result["transaction_id"] = oppo::Get(params, "order_id");
  result["amount"] = std::to_string(*fen);
  result["response_text"] = R"({"status":"ok","delivery":"success","msg":"ok"})";
  logs::Info("奇虎验证成功！", oppo::Get(params, "app_order_id"));
  out = std::move(result);
  return {};
}

}  // namespace

PaymentPtr newQihu(std::string_view settings) {
  auto c = std::make_shared<QihuPay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_secret", c->SecretKey}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::oppo
