/*
 * Forks a child that keeps saving and tombstoning organisations, kills it without warning, and
 * checks what the database file holds afterwards. The two processes share the file and a pipe: the
 * child sends one byte per finished round, and the parent waits for eight of them before it kills.
 * The parent then reopens the store and looks for half-done deletions. The whole run is done once
 * with a write-ahead log and once with a rollback journal, as the two recover in different ways.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/object_repository.h"
#include "test_store.h"

namespace quillmark::storage {
namespace {

using object::ObjectType;

// With the organisation's own row this makes 21 objects per round, the number behind the final
// count of tombstones.
constexpr int kChildren = 20;

// Saves organisations with content and tombstones each one, reporting every finished round.
[[noreturn]] void WriteUntilKilled(const std::string& params, int report_fd) {
  // The child opens the file itself, since an SQLite connection must not be carried across a fork.
  auto db = Database::Open("sqlite3", params);
  // _exit skips the exit handlers and buffered output copied from the parent by fork; each kind of
  // failure has its own code.
  if (!db) _exit(2);
  auto repo = NewObjectRepository(*db, core::SystemClock());
  const std::string data(512, 'x');
  for (int round = 0;; ++round) {
    const std::string org = "org-" + std::to_string(round);
    if (!repo->Save({org, ObjectType::kOrg, std::nullopt, data, 1, false})) _exit(3);
    for (int i = 0; i < kChildren; ++i) {
      if (!repo->Save({org + "-vm-" + std::to_string(i), ObjectType::kVm, org, data, 1, false})) _exit(3);
    }
    if (!repo->DeleteWithOrgByOrgID(org)) _exit(3);
    // Sent only after the deletion has returned, so a byte read by the parent stands for a
    // committed round.
    if (write(report_fd, "r", 1) != 1) _exit(4);
  }
}

TEST(CrashTest, KilledWriterLeavesAConsistentDatabase) {
  for (const char* journal : {"WAL", "DELETE"}) {
    testing::TempDir dir;
    const std::string params = dir.File("store.db") + "?_journal_mode=" + journal;
    ASSERT_NE(testing::MigratedDatabase(params), nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      WriteUntilKilled(params, fds[1]);
    }
    // As long as the parent held a write end of its own, read would block instead of returning 0
    // when the child ends early.
    close(fds[1]);
    char buf[8];
    // One read may return several bytes, so bytes are counted and not reads.
    for (int rounds = 0; rounds < 8;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << journal << ": writer ended early";
      rounds += static_cast<int>(n);
    }
    // SIGKILL can't be caught, so the child stops wherever it is in a later round, with no
    // cleanup.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(fds[0]);
    // Tells the kill apart from a child that left through _exit by itself.
    ASSERT_TRUE(WIFSIGNALED(status)) << journal;

    auto db = testing::OpenOrDie(params);
    ASSERT_NE(db, nullptr) << journal;
    auto lease = db->Acquire();
    ASSERT_TRUE(lease);
    {
      auto check = (*lease)->Prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check);
      ASSERT_TRUE(check->Step().value_or(false));
      EXPECT_EQ(check->Text(0), "ok") << journal;
    }
    // A tombstoned organisation has all of its content tombstoned with it, at the same time.
    EXPECT_EQ(testing::QueryInt(*db, "SELECT count(*) FROM objects o JOIN objects c ON c.org_id = o.id "
                                     "WHERE o.deleted_at IS NOT NULL AND (c.deleted_at IS NOT o.deleted_at)"),
              0)
        << journal;
    EXPECT_EQ(testing::QueryInt(*db, "SELECT count(*) FROM objects o JOIN sync_states s ON s.object_id = o.id "
                                     "WHERE o.deleted_at IS NOT NULL AND s.updated_at != o.deleted_at"),
              0)
        << journal;
    // Eight reported rounds of 21 objects give 168 tombstones; the writer may have finished more
    // before the kill.
    EXPECT_GE(testing::QueryInt(*db, "SELECT count(*) FROM objects WHERE deleted_at IS NOT NULL"), 8 * (kChildren + 1));

    auto repo = NewObjectRepository(db, core::SystemClock());
    auto pending = repo->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, 10);
    EXPECT_TRUE(pending) << journal;
  }
}

}  // namespace
}  // namespace quillmark::storage
