#include "platform/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace tillwork::cron {
namespace {

base::TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class FixedClock : public base::Clock {
 public:
  explicit FixedClock(base::TimePoint t) : t_(t) {}
  base::TimePoint Now() const override { return t_; }

 private:
  base::TimePoint t_;
};

TEST(Schedule, NextTimes) {
  struct Case {
    const char* spec;
    base::TimePoint from, want;
  } cases[] = {
      // quarter hours at second 0
      {"0 */15 * * * ?", Local(2026, 3, 9, 10, 7, 30), Local(2026, 3, 9, 10, 15, 0)},
      {"0 */15 * * * ?", Local(2026, 3, 9, 10, 15, 0), Local(2026, 3, 9, 10, 30, 0)},
      {"0 */15 * * * ?", Local(2026, 3, 9, 23, 50, 0), Local(2026, 3, 10, 0, 0, 0)},
      // every five minutes
      {"0 */5 * * * ?", Local(2026, 12, 31, 23, 59, 59), Local(2027, 1, 1, 0, 0, 0)},
      // lists, ranges and steps in ranges
      {"30 1,2 10-12/2 * * *", Local(2026, 3, 9, 10, 2, 30), Local(2026, 3, 9, 12, 1, 30)},
      // day of week restricted: the next Sunday (0 and 7 alike)
      {"0 0 0 ? * 7", Local(2026, 3, 9, 0, 0, 0), Local(2026, 3, 15, 0, 0, 0)},
      // a day of month that only some months have
      {"0 0 0 31 * ?", Local(2026, 4, 1, 0, 0, 0), Local(2026, 5, 31, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.spec);
    ASSERT_TRUE(s) << c.spec;
    EXPECT_EQ(s->Next(c.from), c.want) << c.spec;
  }
}

TEST(Schedule, RefusesBadSpecs) {
  struct Case {
    const char* spec;
    const char* err;
  } cases[] = {
      {"*/15 * * * ?", "cron: expected 6 fields, found 5: \"*/15 * * * ?\""},
      {"0 60 * * * ?", "cron: value out of range in \"0 60 * * * ?\""},
      {"0 */0 * * * ?", "cron: bad step in \"0 */0 * * * ?\""},
      {"0 x * * * ?", "cron: bad number \"x\" in \"0 x * * * ?\""},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.spec);
    ASSERT_FALSE(s) << c.spec;
    EXPECT_EQ(s.error().Text(), c.err);
  }
}

TEST(Scheduler, RunsDueJobsOnceEachOnTheirOwnThreads) {
  FixedClock clock(Local(2026, 3, 9, 10, 7, 30));
  Scheduler sched(clock);
  std::atomic<int> quarter{0}, five{0};
  ASSERT_TRUE(sched.AddFunc("0 */15 * * * ?", [&] { ++quarter; }));
  ASSERT_TRUE(sched.AddFunc("0 */5 * * * ?", [&] { ++five; }));
  sched.RunDue(Local(2026, 3, 9, 10, 9, 59));  // nothing due yet
  sched.RunDue(Local(2026, 3, 9, 10, 10, 0));  // five-minute job
  sched.RunDue(Local(2026, 3, 9, 10, 10, 0));  // not twice for one time
  sched.RunDue(Local(2026, 3, 9, 10, 15, 0));  // both
  sched.Wait();
  EXPECT_EQ(quarter.load(), 1);
  EXPECT_EQ(five.load(), 2);
}

TEST(Scheduler, LoopWakesAtTheDueTime) {
  Scheduler sched;
  std::atomic<int> runs{0};
  ASSERT_TRUE(sched.AddFunc("* * * * * *", [&] { ++runs; }));
  sched.Start();
  while (runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sched.Stop();
  sched.Wait();
  EXPECT_GE(runs.load(), 1);
}

}  // namespace
}  // namespace tillwork::cron
