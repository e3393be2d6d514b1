#pragma once

// The JD game platform's H5 payment ("jd") and the Facebook channel
// ("facebook"). Each constructor decodes the channel's settings text and gives
// no instance when it cannot.

#include <chrono>
#include <string_view>

#include "internal/payments/payment.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace tillwork::payments::jd {

PaymentPtr newJD(std::string_view settings);
PaymentPtr newFaceBook(std::string_view settings);

// How far a callback's signed time may lie from now, from the deployment
// setting jd_timestamp_window: 600 seconds when unset, an error when it is not
// a positive whole number of seconds.
[[nodiscard]] base::Result<std::chrono::seconds> TimestampWindow(std::string_view setting);
// For start-up: the error of the current deployment's setting.
[[nodiscard]] base::Status CheckTimestampWindow();

namespace detail {
// newJD with the clock that dates the signed headers.
PaymentPtr newJD(std::string_view settings, const base::Clock& clock);
}  // namespace detail

}  // namespace tillwork::payments::jd
