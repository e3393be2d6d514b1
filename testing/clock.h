#pragma once

// Times for tests: a clock the test sets and moves, and local wall-clock times.

#include <atomic>
#include <chrono>
#include <ctime>

#include "platform/base/clock.h"

namespace tillwork::testing {

// A clock that stands still until the test moves it; safe to read from any thread.
class ManualClock : public base::Clock {
 public:
  explicit ManualClock(base::TimePoint t = std::chrono::system_clock::now()) : now_(t) {}
  base::TimePoint Now() const override { return now_.load(); }
  void Set(base::TimePoint t) { now_.store(t); }
  void Advance(std::chrono::nanoseconds d) {
    base::TimePoint t = now_.load();
    while (!now_.compare_exchange_weak(
        t, t + std::chrono::duration_cast<base::TimePoint::duration>(d))) {
    }
  }

 private:
  std::atomic<base::TimePoint> now_;
};

// The instant of a local date and time (daylight saving resolved by the system).
inline base::TimePoint LocalTime(
    int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
    std::chrono::microseconds fraction = std::chrono::microseconds(0)) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::duration_cast<base::TimePoint::duration>(fraction);
}

}  // namespace tillwork::testing
