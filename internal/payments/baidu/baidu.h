#pragma once

// The Baidu channels, old form ("baidu") and new form ("newbaidu",
// "baidunet"), and the Midas channel ("ysdk", "midas"). None places an order;
// each verifies the provider's payment notification. A constructor gives no
// instance when it cannot decode the settings or when the signing key is
// missing.

#include <string_view>

#include "internal/payments/payment.h"

namespace tillwork::payments::baidu {

PaymentPtr newBaidu(std::string_view settings);
PaymentPtr newNewBaidu(std::string_view settings);
PaymentPtr newMidas(std::string_view settings);

}  // namespace tillwork::payments::baidu
