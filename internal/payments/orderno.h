#pragma once

// The order numbers the channels' OrderNo operations return. Every number
// begins with the two-digit year and month of its creation, which names the
// month table it lives in.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace tillwork::redis {
class Client;
}

namespace tillwork::payments {

// 16 digits: year, month and day (two digits each), the seconds since local
// midnight (five digits), the clock's ten- and one-millisecond digits, and the
// last three digits of the next unique ID.
[[nodiscard]] base::Result<std::string> BuildOrderNo();

// 11 digits: year and month (two digits each) and a seven-digit counter kept in
// Redis (hash "b_order_no", field "baidu"), which wraps after 9999999.
[[nodiscard]] base::Result<std::string> BaiDuBuildOrderNo();

namespace detail {
[[nodiscard]] base::Result<std::string> BuildOrderNo(const base::Clock& clock,
                                                     const std::function<base::Result<uint64_t>()>& next_id);
[[nodiscard]] base::Result<std::string> BaiDuBuildOrderNo(const base::Clock& clock, redis::Client* redis);
}  // namespace detail

}  // namespace tillwork::payments
