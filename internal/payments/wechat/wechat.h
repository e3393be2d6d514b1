#pragma once

// The WeChat Pay channels: in-app ("wechat"), desktop QR code ("wechatpc"),
// official account ("wxpub") and mobile web ("wechath5"). Each constructor
// decodes the channel's settings text and gives no instance when it cannot.

#include <string_view>

#include "internal/payments/payment.h"

namespace tillwork::payments::wechat {

PaymentPtr newWechat(std::string_view settings);
PaymentPtr newWechatPc(std::string_view settings);
PaymentPtr newWxpub(std::string_view settings);
PaymentPtr newWeChatH5(std::string_view settings);

}  // namespace tillwork::payments::wechat
