/*
 * Runs tables of texts through the duration parser, for good values and for exact error messages,
 * and a table of durations through the formatter.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace quillmark::core {
namespace {

using namespace std::chrono_literals;

// Parts add up, so "1h30m" is 60 + 30 = 90 minutes, and a fraction scales its own unit, so "1.5s"
// is 1500ms. Zero may stand without a unit.
TEST(DurationTest, ParsesUnitsAndCombinations) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", 0s},          {"500ms", 500ms},       {"30s", 30s},       {"1h30m", 90min},
      {"1.5s", 1500ms},   {"-2m", -2min},         {"10us", 10us},     {"7ns", 7ns},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},        {".5s", 500ms},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A number too large for the type is refused as invalid rather than wrapped, and an empty text is
// not read as zero.
TEST(DurationTest, RefusesBareNumbersAndUnknownUnits) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"30", R"(time: missing unit in duration "30")"},
      {"", R"(time: invalid duration "")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"s", R"(time: invalid duration "s")"},
      {"99999999999999999999h", R"(time: invalid duration "99999999999999999999h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// From a minute up the smaller units are printed even when zero (1m0s); below a second the largest
// fitting unit is used with a fraction (1500us is 1.5ms). Microseconds are written with the UTF-8
// micro sign.
TEST(DurationTest, FormatsLikeTheLogsShowDurations) {
  struct Case {
    Duration in;
    std::string want;
  } cases[] = {
      {0s, "0s"},           {1min, "1m0s"},        {90min, "1h30m0s"}, {500ms, "500ms"},
      {1500ms, "1.5s"},     {2h, "2h0m0s"},        {-30s, "-30s"},     {7ns, "7ns"},
      {1500us, "1.5ms"},    {10us, "10\xC2\xB5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace quillmark::core
