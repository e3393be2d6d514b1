#pragma once

// The Xiaomi channels: in-app ("mi", "ximizn"), H5 games ("mih5") and the
// web-game platform ("miweb"). Each constructor decodes the channel's settings
// text and gives no instance when it cannot or when its key is missing.

#include <string_view>

#include "internal/payments/payment.h"

namespace tillwork::payments::xiaomi {

PaymentPtr newMiPay(std::string_view settings);
PaymentPtr newMiH5(std::string_view settings);
PaymentPtr newMiWeb(std::string_view settings);

}  // namespace tillwork::payments::xiaomi
