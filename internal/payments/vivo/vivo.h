#pragma once

// The Vivo channels: the order-number API ("vivo"), the trade API ("newvivo"),
// client-signed orders ("newvivo2") and H5 games ("vivoh5"). All sign with one
// MD5 rule. Each constructor decodes the channel's settings text and gives no
// instance when it cannot or when its signing key is missing.

#include <string_view>

#include "internal/payments/payment.h"

namespace tillwork::payments::vivo {

PaymentPtr newVivo(std::string_view settings);
PaymentPtr newNewVivo(std::string_view settings);
PaymentPtr newNewVivo2(std::string_view settings);
PaymentPtr newVivoH5(std::string_view settings);

}  // namespace tillwork::payments::vivo
