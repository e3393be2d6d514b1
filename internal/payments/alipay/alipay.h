#pragma once

// The Alipay channels: mobile web ("alipayh5") and desktop web ("alipaypc").
// Both sign the gateway's order parameters with the merchant's RSA key for the
// player's browser to submit, and check the gateway's notifications with
// Alipay's public key. Each constructor decodes the channel's settings text and
// gives no instance when it cannot.

#include <string_view>

#include "internal/payments/payment.h"
#include "platform/base/clock.h"

namespace tillwork::payments::alipay {

PaymentPtr newAliPayH5(std::string_view settings);
PaymentPtr newAliPayPC(std::string_view settings);

namespace detail {
// As above, stamping orders with the given clock, which must outlive the channel.
PaymentPtr newAliPayH5(std::string_view settings, const base::Clock& clock);
PaymentPtr newAliPayPC(std::string_view settings, const base::Clock& clock);
}  // namespace detail

}  // namespace tillwork::payments::alipay
