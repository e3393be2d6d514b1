// The desktop QR-code channel: the page receives a form that posts the QR-code
// link on to the site's own QR page.

#include <memory>

#include "internal/payments/toolbox.h"
#include "internal/payments/wechat/wechat.h"
#include "internal/payments/wechat/wechat_client.h"
#include "platform/base/format.h"

namespace tillwork::payments::wechat {
namespace {

// The first slot is the form's target, the second the QR-code link. Both stand inside
// single-quoted attributes, so the values must be escaped before they are filled in. The script
// submits the form as soon as the page runs it.
constexpr std::string_view kForm =
    "<form id='wechatsubmit' name='wechatsubmit' action='%s' method='post'><input type='hidden' "
    "name='code_url' value='%s'/><input type='submit' value='ok' "
    "style='display:none;''></form><script>document.forms['wechatsubmit'].submit();</script>";

class WechatPc : public wxPubChannel {
 public:
  WechatPc()
      : wxPubChannel({.Type = "pc",
                      .CallbackWord = "wechatPc",
                      .FailText = "请求微信获取信息返回失败!",
                      .LogNotifyMap = true}) {}

  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    // This channel has no openid to give; the empty one is left out of the order.
    auto placed = placeOrder(order, "");
    if (!placed) return std::unexpected(placed.error());
    // For app 1001 the target becomes /qrcode/pay/1001. Ext2 stays unset, and a failed order
    // returns above before out is touched.
    out.Ext =
        UnifyExt{{"ext", base::Sprintf(kForm, HtmlEscape("/qrcode/pay/" + order.Params.appid()),
                                       HtmlEscape(placed->RspCreateOrder.CodeUrl))}};
    return {};
  }
};

}  // namespace

// Gives null when the settings can't be decoded, so callers must check before use.
PaymentPtr newWechatPc(std::string_view settings) {
  auto c = std::make_shared<WechatPc>();
  if (!decodeWxPubSettings(settings, *c)) return nullptr;
  return c;
}

}  // namespace tillwork::payments::wechat
