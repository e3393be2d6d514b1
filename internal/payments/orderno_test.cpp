#include "internal/payments/orderno.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/redis/client.h"
#include "testing/env.h"

namespace tillwork::payments {
namespace {

class FixedClock : public base::Clock {
 public:
  explicit FixedClock(base::TimePoint t) : t_(t) {}
  base::TimePoint Now() const override { return t_; }

 private:
  base::TimePoint t_;
};

redis::Options RedisOptions(std::string addr, int db) {
  redis::Options o;
  o.addr = std::move(addr);
  o.db = db;
  return o;
}

base::TimePoint Local(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(OrderNo, SixteenDigitsFromDateSecondsClockAndId) {
  struct Case {
    base::TimePoint at;
    uint64_t id;
    const char* want;
  } cases[] = {
      // seven seconds after midnight: the seconds field is four zeros and a seven
      {Local(2026, 3, 9, 0, 0, 7, 345), 123456789, "2603090000745789"},
      // the last second of the day, an ID shorter than three digits
      {Local(2026, 12, 31, 23, 59, 59, 999), 7, "2612318639999007"},
  };
  for (const auto& c : cases) {
    FixedClock clock(c.at);
    auto got = detail::BuildOrderNo(clock, [&] { return base::Result<uint64_t>(c.id); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->size(), 16u);
  }
  FixedClock clock(Local(2026, 3, 9, 0, 0, 7, 0));
  auto exhausted = detail::BuildOrderNo(clock, [] {
    return base::Result<uint64_t>(base::Fail("<idgen> the low 40 bits are about to run out"));
  });
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().Text(), "<idgen> the low 40 bits are about to run out");
}

TEST(OrderNo, CounterNumbersWrapAfterSevenNines) {
  testing::RedisProcess server;
  redis::Client redis(RedisOptions(server.Addr(), 8));
  FixedClock clock(Local(2026, 3, 9, 12, 0, 0, 0));
  ASSERT_TRUE(redis.HSet("b_order_no", "baidu", "9999998"));
  EXPECT_EQ(*detail::BaiDuBuildOrderNo(clock, &redis), "26039999999");
  EXPECT_EQ(*detail::BaiDuBuildOrderNo(clock, &redis), "26030000001");
  // Redis down: an error line and seven zeros.
  redis::Client gone(RedisOptions("127.0.0.1:" + std::to_string(testing::FreePort()), 0));
  EXPECT_EQ(*detail::BaiDuBuildOrderNo(clock, &gone), "26030000000");
}

}  // namespace
}  // namespace tillwork::payments
