/*
 * Checks the formatting and parsing of times, mostly around one instant, in UTC and with an
 * offset. At builds an instant as a single count of nanoseconds, so fractions are given in that
 * unit: 120'000'000 prints as .12.
 */
#include "core/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillmark::core {
namespace {

TimePoint At(std::int64_t secs, std::int64_t nanos) {
  return TimePoint(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

TEST(TimeFormatTest, Rfc3339NanoTrimsTheFraction) {
  EXPECT_EQ(FormatRFC3339Nano(At(1780318368, 0), false), "2026-06-01T12:52:48Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1780318368, 120'000'000), false), "2026-06-01T12:52:48.12Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1780318368, 1), false), "2026-06-01T12:52:48.000000001Z");
}

TEST(TimeFormatTest, LocalZoneWritesItsOffset) {
  const char* old = std::getenv("TZ");
  // setenv may invalidate the pointer from getenv, so the value is copied first; afterwards old
  // only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(At(1780318368, 5'000'000), true), "2026-06-01T14:52:48.005+02:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(TimeFormatTest, ParseRoundTripsAndHonoursOffsets) {
  auto t = ParseRFC3339("2026-06-01T14:52:48.005+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, At(1780318368, 5'000'000));
  EXPECT_FALSE(ParseRFC3339("2026-06-01 garbage"));
  EXPECT_FALSE(ParseRFC3339("2026-06-01T14:52:48"));
}

TEST(TimeFormatTest, ParseRefusesImpossibleAndUnrepresentableDates) {
  // 1900 is no leap year, being divisible by 100 but not by 400. Year 9999 is a real date, but it
  // exceeds a signed 64-bit count of nanoseconds since 1970, which ends in 2262.
  for (const char* text : {"2026-02-31T00:00:00Z", "2026-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "1900-02-29T00:00:00Z",
                           "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
  for (const char* text : {"2024-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2026-12-31T23:59:59Z"}) {
    EXPECT_TRUE(ParseRFC3339(text)) << text;
  }
}

TEST(TimeFormatTest, BackupTimestampUsesMillisecondsInUtc) {
  EXPECT_EQ(FormatBackupTimestamp(At(1780318368, 123'456'789)), "2026-06-01T12-52-48.123");
}

}  // namespace
}  // namespace quillmark::core
