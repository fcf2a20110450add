/*
 * Checks how objects are compared and built. Two texts count as equal when they hold the same
 * fragments between commas and brackets, in whatever order, and when their versions match. One
 * table pins the normal form that PrepareForFastCompare gives, and a random test holds IsDataEqual
 * to that form. The remaining tests cover the choice of data field by version and the clock
 * reading.
 */
#include "object/object.h"

#include <gtest/gtest.h>

#include <random>

namespace quillmark::object {
namespace {

// Fills only the field that the version selects. The other keeps its default, so RawData stays
// unset for versions that keep plain data.
Object WithData(Version v, std::string data) {
  Object o;
  o.Version = v;
  if (KeepsRawData(v)) {
    o.RawData = std::move(data);
  } else {
    o.Data = std::move(data);
  }
  return o;
}

TEST(IsDataEqualTest, Table) {
  struct Case {
    const char* name;
    Version a_version;
    std::string a;
    Version b_version;
    std::string b;
    bool equal;
  };
  // Equality is looser than JSON equality: [[1,2],[3]] and [[1],[2,3]] both give 1, 2, 3 and six
  // empty fragments. Repeats still count, so [1,1,2] differs from [1,2,2] although length and
  // distinct fragments agree.
  const Case cases[] = {
      {"identical", 0, R"({"a":1,"b":2})", 0, R"({"a":1,"b":2})", true},
      {"keys reordered", 0, R"({"a":1,"b":2})", 0, R"({"b":2,"a":1})", true},
      {"list members reordered", 1, R"({"l":[1,2,3]})", 1, R"({"l":[3,1,2]})", true},
      {"member moved to neighbouring list", 1, "[[1,2],[3]]", 1, "[[1],[2,3]]", true},
      {"value changed", 0, R"({"a":1})", 0, R"({"a":2})", false},
      {"value grew", 1, R"({"a":1})", 1, R"({"a":12})", false},
      {"same length other fragments", 1, R"({"a":"xy"})", 1, R"({"a":"yx"})", false},
      {"duplicate fragment against distinct ones", 1, "[1,1,2]", 1, "[1,2,2]", false},
      {"versions differ with equal bytes", 0, R"({"a":1})", 1, R"({"a":1})", false},
      {"both empty", 1, "", 1, "", true},
  };
  for (const auto& c : cases) {
    const Object a = WithData(c.a_version, c.a);
    const Object b = WithData(c.b_version, c.b);
    EXPECT_EQ(IsDataEqual(a, b.Version, b.Data, b.RawData.value_or("")), c.equal) << c.name;
    // The swapped call requires the same verdict whichever side is the stored object.
    EXPECT_EQ(IsDataEqual(b, a.Version, a.Data, a.RawData.value_or("")), c.equal) << c.name << " (swapped)";
  }
}

TEST(IsDataEqualTest, AbsentRawDataEqualsEmpty) {
  Object a;
  a.Version = kVersionRawData;
  EXPECT_TRUE(IsDataEqual(a, kVersionRawData, "", ""));
}

TEST(IsDataEqualTest, TimestampsTypeAndOrganisationAreIgnored) {
  Object a = WithData(0, "{}");
  a.CreatedAt = 5;
  a.UpdatedAt = 6;
  a.DeletedAt = 7;
  a.Type = ObjectType::kVm;
  a.OrgId = "org";
  EXPECT_TRUE(IsDataEqual(a, 0, "{}", ""));
}

TEST(PrepareForFastCompareTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Brackets turn into commas, then the fragments are sorted bytewise and rejoined: [x] becomes
  // ",x,", whose fragments "", x, "" sort to ",,x".
  const Case cases[] = {
      {"empty", "", ""},
      {"object", R"({"b":1,"a":2})", R"(,,"a":2,"b":1)"},
      {"brackets become separators", "[x]", ",,x"},
      {"byte order puts upper case first", "b,B,a", "B,a,b"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrepareForFastCompare(c.in), c.out) << c.name;
}

// The change test skips building the normal forms; it must still agree with them.
TEST(IsDataEqualTest, AgreesWithNormalFormsOnRandomTexts) {
  std::mt19937 rng(42);
  // Five of the seven characters are separators, so empty and repeated fragments are frequent.
  const std::string alphabet = ",[]{}ab";
  auto random_text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  for (int i = 0; i < 5000; ++i) {
    const std::string a = random_text(rng() % 9);
    std::string b = a;
    if (rng() % 2 == 0) {
      // Both branches keep the length of a, so a length check alone cannot settle any pair.
      b = random_text(a.size());
    } else {
      std::shuffle(b.begin(), b.end(), rng);
    }
    const bool expected = PrepareForFastCompare(a) == PrepareForFastCompare(b);
    EXPECT_EQ(IsDataEqual(WithData(0, a), 0, b, ""), expected) << '"' << a << "\" vs \"" << b << '"';
  }
}

TEST(ToObjectTest, VersionChoosesTheDataField) {
  ObjectToSave in{"id-1", ObjectType::kVm, "org-1", R"({"x":1})", kVersionRawData, true};
  // Passes a copy, because the same input is used again below with another version.
  Object raw = ToObject(in);
  EXPECT_EQ(raw.Id, "id-1");
  EXPECT_EQ(raw.Type, ObjectType::kVm);
  EXPECT_EQ(raw.OrgId, "org-1");
  EXPECT_EQ(raw.Data, "");
  EXPECT_EQ(raw.RawData, R"({"x":1})");
  EXPECT_EQ(raw.CreatedAt, 0);
  EXPECT_FALSE(raw.DeletedAt);

  in.Version = kVersionData;
  Object text = ToObject(std::move(in));
  EXPECT_EQ(text.Data, R"({"x":1})");
  EXPECT_FALSE(text.RawData);
}

TEST(NowUnixNanoByClockTest, GivesTheClockTimeInNanoseconds) {
  core::ManualClock clock(core::TimePoint(std::chrono::seconds(1'700'000'000)));
  clock.Advance(std::chrono::nanoseconds(123));
  // The odd 123 matters: doubles near 1.7e18 are 256 apart, so a detour through floating point
  // would lose it.
  EXPECT_EQ(NowUnixNanoByClock(clock), 1'700'000'000'000'000'123);
}

}  // namespace
}  // namespace quillmark::object
