/*
 * Checks how NewAppInfo combines a name, a dotted version and a build number into one value, and
 * how it refuses bad input. Accepted input is compared by its printed form; refused input runs
 * through one table that pins the complete error text, including the prefix of each nested step.
 */
#include "startup/app_info.h"

#include <gtest/gtest.h>

namespace quillmark::startup {
namespace {

TEST(AppInfoTest, BuildsNameAndVersion) {
  auto info = NewAppInfo("quillmark", "1.43.0", "875");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->String(), "quillmark/1.43.0+875");
  EXPECT_EQ(info->version.String(), "1.43.0+875");

  // Parts are converted to integers and printed back from the numbers: "+1" becomes 1, "03"
  // becomes 3, and the minus signs survive. The plus in "+-7" is the separator before the build
  // number.
  auto signed_parts = NewAppInfo("x", "+1.-2.03", "-7");
  ASSERT_TRUE(signed_parts) << signed_parts.error().Text();
  EXPECT_EQ(signed_parts->String(), "x/1.-2.3+-7");
}

TEST(AppInfoTest, RefusalsNameTheirCause) {
  // The last row pairs an empty name with a two-part version and expects the version message,
  // which fixes the order of those two checks. In the same way "a.b.0" must report "a", the
  // leftmost bad part.
  struct Case {
    std::string name, app, version, build, want;
  } cases[] = {
      {"two parts", "q", "1.43", "875", "app info creation failed: parse version invalid input version: 1.43"},
      {"four parts", "q", "1.43.0.1", "875", "app info creation failed: parse version invalid input version: 1.43.0.1"},
      {"empty version", "q", "", "875", "app info creation failed: parse version invalid input version: "},
      {"letter in a part", "q", "1.x.0", "875",
       "app info creation failed: parse version string -> int conversion failed: \"x\" is not an "
       "integer"},
      {"empty part", "q", "1..0", "875",
       "app info creation failed: parse version string -> int conversion failed: \"\" is not an "
       "integer"},
      {"first bad part is named", "q", "a.b.0", "875",
       "app info creation failed: parse version string -> int conversion failed: \"a\" is not an "
       "integer"},
      {"empty build", "q", "1.43.0", "",
       "app info creation failed: parse build version failed: parse build empty build number"},
      {"bad build", "q", "1.43.0", "8a",
       "app info creation failed: parse build version failed: parse build number string -> int conversion failed: "
       "\"8a\" is not an integer"},
      {"build out of range", "q", "1.43.0", "99999999999999999999",
       "app info creation failed: parse build version failed: parse build number string -> int conversion failed: "
       "\"99999999999999999999\" is out of the range of 64-bit integers"},
      {"empty name", "", "1.43.0", "875", "app info creation failed: app name empty"},
      {"version before name", "", "1.43", "875", "app info creation failed: parse version invalid input version: 1.43"},
  };
  for (const auto& c : cases) {
    auto info = NewAppInfo(c.app, c.version, c.build);
    // The row name is printed on failure, since all rows share these lines.
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::startup
