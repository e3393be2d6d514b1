/*
 * Checks the search for next times, the error texts for bad specifications, and the scheduler in
 * two ways: with chosen times handed to it directly, and with its loop running in real time.
 */
#include "platform/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "testing/clock.h"

namespace tillwork::cron {
namespace {

using testing::LocalTime;
using testing::ManualClock;

TEST(Schedule, NextTimes) {
  struct Case {
    const char* expr;
    base::TimePoint from, want;
  } cases[] = {
      // quarter hours at second 0
      {"0 */15 * * * ?", LocalTime(2026, 3, 9, 10, 7, 30), LocalTime(2026, 3, 9, 10, 15, 0)},
      {"0 */15 * * * ?", LocalTime(2026, 3, 9, 10, 15, 0), LocalTime(2026, 3, 9, 10, 30, 0)},
      {"0 */15 * * * ?", LocalTime(2026, 3, 9, 23, 50, 0), LocalTime(2026, 3, 10, 0, 0, 0)},
      // every five minutes
      {"0 */5 * * * ?", LocalTime(2026, 12, 31, 23, 59, 59), LocalTime(2027, 1, 1, 0, 0, 0)},
      // lists, ranges and steps in ranges
      {"30 1,2 10-12/2 * * *", LocalTime(2026, 3, 9, 10, 2, 30), LocalTime(2026, 3, 9, 12, 1, 30)},
      // day of week restricted: the next Sunday (0 and 7 alike)
      {"0 0 0 ? * 7", LocalTime(2026, 3, 9, 0, 0, 0), LocalTime(2026, 3, 15, 0, 0, 0)},
      // a day of month that only some months have
      {"0 0 0 31 * ?", LocalTime(2026, 4, 1, 0, 0, 0), LocalTime(2026, 5, 31, 0, 0, 0)},
  };
  // The list case starts on a match, 10:02:30, yet the result must be later. "10-12/2" names hours
  // 10 and 12 and hour 10 has no minute left, so 12:01:30 follows.
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.expr);
    ASSERT_TRUE(s) << c.expr;
    EXPECT_EQ(s->Next(c.from), c.want) << c.expr;
  }
}

TEST(Schedule, RefusesBadSpecs) {
  struct Case {
    const char* expr;
    const char* err;
  } cases[] = {
      {"*/15 * * * ?", "cron: expected 6 fields, found 5: \"*/15 * * * ?\""},
      {"0 60 * * * ?", "cron: value out of range in \"0 60 * * * ?\""},
      {"0 */0 * * * ?", "cron: bad step in \"0 */0 * * * ?\""},
      {"0 x * * * ?", "cron: bad number \"x\" in \"0 x * * * ?\""},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.expr);
    ASSERT_FALSE(s) << c.expr;
    EXPECT_EQ(s.error().Text(), c.err);
  }
}

// From 10:07:30 the jobs are first due at 10:15 and 10:10. The first call at 10:10 moves the
// five-minute job to 10:15, so the repeat finds nothing, and 10:15 starts both: one run and two.
TEST(Scheduler, RunsDueJobsOnceEachOnTheirOwnThreads) {
  ManualClock clock(LocalTime(2026, 3, 9, 10, 7, 30));
  Scheduler sched(clock);
  std::atomic<int> quarter{0}, five{0};
  ASSERT_TRUE(sched.AddFunc("0 */15 * * * ?", [&] { ++quarter; }));
  ASSERT_TRUE(sched.AddFunc("0 */5 * * * ?", [&] { ++five; }));
  sched.RunDue(LocalTime(2026, 3, 9, 10, 9, 59));  // nothing due yet
  sched.RunDue(LocalTime(2026, 3, 9, 10, 10, 0));  // five-minute job
  sched.RunDue(LocalTime(2026, 3, 9, 10, 10, 0));  // not twice for one time
  sched.RunDue(LocalTime(2026, 3, 9, 10, 15, 0));  // both
  // The counters are final only after this, because the jobs run on detached threads.
  sched.Wait();
  EXPECT_EQ(quarter.load(), 1);
  EXPECT_EQ(five.load(), 2);
}

TEST(Scheduler, LoopWakesAtTheDueTime) {
  Scheduler sched;
  std::atomic<int> runs{0};
  // Due every second, so the polling below ends soon after Start.
  ASSERT_TRUE(sched.AddFunc("* * * * * *", [&] { ++runs; }));
  sched.Start();
  while (runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sched.Stop();
  // runs is declared after sched and so destroyed before it; a job still running must end here,
  // before its counter goes. A second run may have begun by then, hence the check for at least
  // one.
  sched.Wait();
  EXPECT_GE(runs.load(), 1);
}

}  // namespace
}  // namespace tillwork::cron
