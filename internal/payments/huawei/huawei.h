#pragma once

// The Huawei channels: in-app payment ("huawei"), the H5 cashier ("huaweih5")
// and in-app purchases ("hwjos"). Each constructor decodes the channel's
// settings text and gives no instance when it cannot.

#include <string_view>

#include "internal/payments/payment.h"

namespace tillwork::payments::huawei {

PaymentPtr newHW(std::string_view settings);
PaymentPtr newHWH5(std::string_view settings);
PaymentPtr newHuaweifx(std::string_view settings);

}  // namespace tillwork::payments::huawei
