#pragma once

// The Oppo, Meizu and Qihu 360 channels. The game client pays through the
// platform's own SDK; the platform's server then calls the callback route, and
// checking that callback is each channel's real work. Each constructor decodes
// the channel's settings text and gives no instance when it cannot.

#include <string_view>

#include "internal/payments/payment.h"

namespace tillwork::payments::oppo {

PaymentPtr newOppo(std::string_view settings);
PaymentPtr newMeizu(std::string_view settings);
PaymentPtr newQihu(std::string_view settings);

}  // namespace tillwork::payments::oppo
