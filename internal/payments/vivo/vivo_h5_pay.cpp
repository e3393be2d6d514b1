// The H5 channel: Unify places the order at the H5 order API with a signed
// form and the amount in yuan; Vivo reports the payment as a signed form and
// takes text answers.

#include <memory>

#include "internal/payments/orderno.h"
#include "internal/payments/toolbox.h"
#include "internal/payments/vivo/vivo.h"
#include "internal/payments/vivo/vivo_common.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/fields.h"
#include "platform/http/context.h"
#include "utils/utils.h"

namespace tillwork::payments::vivo {
namespace {

// One AppSecret both signs the orders and checks the callbacks. Instances come from newVivoH5,
// which gives none when that secret is missing.
class VivoH5Pay : public Payment {
 public:
  std::string AppId;  // not used
  std::string CpId;   // not used
  std::string PackageName;
  std::string AppSecret;  // secret

  // Ties the JSON names to the members for decoding, so a new setting needs an entry here. Inside
  // the class this name hides the namespace's Fields type, hence vivo::Fields in Unify.
  static constexpr auto Fields() {
    using base::Field;
    using R = VivoH5Pay;
    return std::make_tuple(Field("AppId", &R::AppId, R"(json:"app_id")"),
                           Field("CpId", &R::CpId, R"(json:"cp_id")"),
                           Field("PackageName", &R::PackageName, R"(json:"package_name")"),
                           Field("AppSecret", &R::AppSecret, R"(json:"app_secret")"));
  }

  base::Result<std::string> OrderNo() override { return BuildOrderNo(); }
  base::Result<QueryOutcome> Query(std::string_view) override { return base::Fail("Unrealized"); }
  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override;
  base::Status Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) override;
};

// Signs the fields, posts them and takes only respCode "200" as success; out is filled only then.
base::Status VivoH5Pay::Unify(const UnifiedOrder& order, UnifyOutcome& out) {
  logs::Debug("vivoh5下单");
  const std::string notify_url = vivo::CallbackAddress("vivoh5", order.Params.appid());
  const std::string& goods = order.Params.goodsname();
  // The entries stand in ascending key order and must stay so: SignText keeps the order given,
  // while the form below is a map and is sent ascending. A price of 650 fen gives "6.5", without a
  // trailing zero.
  const vivo::Fields signed_fields = {
      {"cpOrderNumber", order.OrderNo},
      {"notifyUrl", notify_url},
      {"orderAmount", vivo::YuanByQuotient(order.OrderPrice)},
      {"orderDesc", goods},
      {"orderTime", vivo::GetCurYMDSMS()},
      {"orderTitle", goods},
      {"packageName", PackageName},
      {"version", "1.0.0"},
  };
  const auto text = vivo::SignText(signed_fields);
  if (!text) {
    logs::Error(order.OrderNo, text.error().Text());
    return std::unexpected(text.error());
  }
  logs::Debugf("vivoh5下单:%v", *text);
  vivo::Params form(signed_fields.begin(), signed_fields.end());
  // These two join the form only after signing, so the signature does not cover them;
  // CheckSignature likewise leaves them out.
  form["signMethod"] = "MD5";
  form["signature"] = vivo::Sign(*text, AppSecret);

  auto answer = vivo::PostOrder("/vivopay/order/request", form, order.OrderNo, "VIVOH5下单出错！",
                                ",VIVOH5下单出错！");
  if (!answer) return std::unexpected(answer.error());
  logs::Debugf("VIVOH5下单返回数据:%v", *answer);
  // An answer that was no JSON object arrives as an empty map and is refused here too.
  if (payments::Get(*answer, "respCode") != "200") {
    logs::Waring(order.OrderNo, "VIVOH5下单失败！", *answer);
    return base::Fail("VIVOH5下单失败！");
  }
  // The caller gets the same callback address that Vivo was given, and Vivo's whole answer beside
  // it.
  out.Ext = UnifyExt{{"callbackurl", notify_url}};
  out.Ext2 = std::move(*answer);
  logs::Info("新VIVO下单成功！", order.OrderNo);
  return {};
}

// The signature is checked before any field is trusted, then respCode, then the amount. Unlike
// VerifyTrade, no tradeStatus is asked for. Each failure still sets response_text to "fail" along
// with the error.
base::Status VivoH5Pay::Verify(const VerifyOrder& order, std::optional<VerifyResult>& out) {
  logs::Debug("begin");
  vivo::Params params = vivo::FormParams(*order.Context);
  logs::Debugf("接收到的参数为：%v", params);
  // Kept for the log, because CheckSignature takes the signature fields out of params.
  const vivo::Params form = params;
  VerifyResult result;
  if (!vivo::CheckSignature(params, AppSecret)) {
    result["response_text"] = "fail";
    out = std::move(result);
    logs::Waring("VIVOH5回调验证签名失败！", form);
    return base::Fail("sign err");
  }
  if (payments::Get(params, "respCode") != "200") {
    result["response_text"] = "fail";
    out = std::move(result);
    logs::Waring(" VIVOH5回调验证失败！", form);
    return base::Fail("pay status fail");
  }
  // The form carries yuan and the result needs fen, so "6.50" becomes 650. An amount that cannot
  // be converted refuses the callback before any order is named.
  auto fen = YuanToFen(payments::Get(params, "orderAmount"));
  if (!fen) {
    result["response_text"] = "fail";
    out = std::move(result);
    logs::Waring(" VIVOH5回调金额无效！", fen.error().Text());
    return std::unexpected(fen.error());
  }
  result["order_id"] = payments::Get(params, "cpOrderNumber");
  // The transaction id is in vivoOrderNumber here, where VerifyTrade reads orderNumber.
  result["transaction_id"] = payments::Get(params, "vivoOrderNumber");
  result["amount"] = std::to_string(*fen);
  result["response_text"] = "success";
  logs::Debug("VIVOH5回调验证成功！", result["order_id"]);
  out = std::move(result);
  return {};
}

}  // namespace

// Settings that cannot be decoded and a missing app_secret both give nullptr, so callers must test
// the pointer. The other settings are not checked.
PaymentPtr newVivoH5(std::string_view settings) {
  auto c = std::make_shared<VivoH5Pay>();
  if (auto st = pkg::Json.Unmarshal(settings, *c); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  if (!KeysPresent({{"app_secret", c->AppSecret}})) return nullptr;
  return c;
}

}  // namespace tillwork::payments::vivo
