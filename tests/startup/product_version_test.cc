/*
 * Feeds small key-and-value files to DetectProductVersion and checks the joined version text and
 * the status that come back together. The first test covers content that is accepted, the second a
 * malformed line and a missing file, where the version is still compared because a failure does
 * not discard what was read.
 */
#include "startup/product_version.h"

#include <gtest/gtest.h>

#include "fakes/temp_dir/temp_dir.h"

namespace quillmark::startup {
namespace {

TEST(ProductVersionTest, ReadsTheKeysBeforeAnySection) {
  struct Case {
    // The wanted text joins Major, Minor, Patch and Build with three dots and leaves a missing
    // key's place empty, so Major=7 with Build=123 gives 7...123.
    std::string name, content, want;
  } cases[] = {
      {"all four", "Major=7\nMinor=0\nPatch=1\nBuild=123\n", "7.0.1.123"},
      {"lower-case keys are other keys", "major=7\nminor=0\npatch=1\nbuild=123\n", "..."},
      {"keys inside a section do not count", "[product]\nMajor=7\nMinor=0\n", "..."},
      {"section after the top part", "Major=7\n[other]\nMajor=9\nBuild=5\n", "7..."},
      {"some keys missing", "Major=7\nBuild=123\n", "7...123"},
      {"blanks around keys and values", "  Major = 7 \nMinor:0\n", "7.0.."},
      {"comment lines and a comment after blanks", "; generated\n# by setup\nMajor=7 ; nightly\n", "7..."},
      {"quotes are part of the value", "Major=\"7\"\nBuild='123' ; nightly\n", "\"7\"...'123'"},
      {"hashes and a semicolon inside a value are kept", "Major=7#1\nMinor=0 # two\nPatch=1;2\n", "7#1.0 # two.1;2."},
      {"empty file", "", "..."},
      {"other keys ignored", "Name=Appliance\nMajor=8\n", "8..."},
  };
  for (const auto& c : cases) {
    fakes::TempDir dir;
    auto [version, status] = DetectProductVersion(dir.Write("ProductVersion.conf", c.content));
    EXPECT_TRUE(status) << c.name << ": " << status.error().Text();
    EXPECT_EQ(version.String(), c.want) << c.name;
  }
}

TEST(ProductVersionTest, FailuresKeepWhatWasRead) {
  fakes::TempDir dir;
  const std::string malformed = dir.Write("malformed.conf", "Major=7\nthis is not a key\nBuild=9\n");
  auto [partial, bad] = DetectProductVersion(malformed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "malformed product version file " + malformed + ": line 2");
  EXPECT_EQ(partial.String(), "7...9");

  const std::string missing = dir.File("missing.conf");
  auto [nothing, unreadable] = DetectProductVersion(missing);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(), "open " + missing + ": no such file or directory");
  // With no file to read, four empty parts remain, the same text an empty file gives.
  EXPECT_EQ(nothing.String(), "...");
}

}  // namespace
}  // namespace quillmark::startup
