/*
 * Checks how a record becomes one line of JSON, how level names are parsed, and how a logger
 * filters and writes. Formatter tests use a fixed time and a pinned time zone, so expected lines
 * can be spelled out. Logger tests swap in a writer that collects lines in memory or one that
 * refuses them.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace quillmark::core {
namespace {

Record At(std::string msg, std::vector<Field> fields = {}) {
  // This count of seconds is 2026-06-01T12:52:48Z, the time the expected lines below contain.
  return Record{TimePoint(std::chrono::seconds(1780318368)), Level::kInfo, std::move(msg), std::move(fields)};
}

class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected times end in Z, so the zone must not depend on the machine; tzset makes the C
    // library read the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

using FormatterTest = UtcZone;

TEST_F(FormatterTest, RecordWithoutFieldsHasOnlyTheMandatoryMembers) {
  auto line = SortedJSONFormatter::Format(At("Started"));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"time\":\"2026-06-01T12:52:48Z\",\"level\":\"info\",\"msg\":\"Started\"}\n");
}

TEST_F(FormatterTest, FieldsAreSortedAndValuesEncoded) {
  // Fields follow the three mandatory members in name order. A field called "msg" is neither
  // merged nor renamed, so that name appears twice, and RawJson goes in without quotes.
  auto line = SortedJSONFormatter::Format(At("m", {{"b", 1}, {"a", "x"}, {"msg", "again"}, {"error", Error("boom")},
                                                     {"none", nullptr}, {"ok", true}, {"list", RawJson{"[1,2]"}}}));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"time\":\"2026-06-01T12:52:48Z\",\"level\":\"info\",\"msg\":\"m\",\"a\":\"x\",\"b\":1,"
            "\"error\":\"boom\",\"list\":[1,2],\"msg\":\"again\",\"none\":null,\"ok\":true}\n");
}

TEST_F(FormatterTest, HtmlSafeEscapingAndInvalidUtf8) {
  auto line = SortedJSONFormatter::Format(At("<a & b>\xFF\xE2\x80\xA8\"\\\n\x01"));
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("msg":"\u003ca \u0026 b\u003e)" "\xEF\xBF\xBD" R"(\u2028\"\\\n\u0001")"), std::string::npos)
      << *line;
}

TEST_F(FormatterTest, UnencodableValueFailsTheRecord) {
  // JSON has no notation for NaN, so the whole record is refused and the error names the field.
  auto line = SortedJSONFormatter::Format(At("m", {{"ratio", std::nan("")}}));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().Text(), "failed to serialize field 'ratio', error: json: unsupported value: nan");
}

TEST(LevelTest, ParsesNamesInAnyCase) {
  for (const char* name : {"WARN", "Warning", "warn"}) EXPECT_EQ(*ParseLevel(name), Level::kWarning) << name;
  EXPECT_EQ(*ParseLevel("TRACE"), Level::kTrace);
  EXPECT_EQ(ParseLevel("").error().Text(), "not a valid log level: \"\"");
  EXPECT_EQ(ParseLevel("loud").error().Text(), "not a valid log level: \"loud\"");
  // A value outside the enumeration still yields a printable name.
  EXPECT_EQ(LevelName(static_cast<Level>(42)), "unknown");
}

TEST(LoggerTest, LevelFiltersAndLinesNeverInterleave) {
  ManualClock clock;
  Logger logger(clock);
  auto out = std::make_shared<MemoryWriter>();
  logger.SetOutput(out);
  logger.SetLevel(Level::kInfo);
  logger.Log(Level::kDebug, "hidden");
  {
    // The inner scope matters: destroying the jthreads joins them, so the lines are read after the
    // last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) logger.Log(Level::kInfo, std::string(100, static_cast<char>('a' + t)));
      });
    }
  }
  const auto lines = out->Lines();
  // 4 threads times 200 records; the filtered debug record would make it 801. Mixed-up lines would
  // show in the first or last character below.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.front(), '{');
    ASSERT_EQ(l.back(), '}');
  }
}

class RefusingWriter final : public LogWriter {
 public:
  // Fails each write with a fixed reason that the test then looks for.
  Status Write(std::string_view) override { return Fail("write /var/log/agent.log: no space left on device"); }
};

TEST(LoggerTest, ARecordThatCannotBeWrittenGoesToStandardError) {
  ManualClock clock;
  Logger logger(clock);
  logger.SetOutput(std::make_shared<RefusingWriter>());
  logger.SetLevel(Level::kInfo);
  ::testing::internal::CaptureStderr();
  logger.Log(Level::kError, "runtime failure");
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("Failed to write to log, write /var/log/agent.log: no space left on device\n"), std::string::npos)
      << text;
  // The record itself must also reach standard error, so it is not lost with the failed write.
  EXPECT_NE(text.find(R"("msg":"runtime failure")"), std::string::npos) << text;
}

}  // namespace
}  // namespace quillmark::core
