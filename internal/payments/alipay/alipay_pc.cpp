// The desktop-web channel ("alipay.trade.page.pay"): the client gets a form
// that posts the signed parameters to the gateway as soon as the page loads.

#include <memory>

#include "internal/payments/alipay/alipay.h"
#include "internal/payments/alipay/alipay_channel.h"
#include "internal/payments/toolbox.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"
#include "platform/base/format.h"

namespace tillwork::payments::alipay {
namespace {

class AlipayPc : public AliPayChannel {
 public:
  AlipayPc(AliPaySettings settings, const base::Clock& clock)
      : AliPayChannel(std::move(settings),
                      {"alipay.trade.page.pay", "FAST_INSTANT_TRADE_PAY", "alipayPc"}, clock) {}

  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    auto signed_order = signedParams(order);
    if (!signed_order) return base::Fail(signed_order.error());
    const AliPayParams& p = signed_order->params;
    // The address is escaped because it stands in a quoted attribute. Its charset comes from the
    // signed parameters, so the address and the posted field cannot differ; at() throws if that
    // parameter were missing.
    std::string form = "<form id='alipaysubmit' name='alipaysubmit' action='" +
                       HtmlEscape(gateway() + "/gateway.do?charset=" + p.at("charset").front()) +
                       "' method='POST'>";
    // The signature is one of these fields. Names and values are escaped for the single-quoted
    // attributes, and the browser undoes that before posting, so the gateway checks the same text
    // that was signed.
    for (const auto& [name, values] : p) {
      form += base::Sprintf("<input type='hidden' name='%s' value='%s'/>", HtmlEscape(name),
                            HtmlEscape(values.front()));
    }
    form +=
        "<input type='submit' value='ok' style='display:none;''></form>"
        "<script>document.forms['alipaysubmit'].submit();</script>";
    out.Ext = UnifyExt{{"ext", std::move(form)}};
    return {};
  }
};

PaymentPtr make(std::string_view settings, const base::Clock& clock) {
  AliPaySettings s;
  // Only JSON that cannot be read gives null. "{}" still makes a channel, and an unusable merchant
  // key shows up later, as an error from Unify.
  if (auto st = pkg::Json.Unmarshal(settings, s); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  return std::make_shared<AlipayPc>(std::move(s), clock);
}

}  // namespace

PaymentPtr newAliPayPC(std::string_view settings) { return make(settings, base::SystemClock()); }

PaymentPtr detail::newAliPayPC(std::string_view settings, const base::Clock& clock) {
  return make(settings, clock);
}

}  // namespace tillwork::payments::alipay
