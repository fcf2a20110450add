/*
 * Runs RotatingFileWriter against real files in a fresh temporary folder, with a manual clock that
 * stands still unless a test advances it, so backup names can be predicted to the millisecond.
 * Writers are built with a path, a size limit in megabytes, a number of backups to keep and the
 * clock. Tests send lines through Write, then inspect the folder itself: which names exist, what
 * they hold and with which permissions.
 */
#include "core/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir/temp_dir.h"

namespace quillmark::core {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMb = 1024 * 1024;

// 2026-06-01T12:52:48.123Z
const TimePoint kStart = TimePoint(std::chrono::seconds(1780318368)) + 123ms;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// failed stat fails the test but still returns 0, since st starts zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The time goes before the last extension, so agent.tar.log keeps agent.tar in front of it. A dot
// in a folder name does not count: /var/log.d/agent has no extension, and the time ends the name.
TEST(RotatingWriterTest, BackupNameKeepsFolderStemAndExtension) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/var/log/agent.log", "/var/log/agent-2026-06-01T12-52-48.123.log"},
      {"agent.log", "agent-2026-06-01T12-52-48.123.log"},
      {"/var/log/agent", "/var/log/agent-2026-06-01T12-52-48.123"},
      {"/var/log/agent.tar.log", "/var/log/agent.tar-2026-06-01T12-52-48.123.log"},
      {"/var/log.d/agent", "/var/log.d/agent-2026-06-01T12-52-48.123"},
  };
  for (const auto& c : cases) EXPECT_EQ(RotatingFileWriter::BackupName(c.path, kStart), c.want) << c.path;
}

TEST(RotatingWriterTest, FirstWriteCreatesFileAndMissingFolders) {
  fakes::TempDir dir;
  ManualClock clock(kStart);
  const std::string path = dir.File("a/b/agent.log");
  RotatingFileWriter writer(path, 1, 3, clock);
  EXPECT_FALSE(std::filesystem::exists(path)) << "opened before the first line";
  ASSERT_TRUE(writer.Write("one\n"));
  ASSERT_TRUE(writer.Write("two\n"));
  EXPECT_EQ(dir.Read("a/b/agent.log"), "one\ntwo\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  // The mask can be read only by setting one, so it is set to 0 and put straight back. With a mask
  // of 022 or 077 the expected folder mode stays 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u & ~mask);
}

// A folder or a link where the file should be is refused on every write and never
// renamed, followed or rotated away.
TEST(RotatingWriterTest, RefusesWhatIsNotARegularFile) {
  fakes::TempDir dir;
  ManualClock clock(kStart);
  const std::string target = dir.Write("target", "keep me\n");
  std::filesystem::create_directory(dir.File("folder.log"));
  std::filesystem::create_symlink(target, dir.File("link.log"));
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"folder", "folder.log", " is a folder"},
      {"link", "link.log", " is not a regular file"},
  };
  for (const auto& c : cases) {
    // A 1 MB limit with a line above what is there makes the first write rotate when it can.
    RotatingFileWriter writer(dir.File(c.file), 1, 3, clock);
    auto st = writer.Write("line\n");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), "log file path " + dir.File(c.file) + c.want) << c.name;
    // Target, folder and link make three entries; moving one aside and creating a fresh log would
    // make four.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 3) << c.name << ": renamed";
  }
  EXPECT_EQ(dir.Read("target"), "keep me\n");
}

// Opening: an existing file is appended to only while its size plus the line
// stays below the maximum; otherwise it is rotated first.
TEST(RotatingWriterTest, ExistingFileIsAppendedOrRotatedOnOpen) {
  // With a 10-byte line, kMb - 11 gives 1048575 bytes in total and is appended to, while kMb - 10
  // gives exactly 1048576 and is rotated.
  struct Case {
    std::string name;
    std::size_t existing;
    std::size_t line;
    bool rotated;
  } cases[] = {
      {"small file", 10, 10, false},
      {"one byte below the limit", kMb - 11, 10, false},
      {"exactly at the limit", kMb - 10, 10, true},
      {"over the limit", kMb - 5, 10, true},
  };
  for (const auto& c : cases) {
    fakes::TempDir dir;
    ManualClock clock(kStart);
    const std::string old(c.existing, 'o');
    // 0640 differs from the 0600 of a file created from nothing, so the mode check below can tell
    // a carried-over mode from the default.
    dir.Write("agent.log", old, 0640);
    RotatingFileWriter writer(dir.File("agent.log"), 1, 3, clock);
    ASSERT_TRUE(writer.Write(std::string(c.line, 'n'))) << c.name;
    if (c.rotated) {
      EXPECT_EQ(dir.Read("agent.log"), std::string(c.line, 'n')) << c.name;
      EXPECT_EQ(dir.Read("agent-2026-06-01T12-52-48.123.log"), old) << c.name;
      EXPECT_EQ(ModeOf(dir.File("agent.log")), 0640u) << c.name << ": permissions of the old file";
    } else {
      EXPECT_EQ(dir.Read("agent.log"), old + std::string(c.line, 'n')) << c.name;
      EXPECT_EQ(Names(dir.Path()).size(), 1u) << c.name;
    }
  }
}

// Later lines: a line that fills the file exactly still fits; one byte more rotates.
TEST(RotatingWriterTest, RotatesWhenTheNextLineWouldPassTheMaximum) {
  fakes::TempDir dir;
  ManualClock clock(kStart);
  RotatingFileWriter writer(dir.File("agent.log"), 1, 3, clock);
  // Two halves of 524288 bytes add up to exactly 1048576. The file is new, so the stricter rule
  // for a file found on opening plays no part.
  const std::string first(kMb / 2, 'a');
  const std::string fill(kMb - first.size(), 'b');
  ASSERT_TRUE(writer.Write(first));
  ASSERT_TRUE(writer.Write(fill));
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"agent.log"});
  clock.Advance(2s);
  ASSERT_TRUE(writer.Write("c"));
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"agent-2026-06-01T12-52-50.123.log", "agent.log"}));
  EXPECT_EQ(dir.Read("agent-2026-06-01T12-52-50.123.log"), first + fill);
  EXPECT_EQ(dir.Read("agent.log"), "c");
}

TEST(RotatingWriterTest, LineLongerThanTheMaximumIsRefusedAndLost) {
  fakes::TempDir dir;
  ManualClock clock(kStart);
  RotatingFileWriter writer(dir.File("agent.log"), 1, 3, clock);
  ASSERT_TRUE(writer.Write("kept\n"));
  auto st = writer.Write(std::string(kMb + 1, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write length 1048577 exceeds maximum file size 1048576");
  // The 5 bytes already kept plus kMb - 5 reach the limit exactly. Had the refused line been
  // counted or partly written, this one would rotate and the size below would differ.
  ASSERT_TRUE(writer.Write(std::string(kMb - 5, 'y'))) << "filling the file exactly is fine";
  EXPECT_EQ(dir.Read("agent.log").size(), kMb);
}

TEST(RotatingWriterTest, KeepsOnlyTheNewestBackupsAndLeavesOtherFilesAlone) {
  fakes::TempDir dir;
  ManualClock clock(kStart);
  // Older than every rotation below, so it goes first; the others do not match the pattern.
  dir.Write("agent-2020-01-01T00-00-00.000.log", "ancient");
  // Each name fails to match in its own way: another stem, a suffix that is no time, another
  // extension, and month 13.
  for (const char* other : {"other.log", "agent-notatime.log", "agent-2020-01-01T00-00-00.000.txt",
                            "agent-2020-13-01T00-00-00.000.log"}) {
    dir.Write(other, "keep");
  }
  RotatingFileWriter writer(dir.File("agent.log"), 1, 2, clock);
  // Two lines of 786432 bytes exceed 1048576, so every write after the first rotates. That gives
  // backups at 49.123, 50.123 and 51.123; with the ancient one there are four, of which the oldest
  // two go.
  const std::string big(kMb * 3 / 4, 'z');
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(writer.Write(big));
    clock.Advance(1s);
  }
  // Three rotations happened (at +1s, +2s, +3s); two backups are kept.
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{
                                   "agent-2020-01-01T00-00-00.000.txt",
                                   "agent-2020-13-01T00-00-00.000.log",
                                   "agent-2026-06-01T12-52-50.123.log",
                                   "agent-2026-06-01T12-52-51.123.log",
                                   "agent-notatime.log",
                                   "agent.log",
                                   "other.log",
                               }));
}

TEST(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  fakes::TempDir dir;
  ManualClock clock(kStart);
  RotatingFileWriter writer(dir.File("agent.log"), 1, 5, clock);
  const std::string big(kMb * 3 / 4, 'z');
  // The clock does not move, so both rotations happen at 48.123. The second backup ends up at
  // 48.124 instead of overwriting the first, and with 5 allowed none is pruned.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.Write(big));
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"agent-2026-06-01T12-52-48.123.log",
                                                          "agent-2026-06-01T12-52-48.124.log", "agent.log"}));
}

TEST(RotatingWriterTest, ConcurrentLinesNeverInterleave) {
  fakes::TempDir dir;
  ManualClock clock(kStart);
  // 12000 lines of 101 bytes make 1212000 bytes, enough to pass 1048576 once. Ten allowed backups
  // are more than needed, so no line is lost to pruning and the total can be checked.
  RotatingFileWriter writer(dir.File("agent.log"), 1, 10, clock);
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  {
    // Each jthread joins in its destructor, so leaving this block guarantees that all lines are
    // written before the files are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        const std::string line = std::string(100, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i) ASSERT_TRUE(writer.Write(line));
      });
    }
  }
  int lines = 0;
  for (const auto& name : Names(dir.Path())) {
    std::string text = dir.Read(name);
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << name << ": cut line";
      // Comparing with 100 copies of the first character checks length and content together, so a
      // shortened line fails as well as a mixed one.
      const std::string line = text.substr(start, end - start);
      ASSERT_EQ(line, std::string(100, line[0])) << name << ": mixed line";
      ++lines;
      start = end + 1;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_GT(Names(dir.Path()).size(), 1u) << "expected at least one rotation";
}

}  // namespace
}  // namespace quillmark::core
