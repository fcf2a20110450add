/*
 * Checks that Uuid::Parse turns several spellings of one UUID into the same lowercase hyphenated
 * text and gives a reason when it refuses, and that a random UUID carries its version.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

namespace quillmark::core {
namespace {

TEST(UuidTest, ParsesEveryStandardFormToOneCanonicalText) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const std::string in : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                               "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                               "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto u = Uuid::Parse(in);
    ASSERT_TRUE(u) << in << ": " << u.error().Text();
    EXPECT_EQ(u->String(), canonical) << in;
  }
}

TEST(UuidTest, RejectsMalformedTexts) {
  EXPECT_EQ(Uuid::Parse("abc").error().Text(), "invalid UUID length: 3");
  // An x in place of a hyphen and a final g keep the length at 36, so these two fail on their
  // characters and not on their length.
  EXPECT_EQ(Uuid::Parse("6ba7b810x9dad-11d1-80b4-00c04fd430c8").error().Text(), "invalid UUID format");
  EXPECT_EQ(Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430cg").error().Text(), "invalid UUID format");
}

TEST(UuidTest, RandomIsVersion4AndNotNil) {
  const auto random = Uuid::Random();
  ASSERT_TRUE(random) << random.error().Text();
  const Uuid u = *random;
  EXPECT_FALSE(u.IsNil());
  // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the version digit.
  EXPECT_EQ(u.String()[14], '4');
  EXPECT_TRUE(Uuid().IsNil());
}

}  // namespace
}  // namespace quillmark::core
