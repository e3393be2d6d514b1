/*
 * Checks both order number forms digit by digit, with a manual clock in place of the system's. The
 * general form gets its ID from a lambda, so it needs no server; the counter form runs against a
 * real Redis process started for the test.
 */
#include "internal/payments/orderno.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/redis/client.h"
#include "testing/clock.h"
#include "testing/env.h"

namespace tillwork::payments {
namespace {

using testing::ManualClock;

redis::Options RedisOptions(std::string addr, int db) {
  redis::Options o;
  o.addr = std::move(addr);
  o.db = db;
  return o;
}

TEST(OrderNo, SixteenDigitsFromDateSecondsClockAndId) {
  struct Case {
    base::TimePoint at;
    uint64_t id;
    const char* want;
  } cases[] = {
      // seven seconds after midnight: the seconds field is four zeros and a seven
      {testing::LocalTime(2026, 3, 9, 0, 0, 7, std::chrono::milliseconds(345)), 123456789,
       "2603090000745789"},
      // the last second of the day, an ID shorter than three digits
      {testing::LocalTime(2026, 12, 31, 23, 59, 59, std::chrono::milliseconds(999)), 7,
       "2612318639999007"},
  };
  // The first row splits into 260309, 00007, 45 and 789: date, seconds, the last two digits of 345
  // ms, and the end of the ID.
  for (const auto& c : cases) {
    ManualClock clock(c.at);
    auto got = detail::BuildOrderNo(clock, [&] { return base::Result<uint64_t>(c.id); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(got->size(), 16u);
  }
  ManualClock clock(testing::LocalTime(2026, 3, 9, 0, 0, 7, std::chrono::milliseconds(0)));
  auto exhausted = detail::BuildOrderNo(clock, [] {
    return base::Result<uint64_t>(base::Fail("<idgen> the low 40 bits are about to run out"));
  });
  ASSERT_FALSE(exhausted);
  // The ID source's error must come through unchanged, and no number is made.
  EXPECT_EQ(exhausted.error().Text(), "<idgen> the low 40 bits are about to run out");
}

TEST(OrderNo, CounterNumbersWrapAfterSevenNines) {
  testing::RedisProcess server;
  redis::Client redis(RedisOptions(server.Addr(), 8));
  ManualClock clock(testing::LocalTime(2026, 3, 9, 12, 0, 0, std::chrono::milliseconds(0)));
  // Seeds the counter one below its last value, so the next two calls show the final number and
  // the restart at 1.
  ASSERT_TRUE(redis.HSet("b_order_no", "baidu", "9999998"));
  EXPECT_EQ(*detail::BaiDuBuildOrderNo(clock, &redis), "26039999999");
  EXPECT_EQ(*detail::BaiDuBuildOrderNo(clock, &redis), "26030000001");
  // Redis down: an error line and seven zeros.
  redis::Client gone(RedisOptions("127.0.0.1:" + std::to_string(testing::FreePort()), 0));
  EXPECT_EQ(*detail::BaiDuBuildOrderNo(clock, &gone), "26030000000");
}

}  // namespace
}  // namespace tillwork::payments
