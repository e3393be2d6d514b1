/*
 * Supplies the system clock and splits a time point into local calendar fields and microseconds.
 */
#include "platform/base/clock.h"

namespace tillwork::base {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

LocalTime ToLocal(TimePoint t) {
  LocalTime lt;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division rounds toward zero, so -1 microsecond gives 0 and -1; this turns it into second -1
  // and 999999, keeping micros from going negative.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &lt.tm);
  lt.micros = static_cast<int>(frac);
  return lt;
}

}  // namespace tillwork::base
