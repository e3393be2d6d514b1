// The mobile-web channel ("alipay.trade.wap.pay"). A client of type "h5" gets
// the signed gateway address to open; any other client gets the parameters to
// post from its own web view, with the scripts that web view runs on the
// gateway's pages.

#include <algorithm>
#include <cctype>
#include <memory>

#include "internal/payments/alipay/alipay.h"
#include "internal/payments/alipay/alipay_channel.h"
#include "internal/pkg/pkg.h"
#include "logs/logs.h"

namespace tillwork::payments::alipay {
namespace {

// Group 1: the address of the payment page's continue-to-pay link.
constexpr std::string_view kContinueLink = R"re(href="([^"]+)">继续支付<\/a>)re";

// Adds a back link to the page header unless it has one.
constexpr std::string_view kBackLinkScript =
    R"(setTimeout(function(){var h=document.querySelector('.am-header');)"
    R"(if(!h||h.querySelector('.J-header-back'))return;var a=document.createElement('a');)"
    R"(a.className='J-header-back am-header-reverse am-header-reverse-icon';a.href='javascript:;';)"
    R"(a.innerHTML='<span class="am-icon am-icon-back"></span>返回';)"
    R"(a.onclick=function(){JSPayBack.btnBackJS();};h.insertBefore(a,h.firstChild);},12);)";

// "" when the success mark is shown, else the text of the first message shown.
constexpr std::string_view kErrorCodeScript =
    R"((function(){function shown(c){var e=document.getElementsByClassName(c);)"
    R"(for(var i=0;i<e.length;i++){if(window.getComputedStyle(e[i]).display!='none')return e[i];})"
    R"(return null;}var ok=document.getElementsByClassName('J-success am-act am-act-successs');)"
    R"(for(var i=0;i<ok.length;i++){if(window.getComputedStyle(ok[i]).display=='block')return '';})"
    R"(var c=['J-failure am-message am-message-error','J-wait am-message am-message-wait',)"
    R"('am-message am-message-error'];for(var j=0;j<c.length;j++){var e=shown(c[j]);)"
    R"(if(e)return e.innerText;}return '';})())";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class AlipayH5 : public AliPayChannel {
 public:
  AlipayH5(AliPaySettings settings, const base::Clock& clock)
      : AliPayChannel(std::move(settings), {"alipay.trade.wap.pay", "QUICK_WAP_WAY", "alipayh5"},
                      clock) {}

  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    auto signed_order = signedParams(order);
    if (!signed_order) return base::Fail(signed_order.error());
    const std::string query = queryForm(signed_order->params);
    if (lower(order.Params.clienttype()) == "h5") {
      const std::string address = gateway() + "/gateway.do?charset=utf-8&" + query;
      logs::Debug("支付宝下单地址：", address);
      out.Ext = UnifyExt{{"callbackurl", address}};
      return {};
    }
    out.Ext = UnifyExt{{"callbackurl", signed_order->notify_url}};
    out.Ext2 = UnifyExt2{
        {"url", gateway() + "/gateway.do?charset=utf-8"}, {"data", query},
        {"regexp_goon", std::string(kContinueLink)},      {"jscode", std::string(kBackLinkScript)},
        {"js_error_code", std::string(kErrorCodeScript)}, {"noapp", "1"},
    };
    return {};
  }
};

PaymentPtr make(std::string_view settings, const base::Clock& clock) {
  AliPaySettings s;
  if (auto st = pkg::Json.Unmarshal(settings, s); !st) {
    logs::Errorf("instance we chat error:%s", st.error().Text());
    return nullptr;
  }
  return std::make_shared<AlipayH5>(std::move(s), clock);
}

}  // namespace

PaymentPtr newAliPayH5(std::string_view settings) { return make(settings, base::SystemClock()); }

PaymentPtr detail::newAliPayH5(std::string_view settings, const base::Clock& clock) {
  return make(settings, clock);
}

}  // namespace tillwork::payments::alipay
