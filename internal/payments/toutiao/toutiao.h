#pragma once

// The mini-game and game-platform channels whose players pay inside a partner's
// app: Oppo and Baidu mini-games ("oppominigame", "baiduminigame"), Toutiao
// ("toutiao") and Douyin ("douyin"). Each constructor decodes the channel's
// settings text and gives no instance when it cannot.

#include <string_view>

#include "internal/payments/payment.h"

namespace tillwork::payments::toutiao {

PaymentPtr newOppoMinigame(std::string_view settings);
PaymentPtr newBaiduMinigame(std::string_view settings);
PaymentPtr newToutiao(std::string_view settings);
PaymentPtr newDouYin(std::string_view settings);

}  // namespace tillwork::payments::toutiao
