#pragma once

// The JD game platform's H5 payment ("jd") and the Facebook channel
// ("facebook"). Each constructor decodes the channel's settings text and gives
// no instance when it cannot.

#include <string_view>

#include "internal/payments/payment.h"
#include "platform/base/clock.h"

namespace tillwork::payments::jd {

PaymentPtr newJD(std::string_view settings);
PaymentPtr newFaceBook(std::string_view settings);

namespace detail {
// newJD with the clock that dates the signed headers.
PaymentPtr newJD(std::string_view settings, const base::Clock& clock);
}  // namespace detail

}  // namespace tillwork::payments::jd
