#pragma once

// A cron-style scheduler with six-field specifications that begin with seconds
// ("0 */15 * * * ?": second, minute, hour, day of month, month, day of week),
// in local time. Each due job runs on a thread of its own.
//
// Fields take "*", "?" (same as "*"), a number, a range "a-b", a step "*/n" or
// "a-b/n", and lists of these joined by ",". Months may be 1-12, days of week
// 0-6 with 0 = Sunday (7 is Sunday too).

#include <bitset>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace tillwork::cron {

class Schedule {
 public:
  [[nodiscard]] static base::Result<Schedule> Parse(std::string_view expr);
  // The first whole second strictly after t that the schedule names.
  base::TimePoint Next(base::TimePoint t) const;

 private:
  std::bitset<60> second_, minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;    // 1-31
  std::bitset<13> month_;  // 1-12
  std::bitset<7> dow_;
  bool dom_any_ = false, dow_any_ = false;
  bool Matches(const std::tm& tm) const;
};

class Scheduler {
 public:
  explicit Scheduler(const base::Clock& clock = base::SystemClock());
  ~Scheduler();  // stops and waits for running jobs
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; its first run is the schedule's first time after now.
  [[nodiscard]] base::Status AddFunc(std::string_view expr, std::function<void()> job);

  // Runs the scheduler on a thread of its own, waking at each due time.
  void Start();
  // Stops the loop; jobs already running go on until they end (see Wait).
  void Stop();

  // Starts every job due at or before now on a thread of its own and moves it
  // to its next time. The loop calls this; tests call it with the time they
  // choose instead of starting the loop.
  void RunDue(base::TimePoint now);
  // Waits until every job started so far has ended.
  void Wait();

 private:
  struct Entry {
    Schedule schedule;
    std::function<void()> job;
    base::TimePoint next;
  };
  void Loop();

  const base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::vector<Entry> entries_;
  int running_jobs_ = 0;
  std::thread loop_;
  bool running_ = false;
  bool stop_ = false;
};

}  // namespace tillwork::cron
