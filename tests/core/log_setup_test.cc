/*
 * Runs logging setup against a private logger and looks at three things afterwards: the returned
 * status, the logger's level and the type of its writer. The logger starts at trace level with an
 * in-memory writer, so a refused setup can be told from one that took effect. File settings are
 * checked before anything is changed, but the level is parsed after the output switch, and
 * separate tests pin down both cases. The last test reads back a real log file.
 */
#include "core/log_setup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/rotating_writer.h"
#include "fakes/temp_dir/temp_dir.h"

namespace quillmark::core {
namespace {

// A logger of its own per case, so the process-wide one stays untouched.
struct Outcome {
  Status status;
  Level level;
  std::shared_ptr<LogWriter> output;
};

Outcome Apply(std::string_view level, const std::optional<LogFileConfig>& file) {
  // Static because the returned writer outlives this call, and the clock handed to Setup should
  // not end before it.
  static ManualClock clock;
  Logger logger(clock);
  auto memory = std::make_shared<MemoryWriter>();
  logger.SetOutput(memory);
  logger.SetLevel(Level::kTrace);
  Status st = core::Setup(level, file, logger, clock);
  const Level after = logger.GetLevel();
  // SetOutput hands back the writer it replaces, which is how the test learns what Setup
  // installed. The level was read before this, while the logger was as Setup left it.
  return {st, after, logger.SetOutput(nullptr)};
}

TEST(LogSetupTest, LevelNamesAndDestinations) {
  fakes::TempDir dir;
  const LogFileConfig file{dir.File("logs"), "agent.log", 10, 3};
  struct Case {
    std::string name;
    std::string level;
    std::optional<LogFileConfig> file;
    Level want_level;
    bool to_file;
  } cases[] = {
      {"debug to standard output", "debug", std::nullopt, Level::kDebug, false},
      {"upper-case WARN", "WARN", std::nullopt, Level::kWarning, false},
      {"capitalised Warning", "Warning", std::nullopt, Level::kWarning, false},
      {"short warn", "warn", std::nullopt, Level::kWarning, false},
      {"trace to a file", "trace", file, Level::kTrace, true},
      {"panic", "PANIC", std::nullopt, Level::kPanic, false},
  };
  // Level names are matched without regard to case, and "warn" and "warning" mean the same level.
  // With no file configured the writer must be the standard output one.
  for (const auto& c : cases) {
    auto out = Apply(c.level, c.file);
    ASSERT_TRUE(out.status) << c.name << ": " << out.status.error().Text();
    EXPECT_EQ(out.level, c.want_level) << c.name;
    if (c.to_file) {
      EXPECT_NE(dynamic_cast<RotatingFileWriter*>(out.output.get()), nullptr) << c.name;
    } else {
      EXPECT_NE(dynamic_cast<StdoutWriter*>(out.output.get()), nullptr) << c.name;
    }
  }
}

TEST(LogSetupTest, RefusalsKeepTheLoggerAsItWas) {
  fakes::TempDir dir;
  // A regular file where a parent folder is needed, so that creating "logs" beneath it must fail.
  const std::string blocker = dir.Write("blocker", "a file, not a folder");
  std::filesystem::create_directory(dir.File("sub"));
  struct Case {
    std::string name;
    // After folder and file name come the maximum size and then the maximum count: 10, 0 is
    // refused for its count and 0, 3 for its size.
    LogFileConfig file;
    std::string want;
  } cases[] = {
      {"empty folder", {"", "agent.log", 10, 3},
       "failed to setup logging: failed to prepare config file: empty log dir path in config"},
      {"folder cannot be made", {blocker + "/logs", "agent.log", 10, 3},
       "failed to setup logging: failed to prepare config file: mkdir " + blocker + ": not a directory"},
      {"count 0", {dir.Path(), "agent.log", 10, 0}, "failed to setup logging: invalid max count in log config: 0"},
      {"both 0: the count is named", {dir.Path(), "agent.log", 0, 0},
       "failed to setup logging: invalid max count in log config: 0"},
      {"negative count", {dir.Path(), "agent.log", 10, -2},
       "failed to setup logging: invalid max count in log config: -2"},
      {"size 0", {dir.Path(), "agent.log", 0, 3}, "failed to setup logging: invalid max size in log config: 0"},
      {"empty file name", {dir.Path(), "", 10, 3},
       "failed to setup logging: failed to prepare config file: empty log file name in config"},
      {"file name is a folder", {dir.Path(), "sub", 10, 3},
       "failed to setup logging: failed to prepare config file: log file path " + dir.File("sub") + " is a folder"},
      {"negative size", {dir.Path(), "agent.log", -1, 3}, "failed to setup logging: invalid max size in log config: -1"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto out = Apply("info", c.file);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.status) << c.name;
    EXPECT_EQ(out.status.error().Text(), c.want) << c.name;
    // Compares the whole captured text, so the reason must appear on standard error exactly once,
    // followed by a newline and nothing else.
    EXPECT_EQ(stderr_text, c.want + "\n") << c.name;
    // Level and writer must both be the ones Apply set before Setup, which shows that the file
    // settings were refused before the logger was touched.
    EXPECT_EQ(out.level, Level::kTrace) << c.name;
    EXPECT_NE(dynamic_cast<MemoryWriter*>(out.output.get()), nullptr) << c.name << ": output switched";
  }
}

// A failed Setup does not always leave the logger as it was: with a bad level the folder already
// exists and records already go to the file, while the level keeps its old value. Callers must not
// count on a rollback.
TEST(LogSetupTest, BadLevelFailsAfterTheOutputWasSwitched) {
  fakes::TempDir dir;
  for (const std::string level : {"", "loud"}) {
    auto out = Apply(level, LogFileConfig{dir.File("made/here"), "agent.log", 10, 3});
    ASSERT_FALSE(out.status) << level;
    EXPECT_EQ(out.status.error().Text(), "failed to setup logging: not a valid log level: \"" + level + "\"");
    EXPECT_EQ(out.level, Level::kTrace) << level;
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("made/here"))) << level;
    EXPECT_NE(dynamic_cast<RotatingFileWriter*>(out.output.get()), nullptr) << level;
  }
}

TEST(LogSetupTest, RecordsReachTheConfiguredFile) {
  fakes::TempDir dir;
  ManualClock clock;
  Logger logger(clock);
  ASSERT_TRUE(core::Setup("debug", LogFileConfig{dir.File("logs"), "agent.log", 10, 3}, logger, clock));
  logger.Log(Level::kDebug, "hello", {{"n", 1}});
  logger.Log(Level::kTrace, "hidden");
  // Read while the logger is still alive, so the record has to be in the file once Log returns and
  // not just when the writer is destroyed.
  const std::string text = dir.Read("logs/agent.log");
  // Matching through the brace and newline shows that the field comes last and the line is
  // complete.
  EXPECT_NE(text.find("\"msg\":\"hello\",\"n\":1}\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

}  // namespace
}  // namespace quillmark::core
