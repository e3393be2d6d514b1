#pragma once

#include <string>

#include "platform/base/clock.h"

namespace tillwork::handler {

// Local date as year-month-day ("2026-03-09").
std::string LocalDate(base::TimePoint t = base::SystemClock().Now());
// Local date as eight digits ("20260309").
std::string LocalDate8(base::TimePoint t = base::SystemClock().Now());
// Local time as year-month-day hours:minutes:seconds.
std::string LocalDateTime(base::TimePoint t = base::SystemClock().Now());
// Whole seconds from t to the next local midnight.
long SecondsToMidnight(base::TimePoint t = base::SystemClock().Now());

}  // namespace tillwork::handler
