// The in-app channel: the game client receives signed payment parameters.

#include "internal/payments/wechat/wechat.h"

#include <chrono>
#include <memory>

#include "internal/payments/wechat/wechat_client.h"

namespace tillwork::payments::wechat {
namespace {

class WechatPay : public wxPubChannel {
 public:
  WechatPay()
      : wxPubChannel({.Type = "wechat",
                      .CallbackWord = "wechat",
                      .FailText = ",请求微信获取信息返回失败!",
                      .LogNotifyMap = true}) {}

  base::Status Unify(const UnifiedOrder& order, UnifyOutcome& out) override {
    // The open id is empty because Pay sends none for the in-app type.
    auto placed = placeOrder(order, "");
    if (!placed) return std::unexpected(placed.error());
    const WxPubCreateOrderRsp& rsp = placed->RspCreateOrder;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The appid and partnerid come from the reply, not from the channel's settings.
    UnifyExt2 params = {
        {"appid", rsp.AppId},
        {"partnerid", rsp.MchId},
        {"prepayid", rsp.PrepayId},
        {"timestamp",
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count())},
        {"noncestr", GenNonceStr(order.OrderNo)},
        {"package", "Sign=WXPay"},
    };
    // Signed before sign itself is added, so the signature covers only the entries above; the
    // client must pass on the same timestamp and noncestr.
    params["sign"] = WxPub::Sign(params, AppKey);
    out.Ext2 = std::move(params);
    return {};
  }
};

}  // namespace

PaymentPtr newWechat(std::string_view settings) {
  auto c = std::make_shared<WechatPay>();
  // Also fails when app_key is missing, so the caller must test the pointer before use.
  if (!decodeWxPubSettings(settings, *c)) return nullptr;
  return c;
}

}  // namespace tillwork::payments::wechat
