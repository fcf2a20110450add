/*
 * Feeds faults to the logging helpers and checks the records they write. In-process tests capture
 * the log in memory; the fatal path runs in a child process, where an exception escaping a thread
 * must be logged and end the process with status 1.
 */
#include "core/fault_logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace quillmark::core {
namespace {

TEST(FaultLoggerTest, DescribesEveryKindOfFault) {
  struct Case {
    std::string name;
    std::exception_ptr fault;
    std::string want;
  } cases[] = {
      {"standard exception", std::make_exception_ptr(std::runtime_error("index out of range")), "index out of range"},
      {"thrown text", std::make_exception_ptr(std::string("bad state")), "bad state"},
      {"thrown literal", std::make_exception_ptr("literal"), "literal"},
      {"anything else", std::make_exception_ptr(42), "unknown fault"},
  };
  // Text is taken from standard exceptions, strings and literals; a thrown int carries none and
  // falls back to a fixed phrase.
  for (const auto& c : cases) EXPECT_EQ(DescribeFault(c.fault), c.want) << c.name;
}

TEST(FaultLoggerTest, LogsTheFaultThenEveryStackLine) {
  ManualClock clock;
  Logger logger(clock);
  auto memory = std::make_shared<MemoryWriter>();
  logger.SetOutput(memory);
  // Whitespace at both ends of the stack is trimmed, inner blank lines stay, and each tab becomes
  // four spaces. With the message that gives 1 + 4 = 5 records.
  LogPanic("boom", "\n  frame one\n\tframe\ttwo\n\nlast\t \n", logger);
  const auto lines = memory->Lines();
  ASSERT_EQ(lines.size(), 5u) << memory->Text();
  const std::string want[] = {"panic occurred: boom", "frame one", "    frame    two", "", "last"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The closing brace is part of the match, so the text must be the whole message with no field
    // after it.
    EXPECT_NE(lines[i].find("\"level\":\"error\",\"msg\":\"" + want[i] + "\"}"), std::string::npos) << lines[i];
  }
}

TEST(FaultLoggerTest, NoFaultDoesNothing) {
  auto memory = std::make_shared<MemoryWriter>();
  // SetOutput returns the previous writer, kept here so the shared logger can be put back for
  // later tests.
  auto old = DefaultLogger().SetOutput(memory);
  LogPanicAndExit(nullptr);
  DefaultLogger().SetOutput(old);
  EXPECT_EQ(memory->Text(), "");
}

TEST(FaultLoggerTest, StackHasOneFrameALine) {
  const std::string stack = CurrentStack();
  EXPECT_GT(std::count(stack.begin(), stack.end(), '\n'), 2) << stack;
}

class StderrWriter final : public LogWriter {
 public:
  // Sends log lines to standard error, because the death test matches its pattern against what the
  // child writes there.
  Status Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return {};
  }
};

void ThrowFromWorker() {
  DefaultLogger().SetOutput(std::make_shared<StderrWriter>());
  // Has to be installed before the thread starts, since the exception leaves the thread function
  // with no handler around it.
  InstallFaultLogger();
  std::thread([] { throw std::runtime_error("worker gave up"); }).join();
}

TEST(FaultLoggerDeathTest, FaultEscapingAThreadIsLoggedAndEndsWithStatusOne) {
  // This style starts the test binary afresh for the child instead of going on from a fork, which
  // matters once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The raw literal spans lines, so its line breaks are part of the pattern: the message record,
  // then at least one more error record for the stack.
  EXPECT_EXIT(ThrowFromWorker(), ::testing::ExitedWithCode(1),
              R"("level":"error","msg":"panic occurred: worker gave up"\}
(.*"level":"error".*
)+)");
}

}  // namespace
}  // namespace quillmark::core
