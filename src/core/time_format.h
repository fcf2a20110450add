#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::core {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// RFC 3339 with nanoseconds, the fraction cut after its last non-zero digit and
// left out when zero; "Z" for UTC, otherwise a signed +hh:mm offset.
// `local` selects the process's time zone, otherwise UTC.
std::string FormatRFC3339Nano(TimePoint t, bool local);

// Parses RFC 3339 with an optional fraction ("2026-06-01T12:52:48.123+02:00", "...Z").
Result<TimePoint> ParseRFC3339(std::string_view text);

// The time `seconds` after the epoch, saturated at the ends of TimePoint's range
// instead of overflowing.
TimePoint FromUnixSecondsSaturated(std::int64_t seconds);

// t + d, saturated at the ends of TimePoint's range instead of overflowing.
TimePoint AddSaturated(TimePoint t, std::chrono::nanoseconds d);

// Days of `month` (1 to 12) in `year` of the proleptic Gregorian calendar.
int DaysInMonth(int year, int month);

// Layout 2006-01-02T15-04-05.000 in UTC, used in rotated log file names.
std::string FormatBackupTimestamp(TimePoint t);

}  // namespace quillmark::core
