/*
 * Holds a record codec to its contract using records whose JsonMembersOf overloads list their
 * members and the form each takes. Encoding runs along two paths, streaming and building a
 * document first, and both must give the same text. Decoding writes into a record the caller
 * already holds, so the tests start from filled records and check which members an absent, null or
 * mistyped value keeps, clears or refuses. Failures come back as error values whose text is
 * compared.
 */
#include "http/json_fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/uuid.h"

namespace quillmark::http {
namespace {

// Travels as its underlying number: 7 in the JSON becomes kSeven.
enum class Kind : std::int64_t { kNone = 0, kSeven = 7 };

struct Part {
  std::string name;
  // Sample's defaulted comparison needs this one, because it compares its parts, part and extra
  // members by value.
  bool operator==(const Part&) const = default;
};
// The parameter is unnamed and so unread; its type alone picks the overload for a record. Sample
// relies on this description for its nested parts.
constexpr auto JsonMembersOf(const Part*) { return std::tuple{Member("name", &Part::name)}; }

// One member of every form the description offers.
struct Sample {
  std::string id;
  std::int64_t count = 0;
  bool flag = false;
  Kind kind = Kind::kNone;
  std::optional<std::string> maybe;
  std::vector<Part> parts;
  Part part;
  std::string note;
  std::optional<Part> extra;
  core::Uuid uuid;
  std::optional<std::string> raw;
  bool operator==(const Sample&) const = default;
};
constexpr auto JsonMembersOf(const Sample*) {
  using S = Sample;
  // Plain members are written even when empty, an unset optional as null, while OmitEmpty drops
  // the key. EmbeddedJson is given the id member so that a failure on raw can name the record it
  // belongs to.
  return std::tuple{Member("id", &S::id),
                    Member("count", &S::count),
                    Member("flag", &S::flag),
                    Member("kind", &S::kind),
                    Member("maybe", &S::maybe),
                    Member("parts", &S::parts),
                    Member("part", &S::part),
                    Member<OmitEmpty>("note", &S::note),
                    Member<OmitEmpty>("extra", &S::extra),
                    Member<UuidText>("uuid", &S::uuid),
                    Member<EmbeddedJson<&S::id>>("raw", &S::raw)};
}

// Holds the two forms Sample lacks: a time written as text, and an unsigned number that refuses
// signs and fractions.
struct Timed {
  std::optional<core::TimePoint> at;
  std::optional<std::uint64_t> size;
};
constexpr auto JsonMembersOf(const Timed*) {
  return std::tuple{Member<Rfc3339>("at", &Timed::at), Member<StrictUnsigned>("size", &Timed::size)};
}

Sample WithRaw(std::string raw) {
  Sample s;
  s.raw = std::move(raw);
  return s;
}

struct SampleCase {
  const char* name;
  Sample value;
};

// The streamed text is the one the document form gives, and it reads back as the same record.
TEST(JsonFieldsTest, StreamedFormIsTheDocumentFormAndReadsBack) {
  const auto uuid = *core::Uuid::Parse("0b8c4a39-63c5-4b8e-9a51-2a6f9b2f1c01");
  // The strings carry quotes, a newline and the characters <&> so that a difference in escaping
  // between the two encoders shows up. The raw texts mix spacing, nesting and empty containers,
  // since streaming has to indent them just as the document form does.
  const SampleCase cases[] = {
      {"empty values", {}},
      {"every member set",
       {"o\"1", -42, true, Kind::kSeven, "m\n", {{"a"}, {"b<&>"}}, {"p"}, "n", Part{"x"}, uuid,
        R"({"k": [1, {"z":null}], "e":{}, "s":"a\"b"})"}},
      {"raw list with empty members", WithRaw(R"([[], -3, {}, true])")},
  };
  for (const auto& c : cases) {
    auto streamed = StreamIndented(c.value);
    ASSERT_TRUE(streamed) << c.name;
    EXPECT_EQ(*streamed, MarshalIndent(Json(c.value))) << c.name;
    auto back = UnmarshalString<Sample>(*streamed);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Text();
    // Spacing inside raw does not survive the trip: [[], -3, {}, true] comes back as
    // [[],-3,{},true]. The expected copy is therefore parsed and dumped before the comparison.
    Sample want = c.value;
    if (want.raw) want.raw = ParseJson(*want.raw)->dump();  // read back as compact text
    EXPECT_EQ(*back, want) << c.name;
  }
}

// Separates two kinds of emptiness: note and extra vanish because of OmitEmpty, whereas maybe and
// raw, equally unset, stay as null.
TEST(JsonFieldsTest, EmptyMembersOfOmitEmptyAreLeftOut) {
  const std::string text = MarshalIndent(Json(Sample{}));
  EXPECT_EQ(text.find("\"note\""), std::string::npos);
  EXPECT_EQ(text.find("\"extra\""), std::string::npos);
  EXPECT_NE(text.find("\"maybe\": null"), std::string::npos);
  EXPECT_NE(text.find("\"raw\": null"), std::string::npos);
}

TEST(JsonFieldsTest, StreamingInvalidEmbeddedJsonFailsNamingTheRecord) {
  Sample s;
  s.id = "obj-9";
  // Cut off after the colon, so the text cannot be parsed while streaming.
  s.raw = "{\"a\":";
  auto streamed = StreamIndented(s);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().Text(), "raw data of object \"obj-9\" is not valid JSON");
}

// What a peer's absent, null and mistyped members do to a record already holding values.
TEST(JsonFieldsTest, DecodingKeepsResetsOrRefusesByForm) {
  const auto uuid = *core::Uuid::Parse("0b8c4a39-63c5-4b8e-9a51-2a6f9b2f1c01");
  Sample held;
  held.id = "keep";
  held.count = 5;
  held.maybe = "old";
  held.uuid = uuid;
  held.raw = "[1]";
  // Rows that expect an error leave want null; the loop continues before calling it for them.
  struct Case {
    const char* name;
    const char* json;
    std::function<void(Sample&)> want;  // applied to `held`
    const char* error = nullptr;
  };
  // Raw data differs from the other members: when its key is absent it is reset, while id, count
  // and the rest keep what they held. Rows that omit raw therefore reset it in want too.
  const Case cases[] = {
      {"absent members keep values but raw data is cleared", "{}", [](Sample& s) { s.raw.reset(); }},
      {"null clears optionals and leaves the rest", R"({"id":null,"maybe":null,"uuid":null,"raw":null})",
       [](Sample& s) {
         s.maybe.reset();
         s.raw.reset();
       }},
      {"keys match without regard to case", R"({"ID":"new","Count":6,"raw":[2]})",
       [](Sample& s) {
         s.id = "new";
         s.count = 6;
         s.raw = "[2]";
       }},
      {"enumeration from its number", R"({"kind":7})", [](Sample& s) {
         s.kind = Kind::kSeven;
         s.raw.reset();
       }},
      {"fraction refused", R"({"count":2.5})", nullptr, "JSON number 2.5 is not an integer in range"},
      {"uuid that does not parse", R"({"uuid":"nope"})", nullptr, ""},
      {"uuid of the wrong type", R"({"uuid":3})", nullptr, "type must be string, but is number"},
      {"not an object", "[1]", nullptr, R"(cannot unmarshal non-object into a record with field "id")"},
  };
  for (const auto& c : cases) {
    // Decoding changes the record in place, so each row starts from its own copy of held.
    Sample got = held;
    auto st = Unmarshal(c.json, got);
    if (c.error != nullptr) {
      ASSERT_FALSE(st) << c.name;
      // An empty expected text asks just for a failure and leaves the wording open.
      if (*c.error != '\0') {
        EXPECT_EQ(st.error().Text(), c.error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    Sample want = held;
    c.want(want);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(JsonFieldsTest, TimesAndStrictUnsignedReadOrRefuse) {
  struct Case {
    const char* name;
    const char* json;
    bool at_set;
    std::optional<std::uint64_t> size;
    const char* error = nullptr;
  };
  // Expected errors are prefixes here. For a time that does not parse, the key is checked and the
  // detail after it is left open.
  const Case cases[] = {
      {"time and size", R"({"at":"2030-01-02T03:04:05Z","size":4096})", true, 4096},
      {"empty time text is no time", R"({"at":"","size":null})", false, std::nullopt},
      {"time that does not parse names its key", R"({"at":"soon"})", false, std::nullopt, "at: "},
      {"negative size", R"({"size":-1})", false, std::nullopt,
       R"(cannot unmarshal -1 into field "size" of type unsigned integer)"},
      {"fractional size", R"({"size":1.5})", false, std::nullopt,
       R"(cannot unmarshal 1.5 into field "size" of type unsigned integer)"},
  };
  for (const auto& c : cases) {
    Timed got;
    auto st = Unmarshal(c.json, got);
    if (c.error != nullptr) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Text().starts_with(c.error)) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(got.at.has_value(), c.at_set) << c.name;
    EXPECT_EQ(got.size, c.size) << c.name;
  }
  Timed t;
  ASSERT_TRUE(Unmarshal(R"({"at":"2030-01-02T03:04:05.5Z"})", t));
  // The remainder after whole seconds isolates the fraction: 05.5 seconds leaves 500 ms, so a
  // parser that dropped the fraction would give 0.
  EXPECT_EQ(t.at->time_since_epoch() % std::chrono::seconds(1), std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace quillmark::http
