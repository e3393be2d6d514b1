#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/payments/payment.h"
#include "platform/base/error.h"

namespace tillwork::payments {

// Builds the channel of a pay type (matched exactly; callers lower-case it)
// from its settings text. A pay type outside the factory, or settings its
// constructor refuses, give no instance; the error is always absent.
[[nodiscard]] base::Result<PaymentPtr> NewPayment(std::string_view pay_type,
                                                  std::string_view settings);

// The pay types of the service's own table, in ascending order.
std::vector<std::string> PayTypes();

// Places a constructor in the factory for a pay type, or removes it when c is
// empty. Test adapters only: the service's own table is fixed.
void SetConstructorForTest(std::string pay_type, Constructor c);

}  // namespace tillwork::payments
