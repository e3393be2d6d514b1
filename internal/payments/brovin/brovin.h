#pragma once

// The card-game platform channels Brovin ("brovin") and Lorlor ("lorlor").
// Each constructor decodes the channel's settings text and gives no instance
// when it cannot.

#include <string_view>

#include "internal/payments/payment.h"
#include "platform/base/clock.h"

namespace tillwork::payments::brovin {

PaymentPtr newBrovin(std::string_view settings);
PaymentPtr newLorlor(std::string_view settings);
// With the clock its callbacks' timestamps are held to.
PaymentPtr newLorlorAt(std::string_view settings, const base::Clock& clock);

}  // namespace tillwork::payments::brovin
