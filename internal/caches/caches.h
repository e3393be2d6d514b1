#pragma once

// Process-lifetime caches of channel instances, channel settings and billing
// points: filled on first use, never emptied. Readers get copies of records;
// failures are not cached.

#include <string_view>

#include "internal/dao/dao.h"
#include "internal/payments/payment.h"
#include "platform/base/error.h"

namespace tillwork::caches {

// The kind of "the payment has no instance": the factory built no channel.
const base::Error& ErrNoInstance();
// Whether an error of these readers is the database's failure rather than a
// row or a channel that does not exist.
bool IsDatabaseFailure(const base::Error& e);

// The channel instance of an app and pay type, built once from its settings.
[[nodiscard]] base::Result<payments::PaymentPtr> GetAppPaymentStruct(std::string_view app_id,
                                                                     std::string_view pay_type);
// The app's settings row for a pay type ("minigame_friend" reads "minigame").
[[nodiscard]] base::Result<dao::Payments> GetAppPaymentConfig(std::string_view app_id,
                                                              std::string_view pay_type);
// The billing point of a merchant and goods tag.
[[nodiscard]] base::Result<dao::MchGoods> GetMchGoods(std::string_view mch_id,
                                                      std::string_view goods_tag);

}  // namespace tillwork::caches
