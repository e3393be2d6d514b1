// The official-account channel: the page receives signed parameters for the
// in-page payment.

#include <chrono>
#include <memory>

#include "internal/payments/wechat/wechat.h"
#include "internal/payments/wechat/wechat_client.h"
#include "platform/base/format.h"

namespace tillwork::payments::wechat {
namespace {

class WxPubPay : public wxPubChannel {
 public:
  WxPubPay()
      : wxPubChannel({.Type = "pub",
                      .CallbackWord = "wxpub",
                      .FailText = "请求微信获取信息返回失败!",
                      .LogNotifyMap = false}) {}

  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    const auto& ext = order.Params.ext();
    auto it = ext.find("openid");
    // A request without an openid isn't refused here: it is passed on as empty.
    auto placed = placeOrder(order, it == ext.end() ? "" : it->second);
    if (!placed) return std::unexpected(placed.error());
    const WxPubCreateOrderRsp& rsp = placed->RspCreateOrder;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The time is in milliseconds, whereas the in-app channel's test expects seconds. The key
    // names are part of the signed text, so renaming one changes the signature.
    UnifyExt2 params = {
        {"appId", rsp.AppId},
        {"timeStamp",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count())},
        {"nonceStr", GenNonceStr(order.OrderNo)},
        {"package", "prepay_id=" + rsp.PrepayId},
        {"signType", "MD5"},
    };
    // Signs the five entries above and must come after them: paySign isn't part of its own input,
    // and changing an entry later would make it wrong.
    params["paySign"] = WxPub::Sign(params, AppKey);
    out.Ext2 = std::move(params);
    return {};
  }
};

// The settings as shown on standard output: the key left out.
struct shownSettings {
  std::string AppId, MchId;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("AppId", &shownSettings::AppId),
                           base::Field("MchId", &shownSettings::MchId));
  }
};

}  // namespace

PaymentPtr newWxpub(std::string_view settings) {
  auto c = std::make_shared<WxPubPay>();
  if (!decodeWxPubSettings(settings, *c)) return nullptr;
  // Printed once for each instance built, and only after the settings were decoded.
  wechatStdout(base::Sprint("woxiangkankanni ", shownSettings{c->AppId, c->MchId}));
  return c;
}

}  // namespace tillwork::payments::wechat
