#pragma once

// The KaYou, LaiYouXi, LeTu and XiMi channels of small game platforms. The game
// client pays inside the platform, so no order is opened there; the work lies
// in checking the platform's callback. Each constructor decodes the channel's
// settings text and gives no instance when it cannot.

#include <string>
#include <string_view>

#include "internal/payments/payment.h"
#include "platform/base/error.h"

namespace tillwork::payments::kayou {

PaymentPtr newKayou(std::string_view settings);
PaymentPtr newLaiYouXi(std::string_view settings);
PaymentPtr newLetu(std::string_view settings);
PaymentPtr newXimi(std::string_view settings);

// Recovers what a peer encrypted block by block with its RSA private key under
// PKCS#1 v1.5 padding, with the PEM public key (its label is not checked).
[[nodiscard]] base::Result<std::string> PublicDecryptNoBase64(std::string_view encrypted,
                                                              std::string_view public_key_pem);

}  // namespace tillwork::payments::kayou
