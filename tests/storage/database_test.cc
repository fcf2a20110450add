/*
 * Exercises the database layer from the parameter string up to pooled connections. Parsing is
 * checked alone first, then through Database::Open, where the parsed options have to reach the
 * connections handed out as leases. The later tests cover what a lease gives back when it ends,
 * how cached statements behave when nested, and how the write-ahead log is kept short. Most of
 * them work on a file in a temporary folder; those that need just one connection use a memory
 * database.
 */
#include "storage/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "fakes/eventually/eventually.h"
#include "test_store.h"

namespace quillmark::storage {
namespace {

using testing::QueryInt;

TEST(ParseParamsTest, AcceptedOptions) {
  struct Case {
    const char* name;
    const char* params;
    std::string file;
    std::chrono::milliseconds busy;
    std::optional<std::string> journal;
    std::optional<std::string> sync;
    std::optional<bool> fk;
    std::optional<std::string> cache;
    std::optional<std::string> mode;
    std::vector<std::string> ignored;
  };
  using std::nullopt;
  using ms = std::chrono::milliseconds;
  // The expected values show the normal form: journal and synchronous words in upper case, cache
  // and mode in lower case, and the number 3 turned into EXTRA. Values are percent-decoded, so
  // %57AL becomes WAL. The empty piece in "&&" is dropped, while "x" without a value is still
  // reported as ignored. With a "file:" name, options that the parser doesn't know stay in the
  // name for SQLite to read, and only _fk is taken out.
  const Case cases[] = {
      {"file only", "/var/lib/q/db.sqlite", "/var/lib/q/db.sqlite", ms(5000), nullopt, nullopt, nullopt, nullopt,
       nullopt, {}},
      {"long names", "db?_busy_timeout=250&_journal_mode=wal&_synchronous=normal&_foreign_keys=true", "db", ms(250),
       "WAL", "NORMAL", true, nullopt, nullopt, {}},
      {"short names", "db?_timeout=0&_journal=Delete&_sync=3&_fk=off", "db", ms(0), "DELETE", "EXTRA", false,
       nullopt, nullopt, {}},
      {"cache and mode", "db?cache=shared&mode=RO", "db", ms(5000), nullopt, nullopt, nullopt, "shared", "ro", {}},
      {"first of repeated keys wins", "db?_timeout=1&_timeout=2", "db", ms(1), nullopt, nullopt, nullopt, nullopt,
       nullopt, {}},
      {"url-encoded value", "db?_journal_mode=%57AL", "db", ms(5000), "WAL", nullopt, nullopt, nullopt, nullopt, {}},
      {"unknown options are ignored by name", "db?_loc=auto&_auth_pass=secret&&x", "db", ms(5000), nullopt, nullopt,
       nullopt, nullopt, nullopt, {"_loc", "_auth_pass", "x"}},
      {"URI keeps SQLite's own options", "file:db?vfs=unix-none&_fk=1&immutable=1", "file:db?vfs=unix-none&immutable=1",
       ms(5000), nullopt, nullopt, true, nullopt, nullopt, {}},
  };
  for (const auto& c : cases) {
    auto o = ParseParams(c.params);
    // The error text is built only when the assertion fails, so reading error() here is no problem
    // for a good result.
    ASSERT_TRUE(o) << c.name << ": " << o.error().Text();
    EXPECT_EQ(o->file, c.file) << c.name;
    EXPECT_EQ(o->busy_timeout, c.busy) << c.name;
    EXPECT_EQ(o->journal_mode, c.journal) << c.name;
    EXPECT_EQ(o->synchronous, c.sync) << c.name;
    EXPECT_EQ(o->foreign_keys, c.fk) << c.name;
    EXPECT_EQ(o->cache, c.cache) << c.name;
    EXPECT_EQ(o->mode, c.mode) << c.name;
    EXPECT_EQ(o->ignored, c.ignored) << c.name;
  }
}

TEST(ParseParamsTest, RefusedValues) {
  struct Case {
    const char* params;
    const char* text;
  };
  // The message names the key as it was written, _timeout or _busy_timeout, although both set the
  // same option. A string with options but no file is refused like an empty one. Escapes must have
  // two hex digits: "%zz" and the cut-off "%2" both fail, before the value is looked at.
  const Case cases[] = {
      {"", "db.params names no database file"},
      {"?_timeout=1", "db.params names no database file"},
      {"db?_busy_timeout=soon", "invalid _busy_timeout value \"soon\""},
      {"db?_timeout=-1", "invalid _timeout value \"-1\""},
      {"db?_journal_mode=fast", "invalid _journal_mode value \"fast\""},
      {"db?_sync=4", "invalid _sync value \"4\""},
      {"db?_fk=maybe", "invalid _fk value \"maybe\""},
      {"db?cache=big", "invalid cache value \"big\""},
      {"db?mode=rwx", "invalid mode value \"rwx\""},
      {"db?_timeout=%zz", "invalid db.params: invalid URL escape \"%zz\""},
      {"db?_timeout=%2", "invalid db.params: invalid URL escape \"%2\""},
  };
  for (const auto& c : cases) {
    auto o = ParseParams(c.params);
    ASSERT_FALSE(o) << c.params;
    EXPECT_EQ(o.error().Text(), c.text) << c.params;
  }
}

TEST(DatabaseTest, OpenFailures) {
  testing::TempDir dir;
  {
    // SQLite reads the file header on first access and not when it opens the file, so Open has to
    // touch the content to report this. The temporary stream is closed at the end of the
    // statement, which puts the bytes in the file before the cases run.
    std::ofstream(dir.File("not-a-db")) << std::string(4096, 'x');
  }
  struct Case {
    const char* name;
    std::string dialect;
    std::string params;
    std::string text;
  };
  // Parameter and dialect errors come from the layer itself, the other texts from SQLite. The
  // read-only case reuses the name "db", which works because none of the cases creates that file.
  const Case cases[] = {
      {"unknown dialect", "postgres", dir.File("db"), "unknown database dialect \"postgres\" (supported: \"sqlite3\")"},
      {"not a database", "sqlite3", dir.File("not-a-db"), "file is not a database"},
      {"missing folder", "sqlite3", dir.File("missing/db"), "unable to open database file"},
      {"read-only mode of a missing file", "sqlite3", dir.File("db") + "?mode=ro", "unable to open database file"},
      {"bad parameter", "sqlite3", dir.File("db") + "?_fk=2", "invalid _fk value \"2\""},
  };
  for (const auto& c : cases) {
    auto db = Database::Open(c.dialect, c.params);
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().Text(), c.text) << c.name;
  }
}

TEST(DatabaseTest, ReadOnlyFolderFailsToCreateTheFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  testing::TempDir dir;
  // Read and execute without write: the folder can still be searched, so the failure comes from
  // creating the file.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto db = Database::Open("sqlite3", dir.File("db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "unable to open database file");
}

TEST(DatabaseTest, OptionsReachEveryConnection) {
  testing::TempDir dir;
  auto db = testing::OpenOrDie(dir.File("db") + "?_journal_mode=WAL&_sync=NORMAL&_fk=1&_timeout=1234");
  ASSERT_NE(db, nullptr);
  // Two leases at once force a second connection.
  auto first = db->Acquire();
  ASSERT_TRUE(first);
  auto second = db->Acquire();
  ASSERT_TRUE(second);
  // Both leases are still held inside the loop, so it looks at two distinct connections and not at
  // one handed out twice.
  for (Database::Lease* lease : {&*first, &*second}) {
    auto st = (*lease)->Prepare("SELECT (SELECT journal_mode FROM pragma_journal_mode) = 'wal', "
                                 "(SELECT synchronous FROM pragma_synchronous), "
                                 "(SELECT foreign_keys FROM pragma_foreign_keys), "
                                 "(SELECT timeout FROM pragma_busy_timeout)");
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(st->Step().value_or(false));
    EXPECT_EQ(st->Int(0), 1);
    EXPECT_EQ(st->Int(1), 1);
    EXPECT_EQ(st->Int(2), 1);
    EXPECT_EQ(st->Int(3), 1234);
  }
}

// The write-ahead log is copied back into the database by the checkpointer,
// not left to grow (nor checkpointed inside a writer's commit).
TEST(DatabaseTest, LongWriteAheadLogGetsCheckpointed) {
  testing::TempDir dir;
  auto db = testing::OpenOrDie(dir.File("db") + "?_journal_mode=WAL&_sync=NORMAL");
  ASSERT_NE(db, nullptr);
  testing::ExecOrFail(*db, "CREATE TABLE t (x BLOB)");
  const auto before = std::filesystem::file_size(dir.File("db"));
  // At SQLite's default page size of 4096 bytes this is 200 pages more than kCheckpointPages, so a
  // single insert is enough to cross it.
  constexpr std::uintmax_t kBytes = 4096u * (Database::kCheckpointPages + 200);
  testing::ExecOrFail(*db, "INSERT INTO t VALUES (zeroblob(" + std::to_string(kBytes) + "))");
  // The commit alone leaves the pages in the log. The main file grows only when a checkpoint
  // copies them over, which happens at its own time, hence the polling.
  EXPECT_TRUE(fakes::Eventually([&] { return std::filesystem::file_size(dir.File("db")) >= before + kBytes; }));
}

// Writers that follow each other without a pause keep a passive checkpoint
// behind by the frames they append meanwhile, so the log would never start over.
TEST(DatabaseTest, WriteAheadLogStaysBoundedUnderNonStopWrites) {
  testing::TempDir dir;
  {
    // Small pages: the bound, counted in pages, is crossed many times by a few MB.
    auto setup = testing::OpenOrDie(dir.File("db"));
    ASSERT_NE(setup, nullptr);
    // The page size has to be set before the first table is written and can't change once the file
    // is in WAL mode. That is why a separate connection without the journal option does it and is
    // closed before the real one opens.
    testing::ExecOrFail(*setup, "PRAGMA page_size = 1024; CREATE TABLE t (x BLOB)");
  }
  auto db = testing::OpenOrDie(dir.File("db") + "?_journal_mode=WAL&_sync=NORMAL");
  ASSERT_NE(db, nullptr);
  constexpr std::uintmax_t kFrame = 1024 + 24;  // a page and its frame header
  std::uintmax_t largest = 0;
  // A blob of 16000 bytes fills about 16 pages of 1024 bytes, so this many inserts write roughly
  // 20 times kWalLimitPages.
  for (int i = 0; i < 20 * Database::kWalLimitPages / 16; ++i) {
    ASSERT_TRUE(db->Write("INSERT INTO t VALUES (randomblob(16000))", [](Statement&) {}));
    std::error_code ec;
    // Taken after each commit, as the log may be started over between two inserts and its final
    // size would say little.
    largest = std::max(largest, std::filesystem::file_size(dir.File("db") + "-wal", ec));
  }
  // Past the limit by at most one transaction.
  EXPECT_LT(largest, kFrame * (Database::kWalLimitPages + 64));
}

TEST(DatabaseTest, DefaultBusyTimeoutIsFiveSeconds) {
  testing::TempDir dir;
  auto db = testing::OpenOrDie(dir.File("db"));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(QueryInt(*db, "SELECT timeout FROM pragma_busy_timeout"), 5000);
}

TEST(DatabaseTest, PrivateMemoryDatabaseKeepsOneConnection) {
  auto db = testing::OpenOrDie(":memory:");
  ASSERT_NE(db, nullptr);
  testing::ExecOrFail(*db, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7)");
  // A second connection would see an empty database of its own.
  std::jthread other([&] { EXPECT_EQ(QueryInt(*db, "SELECT x FROM t"), 7); });
  other.join();
  EXPECT_EQ(QueryInt(*db, "SELECT x FROM t"), 7);
}

TEST(DatabaseTest, LeaseRollsBackAnOpenTransaction) {
  testing::TempDir dir;
  // With the short timeout, a write lock left behind makes the last insert fail within 10 ms
  // instead of five seconds.
  auto db = testing::OpenOrDie(dir.File("db") + "?_timeout=10");
  ASSERT_NE(db, nullptr);
  testing::ExecOrFail(*db, "CREATE TABLE t (x INTEGER)");
  {
    auto lease = db->Acquire();
    ASSERT_TRUE(lease);
    // The transaction is neither committed nor rolled back by hand; the end of the lease's scope
    // has to undo it before the connection is used again.
    ASSERT_TRUE((*lease)->Begin());
    ASSERT_TRUE((*lease)->Exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM t"), 0);
  // The write lock was given back too.
  testing::ExecOrFail(*db, "INSERT INTO t VALUES (2)");
}

TEST(DatabaseTest, NestedUseOfOneStatementGetsItsOwnCopy) {
  auto db = testing::OpenOrDie(":memory:");
  ASSERT_NE(db, nullptr);
  testing::ExecOrFail(*db, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)");
  auto lease = db->Acquire();
  ASSERT_TRUE(lease);
  // Stays in the middle of its rows while the same text is prepared again. If both shared one
  // cached statement, the second Prepare or Step would move this one: the inner must start at 1
  // and the outer go on to 2.
  auto outer = (*lease)->Prepare("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->Step().value_or(false));
  auto inner = (*lease)->Prepare("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(inner);
  ASSERT_TRUE(inner->Step().value_or(false));
  EXPECT_EQ(inner->Int(0), 1);
  ASSERT_TRUE(outer->Step().value_or(false));
  EXPECT_EQ(outer->Int(0), 2);
}

TEST(DatabaseTest, UnknownNamedParameterFailsAtStep) {
  auto db = testing::OpenOrDie(":memory:");
  ASSERT_NE(db, nullptr);
  auto lease = db->Acquire();
  ASSERT_TRUE(lease);
  auto st = (*lease)->Prepare("SELECT :a");
  ASSERT_TRUE(st);
  // Bind reports nothing itself. The failure is kept and comes out of the next Step, so callers
  // can bind several values and check once.
  st->Bind(":b", std::int64_t{1});
  auto row = st->Step();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().Text(), "column index out of range");
}

TEST(ScanTimestampTest, OnlyIntegersAreAccepted) {
  struct Case {
    const char* name;
    ColumnKind kind;
    bool ok;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"integer", ColumnKind::kInteger, true, 42},
      {"null leaves the target", ColumnKind::kNull, true, 7},
      {"text", ColumnKind::kText, false, 7},
      {"real", ColumnKind::kReal, false, 7},
      {"blob", ColumnKind::kBlob, false, 7},
  };
  for (const auto& c : cases) {
    // Both targets start at 7, so a value that was left alone can be told from the scanned 42.
    std::int64_t plain = 7;
    std::optional<std::int64_t> optional = 7;
    auto st = ScanTimestamp(c.kind, 42, plain);
    auto st_optional = ScanTimestamp(c.kind, 42, optional);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    EXPECT_EQ(st_optional.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(st.error().Text(), "timestamp should be int64") << c.name;
      EXPECT_EQ(st_optional.error().Text(), "timestamp should be int64") << c.name;
    }
    EXPECT_EQ(plain, c.expected) << c.name;
    EXPECT_EQ(optional, c.expected) << c.name;
  }
  // A NULL column leaves an empty optional empty, which is how a missing deletion or
  // acknowledgement time is read.
  std::optional<std::int64_t> absent;
  ASSERT_TRUE(ScanTimestamp(ColumnKind::kNull, 0, absent));
  EXPECT_FALSE(absent);
}

}  // namespace
}  // namespace quillmark::storage
