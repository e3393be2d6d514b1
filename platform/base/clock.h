#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace tillwork::base {

using TimePoint = std::chrono::system_clock::time_point;

// A source of the current time that tests can replace.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The real clock.
const Clock& SystemClock();

// Broken-down local time with microseconds.
struct LocalTime {
  std::tm tm{};
  int micros = 0;
};
LocalTime ToLocal(TimePoint t);

}  // namespace tillwork::base
