/*
 * Follows schema migrations from file names and file text to the applied database. Names are
 * ordered by their numeric prefix, each file is split into its up and down sections, and Migrate
 * runs the up sections that aren't yet recorded in schema_migrations. The tests use either the
 * shipped folder or small files written for the case, then reopen the database to see which files
 * count as applied and what they left. A failing file must leave neither tables nor a record.
 */
#include "storage/migrations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_store.h"

namespace quillmark::storage {
namespace {

using testing::QueryInt;

// Reads the record of applied files straight from the table. The order is that of the text, so
// "10_" would come before "2_"; the callers here use single-digit prefixes only.
std::vector<std::string> Applied(Database& db) {
  auto lease = db.Acquire();
  EXPECT_TRUE(lease);
  auto st = (*lease)->Prepare("SELECT id FROM schema_migrations ORDER BY id");
  EXPECT_TRUE(st);
  std::vector<std::string> names;
  while (st->Step().value_or(false)) names.emplace_back(st->Text(0));
  return names;
}

// Equal numbers fall back to comparing the text, which puts "02_x.sql" before "2_b.sql". The
// prefix with 21 digits doesn't fit in 64 bits and must still sort as the largest number. Names
// without a number come after all numbered ones, in text order.
TEST(MigrationNameTest, NumericPrefixOrdersNumerically) {
  std::vector<std::string> names = {"10_c.sql", "2_b.sql", "1_a.sql", "b.sql", "a.sql", "02_x.sql",
                                    "100000000000000000000_big.sql"};
  std::sort(names.begin(), names.end(), MigrationNameLess);
  EXPECT_EQ(names, (std::vector<std::string>{"1_a.sql", "02_x.sql", "2_b.sql", "10_c.sql",
                                             "100000000000000000000_big.sql", "a.sql", "b.sql"}));
}

TEST(ParseMigrationTest, Sections) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string up;
    std::string down;
  };
  // Text before the first marker is dropped, and a section runs up to the next marker or the end
  // of the file, so the two may come in either order. Blanks and a carriage return around a marker
  // are accepted, but it must have the line to itself. A missing Down section gives an empty
  // string, a missing Up section an error.
  const Case cases[] = {
      {"both", "-- header\n-- +migrate Up\nCREATE TABLE a (x);\n-- +migrate Down\nDROP TABLE a;\n", true,
       "CREATE TABLE a (x);\n", "DROP TABLE a;\n"},
      {"down first, blanks around markers", "  -- +migrate Down\nDROP TABLE a;\n\t-- +migrate Up \r\nSELECT 1;", true,
       "SELECT 1;", "DROP TABLE a;\n"},
      {"up only", "-- +migrate Up\nSELECT 1;\n", true, "SELECT 1;\n", ""},
      {"no up marker", "CREATE TABLE a (x);\n", false, "", ""},
      {"marker inside a line is no marker", "SELECT 1; -- +migrate Up\n", false, "", ""},
  };
  for (const auto& c : cases) {
    auto m = ParseMigration("f.sql", c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(m.error().Text(), "f.sql: no \"-- +migrate Up\" section") << c.name;
      // A refused file has no sections to compare, and reading the result would be invalid.
      continue;
    }
    EXPECT_EQ(m->up, c.up) << c.name;
    EXPECT_EQ(m->down, c.down) << c.name;
  }
}

// Gives each test its own database file and its own, at first empty, migration folder. Run opens
// the database anew each time, so what a second run knows about the first comes from the file
// alone.
class MigrateTest : public ::testing::Test {
 protected:
  // The 20 ms timeout keeps the test with a locked database short.
  std::string Params() const { return dir_.File("store.db") + "?_timeout=20"; }
  core::Status Run(const std::string& folder) { return Migrate("sqlite3", Params(), folder, clock_); }
  core::ManualClock clock_;

  testing::TempDir dir_;
  testing::TempDir folder_;
};

TEST_F(MigrateTest, SecondRunAppliesNothing) {
  testing::LogCapture log;
  ASSERT_TRUE(Run(testing::kMigrationFolder));
  ASSERT_TRUE(Run(testing::kMigrationFolder));
  const std::string text = log.Text();
  // The count covers the files applied by that run, not those on record: 3 for the fresh database,
  // then 0.
  EXPECT_NE(text.find(R"("msg":"Migrations completed","count":3)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("msg":"Migrations completed","count":0)"), std::string::npos) << text;
  auto db = testing::OpenOrDie(Params());
  EXPECT_EQ(Applied(*db), (std::vector<std::string>{"1_create_tables.sql", "2_pending_pushes.sql", "3_push_order.sql"}));
}

TEST_F(MigrateTest, ShippedSchemaMatchesTheTables) {
  ASSERT_TRUE(Run(testing::kMigrationFolder));
  auto db = testing::OpenOrDie(Params());
  auto lease = db->Acquire();
  ASSERT_TRUE(lease);
  auto st = (*lease)->Prepare(
      "SELECT m.name, p.name, p.type, p.\"notnull\", p.pk FROM sqlite_schema m, pragma_table_info(m.name) p "
      "WHERE m.type = 'table' AND m.name IN ('objects', 'sync_states', 'discovery_states') ORDER BY m.name, p.cid");
  ASSERT_TRUE(st);
  std::vector<std::string> columns;
  while (st->Step().value_or(false)) {
    // Builds one line per column, for example "objects.id TEXT not null pk".
    columns.push_back(std::string(st->Text(0)) + "." + std::string(st->Text(1)) + " " + std::string(st->Text(2)) +
                      (st->Int(3) ? " not null" : "") + (st->Int(4) ? " pk" : ""));
  }
  EXPECT_EQ(columns, (std::vector<std::string>{
                         "discovery_states.id INTEGER not null pk",
                         "discovery_states.address TEXT not null",
                         "discovery_states.state INTEGER not null",
                         "discovery_states.location_id TEXT not null",
                         "objects.id TEXT not null pk",
                         "objects.version INTEGER not null",
                         "objects.type INTEGER not null",
                         "objects.org_id TEXT",
                         "objects.created_at INTEGER not null",
                         "objects.updated_at INTEGER not null",
                         "objects.deleted_at INTEGER",
                         "objects.data TEXT not null",
                         "objects.raw_data BLOB",
                         "sync_states.object_id TEXT not null",
                         "sync_states.updated_at INTEGER not null",
                         "sync_states.synced_at INTEGER",
                         "sync_states.created_at INTEGER not null",
                         "sync_states.object_updated_at INTEGER not null",
                         "sync_states.data_hash INTEGER",
                     }));
  // The conflict target of the change-mark upsert.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM pragma_index_list('sync_states') l, pragma_index_info(l.name) i "
                          "WHERE l.\"unique\" = 1 AND i.name = 'object_id'"),
            1);
}

TEST_F(MigrateTest, FilesApplyInOrderAndOnlyOnce) {
  // Written out of order, and by plain text "10_" sorts before "2_". The table is created by file
  // 1, so an insert that ran ahead of it would fail.
  folder_.Write("10_third.sql", "-- +migrate Up\nINSERT INTO log VALUES ('10');\n");
  folder_.Write("2_second.sql", "-- +migrate Up\nINSERT INTO log VALUES ('2');\n");
  folder_.Write("1_first.sql", "-- +migrate Up\nCREATE TABLE log (v TEXT);\n-- +migrate Down\nDROP TABLE log;\n");
  folder_.Write("notes.txt", "not a migration");
  ASSERT_TRUE(Run(folder_.Path()));
  // Added after the first run: only this file is new, and the earlier ones must not run again.
  folder_.Write("11_fourth.sql", "-- +migrate Up\nINSERT INTO log VALUES ('11');\n");
  ASSERT_TRUE(Run(folder_.Path()));
  auto db = testing::OpenOrDie(Params());
  auto lease = db->Acquire();
  auto st = (*lease)->Prepare("SELECT group_concat(v, ' ') FROM log");
  ASSERT_TRUE(st->Step().value_or(false));
  // File 1 only creates the table and so adds no value. A repeated insert would show as a second
  // "2" or "10".
  EXPECT_EQ(st->Text(0), "2 10 11");
}

TEST_F(MigrateTest, FailedFileIsRolledBackAndEarlierFilesStay) {
  folder_.Write("1_good.sql", "-- +migrate Up\nCREATE TABLE good (x);\n");
  // The first statement is valid and the second isn't, so the table "half" would stay behind if
  // the file weren't one transaction.
  folder_.Write("2_bad.sql", "-- +migrate Up\nCREATE TABLE half (x);\nCREAT TABLE oops (x);\n");
  folder_.Write("3_later.sql", "-- +migrate Up\nCREATE TABLE later (x);\n");
  auto st = Run(folder_.Path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "migration failed: 2_bad.sql: near \"CREAT\": syntax error");

  auto db = testing::OpenOrDie(Params());
  EXPECT_EQ(Applied(*db), std::vector<std::string>{"1_good.sql"});
  // Only "good" is there: "half" was rolled back and "later" was not reached, as the run stops at
  // the first failure.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM sqlite_schema WHERE name IN ('good', 'half', 'later')"), 1);

  // Fixed, the rest applies.
  folder_.Write("2_bad.sql", "-- +migrate Up\nCREATE TABLE half (x);\n");
  // The failed file left no record, so it is tried again under the same name, and the file after
  // it follows.
  ASSERT_TRUE(Run(folder_.Path()));
  EXPECT_EQ(Applied(*db), (std::vector<std::string>{"1_good.sql", "2_bad.sql", "3_later.sql"}));
}

TEST_F(MigrateTest, Failures) {
  folder_.Write("1_no_marker.sql", "CREATE TABLE a (x);\n");
  struct Case {
    const char* name;
    std::string dialect;
    std::string params;
    std::string folder;
    std::string text;
  };
  // Trouble with the folder or a file gets the prefix "migration failed: ". An unknown dialect or
  // a database that can't be opened is reported without it, since the migration hadn't begun.
  const Case cases[] = {
      {"missing folder", "sqlite3", Params(), dir_.File("nowhere"),
       "migration failed: cannot read migration folder \"" + dir_.File("nowhere") + "\": no such file or directory"},
      {"file without marker", "sqlite3", Params(), folder_.Path(),
       "migration failed: 1_no_marker.sql: no \"-- +migrate Up\" section"},
      {"unknown dialect", "mysql", Params(), testing::kMigrationFolder,
       "unknown database dialect \"mysql\" (supported: \"sqlite3\")"},
      {"database cannot be opened", "sqlite3", dir_.File("missing/db"), testing::kMigrationFolder,
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    auto st = Migrate(c.dialect, c.params, c.folder, clock_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
  }
}

TEST_F(MigrateTest, LockedDatabaseFailsAndRecordsNothing) {
  auto holder_db = testing::OpenOrDie(Params());
  auto holder = holder_db->Acquire();
  ASSERT_TRUE(holder);
  // The table is created and committed first; BEGIN IMMEDIATE then takes the write lock, which
  // this connection keeps while Migrate runs on another.
  ASSERT_TRUE((*holder)->Exec("CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  auto st = Run(testing::kMigrationFolder);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "migration failed: database is locked");
  // Ends the holder's transaction before the check, so the count shows what the failed run itself
  // left in the file.
  ASSERT_TRUE((*holder)->Exec("ROLLBACK"));
  EXPECT_EQ(QueryInt(*holder_db, "SELECT count(*) FROM sqlite_schema WHERE name = 'objects'"), 0);
}

}  // namespace
}  // namespace quillmark::storage
