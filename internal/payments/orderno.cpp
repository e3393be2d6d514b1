/*
 * Builds the numbers under which orders are stored, in two forms that both start with the local
 * year and month. The general form joins the date, the second of the day, two clock digits and the
 * tail of a unique ID; the other appends a Redis counter to the month. The public functions pass
 * the system clock, the ID source and the Redis client to the versions in detail, which tests call
 * with their own. A failed ID source fails the general form, while a failed counter still yields a
 * number.
 */
#include "internal/payments/orderno.h"

#include <ctime>

#include "configs/configs.h"
#include "logs/logs.h"
#include "platform/base/format.h"
#include "platform/redis/client.h"
#include "utils/idgen/redis/idgen.h"

namespace tillwork::payments {
namespace detail {

base::Result<std::string> BuildOrderNo(const base::Clock& clock,
                                       const std::function<base::Result<uint64_t>()>& next_id) {
  base::TimePoint t = clock.Now();
  base::LocalTime lt = base::ToLocal(t);
  // Local midnight of t's date.
  std::tm midnight = lt.tm;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies at midnight; the flag copied from t could
  // be wrong on a day the clocks change.
  midnight.tm_isdst = -1;
  std::time_t m = std::mktime(&midnight);
  if (m == -1) return base::Fail("order number: local midnight not found");
  auto since = std::chrono::duration_cast<std::chrono::seconds>(t - std::chrono::system_clock::from_time_t(m));

  std::string nanos = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count());
  // Ten digits of seconds come first, then the milliseconds at positions 10 to 12, so positions 11
  // and 12 of a reading ending in .345 s give "45".
  std::string clock_digits = nanos.size() >= 13 ? nanos.substr(11, 2) : std::string("00");

  auto id = next_id();
  if (!id) return base::Fail(id.error());
  std::string ids = std::to_string(*id);
  // Padding keeps the substr below in range: ID 7 becomes "007", while 123456789 is cut to "789".
  if (ids.size() < 3) ids.insert(0, 3 - ids.size(), '0');

  return base::Sprintf("%02d%02d%02d%05d", lt.tm.tm_year % 100, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                       since.count()) +
         clock_digits + ids.substr(ids.size() - 3);
}

base::Result<std::string> BaiDuBuildOrderNo(const base::Clock& clock, redis::Client* redis) {
  base::LocalTime lt = base::ToLocal(clock.Now());
  int64_t n = 0;
  // HINCRBY adds and returns in one atomic step, so concurrent callers do not receive the same
  // count. Without a client the count stays 0.
  base::Result<int64_t> got = redis != nullptr ? redis->HIncrBy("b_order_no", "baidu", 1)
                                               : base::Result<int64_t>(base::Fail("redis: no client"));
  if (got) {
    n = *got;
  } else {
    logs::Error(got.error());
  }
  // The caller that draws 9999999 still uses it, and the stored 0 makes the next draw 1, which
  // keeps the counter within seven digits.
  if (n > 9999998 && redis != nullptr) {
    (void)redis->HSet("b_order_no", "baidu", "0");
  }
  return base::Sprintf("%02d%02d%07d", lt.tm.tm_year % 100, lt.tm.tm_mon + 1, n);
}

}  // namespace detail

base::Result<std::string> BuildOrderNo() {
  return detail::BuildOrderNo(base::SystemClock(), [] { return idgen::GetId(); });
}

base::Result<std::string> BaiDuBuildOrderNo() {
  auto client = configs::RedisClient.load();
  return detail::BaiDuBuildOrderNo(base::SystemClock(), client.get());
}

}  // namespace tillwork::payments
