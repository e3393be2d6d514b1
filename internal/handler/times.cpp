/*
 * Formats local dates and times from broken-down time, where years count from 1900 and months from
 * 0 (126 and 2 give 2026-03), and measures the time left in the local day.
 */
#include "internal/handler/times.h"

#include <ctime>

#include "platform/base/format.h"

namespace tillwork::handler {

std::string LocalDate(base::TimePoint t) {
  std::tm tm = base::ToLocal(t).tm;
  return base::Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LocalDate8(base::TimePoint t) {
  std::tm tm = base::ToLocal(t).tm;
  return base::Sprintf("%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LocalDateTime(base::TimePoint t) {
  std::tm tm = base::ToLocal(t).tm;
  return base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

long SecondsToMidnight(base::TimePoint t) {
  std::tm next = base::ToLocal(t).tm;
  // mktime normalises the overflow: 32 March becomes 1 April.
  next.tm_mday += 1;
  next.tm_hour = next.tm_min = next.tm_sec = 0;
  // Lets mktime decide whether summer time holds at that midnight, so a day with a clock change is
  // measured at its true length.
  next.tm_isdst = -1;
  std::time_t m = std::mktime(&next);
  // The fraction is cut off: 23:59:30 gives 30, and the last part-second of the day gives 0.
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::from_time_t(m) - t)
          .count());
}

}  // namespace tillwork::handler
