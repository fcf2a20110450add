/*
 * Feeds the bounded JSON parser texts at and beyond its limits on depth and number of values, plus
 * malformed ones, and checks which are refused and why. The second half converts parsed values to
 * integers of different widths and checks that nothing is rounded, truncated or wrapped.
 */
#include "core/peer_json.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace quillmark::core {
namespace {

// Builds nested text: depth 2 gives [[]] for brackets and {"a":{"a":1}} for braces. An object
// member needs a value, hence the 1 when no inner text is given; for arrays the inner text is
// ignored.
std::string Nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += "\"a\":";
  }
  if (open == '{') s += inner.empty() ? "1" : inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ParsePeerJsonTest, BoundsDepthAndValues) {
  struct Case {
    std::string name;
    std::string text;
    JsonLimits limits;
    std::string error;  // empty: parses
  };
  // Containers count as values too: [1,2,3] is the array plus three numbers, so 4 fits the cap and
  // [1,2,3,4] with 5 does not. Depth is 128 by default, and 129 levels already fail.
  const Case cases[] = {
      {"arrays at the limit", Nested(128, '[', ']'), {}, ""},
      {"arrays one past the limit", Nested(129, '[', ']'), {}, "JSON nested deeper than 128 levels"},
      {"objects one past the limit", Nested(129, '{', '}'), {}, "JSON nested deeper than 128 levels"},
      {"an envelope of 120000 levels", Nested(120000, '{', '}'), {}, "JSON nested deeper than 128 levels"},
      {"values at the cap", "[1,2,3]", {.max_depth = 128, .max_values = 4}, ""},
      {"values past the cap", "[1,2,3,4]", {.max_depth = 128, .max_values = 4}, "JSON document holds more than 4 values"},
      {"syntax error", "{\"a\":", {}, "parse error"},
      {"trailing data", "{} x", {}, "parse error"},
      {"empty text", "", {}, "parse error"},
  };
  for (const auto& c : cases) {
    auto parsed = ParsePeerJson(c.text, c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().Text();
    } else {
      ASSERT_FALSE(parsed) << c.name;
      // Looks for the phrase inside the message instead of comparing it whole, so the parser may
      // add detail such as a position.
      EXPECT_NE(parsed.error().Text().find(c.error), std::string::npos) << c.name << ": " << parsed.error().Text();
    }
  }
}

TEST(ParsePeerJsonTest, ManyMembersAreKeptByName) {
  std::string text = "{";
  constexpr int kMembers = 120000;
  // Writes members "0" to "119999", each holding its own number, with a comma before all but the
  // first.
  for (int i = 0; i < kMembers; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"7\":\"last\"}";
  auto parsed = ParsePeerJson(text);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The text holds 120001 members, but "7" occurs twice, so 120000 remain.
  EXPECT_EQ(parsed->size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(parsed->at("7"), "last");  // a repeated member: the last one stands
}

// The notation decides, not just the value: 2.0 and 1e9 are whole numbers yet refused, because a
// fraction or exponent makes them floating point. Strings, booleans and null are not converted
// either.
TEST(GetJsonIntegerTest, TakesOnlyIntegersInRange) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"2", true},         {"-2", true},     {"9223372036854775807", true}, {"9223372036854775808", false},
      {"2.0", false},      {"2.9", false},   {"1e9", false},                {"1e19", false},
      {"-1e300", false},   {"\"2\"", false}, {"true", false},               {"null", false},
  };
  for (const auto& c : cases) {
    auto value = ParsePeerJson(c.text);
    ASSERT_TRUE(value) << c.text;
    // A marker value: a failed conversion must leave the output untouched, so 42 has to survive.
    std::int64_t out = 42;
    EXPECT_EQ(static_cast<bool>(GetJsonInteger(*value, out)), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(out, 42) << c.text;
    }
  }
  std::int32_t narrow = 0;
  // 4294967296 is 2^32 and would become 0 if cut to 32 bits; -1 below would wrap to 4294967295.
  // Both must be refused.
  EXPECT_FALSE(GetJsonInteger(*ParsePeerJson("4294967296"), narrow));
  std::uint32_t positive = 0;
  EXPECT_FALSE(GetJsonInteger(*ParsePeerJson("-1"), positive));
  EXPECT_TRUE(GetJsonInteger(*ParsePeerJson("4294967295"), positive));
  EXPECT_EQ(positive, 4294967295u);
}

}  // namespace
}  // namespace quillmark::core
