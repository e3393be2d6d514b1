#pragma once

// The game-platform channels JiuLe ("jiule") and LeHai ("lehai"). Each
// constructor decodes the channel's settings text and gives no instance when it
// cannot.

#include <string_view>

#include "internal/payments/payment.h"

namespace tillwork::payments::jiule {

PaymentPtr newJiule(std::string_view settings);
PaymentPtr newLeHai(std::string_view settings);

}  // namespace tillwork::payments::jiule
