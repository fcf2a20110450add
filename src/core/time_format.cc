/*
 * Converts between text and TimePoint, a signed 64-bit count of nanoseconds since 1970. Formatting
 * first splits the count into whole seconds for the C calendar functions and a fraction that is
 * never negative. Parsing goes the other way: it checks fixed positions, then reads the optional
 * fraction and the zone, and combines them with overflow checks. The saturating helpers clamp to
 * the ends of the range instead.
 */
#include "core/time_format.h"

#include <ctime>

#include <fmt/format.h>

#include "core/format.h"

namespace quillmark::core {
namespace {

struct Split {
  std::time_t seconds;
  std::int64_t nanos;
};

// Division rounds toward zero, so times before 1970 need a borrow: -1 ns splits into 0 and -1,
// which becomes second -1 and 999999999 ns.
Split SplitTime(TimePoint t) {
  const auto since = t.time_since_epoch().count();
  std::int64_t secs = since / 1'000'000'000;
  std::int64_t nanos = since % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), nanos};
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t, bool local) {
  const Split s = SplitTime(t);
  std::tm tm{};
  if (local) {
    localtime_r(&s.seconds, &tm);
  } else {
    gmtime_r(&s.seconds, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (s.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns is "005000000" and prints as ".005".
    std::string frac = fmt::format("{:09d}", s.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const long offset = local ? tm.tm_gmtoff : 0;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so the division works on the absolute value: -12600 gives
    // "-03:30".
    const long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  }
  return out;
}

TimePoint FromUnixSecondsSaturated(std::int64_t seconds) {
  // 9223372036 seconds, the largest whole number whose nanoseconds fit in 64 bits.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit) return TimePoint::max();
  if (seconds < -kLimit) return TimePoint::min();
  return TimePoint(std::chrono::seconds(seconds));
}

TimePoint AddSaturated(TimePoint t, std::chrono::nanoseconds d) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    // A sum can overflow only in the direction of d, so its sign picks the end.
    return d.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(std::chrono::nanoseconds(out));
}

// The month is used as an index unchecked, so callers must pass 1 to 12. 2000 is a leap year, 1900
// is not.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Fail("parsing time " + Quote(text) + " as RFC 3339 failed"); };
  auto num = [&](std::size_t pos, std::size_t len, int* out) {
    if (pos + len > text.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  // Twenty characters are the 19 of date and time plus at least one for the zone, so the fixed
  // indexes below stay inside the text.
  if (text.size() < 20 || !num(0, 4, &year) || text[4] != '-' || !num(5, 2, &mon) || text[7] != '-' ||
      !num(8, 2, &day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !num(11, 2, &hour) ||
      text[13] != ':' || !num(14, 2, &min) || text[16] != ':' || !num(17, 2, &sec)) {
    return bad();
  }
  // The month is tested before DaysInMonth uses it. Second 60 is accepted for leap seconds; timegm
  // carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > DaysInMonth(year, mon) || hour > 23 || min > 59 || sec > 60) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are skipped without rounding. Shorter fractions are scaled up
      // below: ".5" becomes 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !num(pos + 4, 2, &om)) {
      return bad();
    }
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // Local time is UTC plus the offset, so it is subtracted: 12:52:48+02:00 is 10:52:48 UTC.
  const std::time_t secs = timegm(&tm) - offset;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  std::int64_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(secs), std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return bad();
  }
  return TimePoint(std::chrono::nanoseconds(total));
}

// Milliseconds are cut, not rounded: 123999999 ns gives ".123".
std::string FormatBackupTimestamp(TimePoint t) {
  const Split s = SplitTime(t);
  std::tm tm{};
  gmtime_r(&s.seconds, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.nanos / 1'000'000);
}

}  // namespace quillmark::core
