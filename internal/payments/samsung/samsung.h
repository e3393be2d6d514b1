#pragma once

// The Samsung ("samsung") and HaiXin ("haixin") channels. Samsung takes each
// order over an RSA-MD5 signed form and reports payments with a signed
// transdata; HaiXin is not called up front and signs its callback form with
// MD5 under the app's key. Both hand amounts out in whole yuan.

#include <string_view>

#include "internal/payments/payment.h"

namespace tillwork::payments::samsung {

PaymentPtr newSamsung(std::string_view settings);
// No instance without an MD5 key.
PaymentPtr newHaiXin(std::string_view settings);

}  // namespace tillwork::payments::samsung
