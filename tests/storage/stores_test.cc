/*
 * Exercises opening, migrating and cleaning of a SQLite store file, with a temporary directory for
 * each test. Where a schema is needed, RunMigrations builds it first; the stores are then opened
 * or cleaned, and the outcome is read back over a separate raw connection or from the error text.
 * The failure tests are tables of cases whose messages must match in full, so rewording an error
 * in the storage code means editing them here as well.
 */
#include "storage/stores.h"

#include <gtest/gtest.h>

#include "storage/migrations.h"
#include "test_store.h"

namespace quillmark::storage {
namespace {

using testing::QueryInt;

// Stamps of migrations and cleans in these tests need no particular time.
core::ManualClock clock_;

// Only names the database file and does not create it, so the calls a test makes decide whether
// the file exists.
DatabaseConfig Config(const testing::TempDir& dir, bool enabled) {
  return DatabaseConfig{enabled, "sqlite3", dir.File("store.db"), testing::kMigrationFolder};
}

TEST(StoresTest, MigrateIgnoresTheEnabledSwitch) {
  testing::TempDir dir;
  ASSERT_TRUE(RunMigrations(Config(dir, false), clock_));
  auto db = testing::OpenOrDie(dir.File("store.db"));
  // The count shows that the disabled config still reached the file: with one table missing it
  // would be 2.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM sqlite_schema WHERE name IN ('objects', 'sync_states', 'discovery_states')"), 3);
}

TEST(StoresTest, CleanEmptiesTheThreeTablesAndKeepsTheSchema) {
  testing::TempDir dir;
  ASSERT_TRUE(RunMigrations(Config(dir, true), clock_));
  {
    // The inner block destroys these stores before CleanStores opens the same file, so the clean
    // does not compete with the handles that wrote the rows.
    core::ManualClock clock;
    auto stores = OpenStores(Config(dir, true), clock);
    ASSERT_TRUE(stores) << stores.error().Text();
    ASSERT_TRUE(stores->objects->Save({"vm-1", object::ObjectType::kVm, "org-1", "{}", 1, false}));
    ASSERT_TRUE(stores->discovery->Set({"https://vcd.example", 1, "loc"}));
  }
  ASSERT_TRUE(CleanStores(Config(dir, true), clock_));

  auto db = testing::OpenOrDie(dir.File("store.db"));
  for (const char* table : {"objects", "sync_states", "discovery_states"}) {
    EXPECT_EQ(QueryInt(*db, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The clean has to leave the migration records alone. This figure is fixed, unlike the counts in
  // OpenRefusesWhatAServiceCannotRunOn, which are taken from the folder listing.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM schema_migrations"), 3);
  // In LIKE an underscore stands for any one character, so the pattern asks for "objects" followed
  // by at least one more character.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name LIKE 'objects_%'"), 1);
}

TEST(StoresTest, CleanFailures) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    DatabaseConfig config;
    std::string text;
  };
  // The cases also fix the order of the checks. No case creates a file, so the second passes the
  // enabled switch and fails on the missing store.db, while the third names a missing file too and
  // yet must report the dialect.
  const Case cases[] = {
      {"database disabled", Config(dir, false), "database is disabled (db.enabled is off): nothing to clean"},
      {"database not migrated", Config(dir, true),
       "database file \"" + dir.File("store.db") + "\" does not exist: run quillmark -migrate"},
      {"unknown dialect", DatabaseConfig{true, "pg", dir.File("db"), ""},
       "unknown database dialect \"pg\" (supported: \"sqlite3\")"},
  };
  for (const auto& c : cases) {
    auto st = CleanStores(c.config, clock_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
  }
}

TEST(StoresTest, OpenRefusesWhatAServiceCannotRunOn) {
  testing::TempDir dir;
  const std::string path = dir.File("store.db");
  // Only the first migration applied: the second is pending.
  testing::TempDir partial_folder;
  const auto names = ListMigrations(testing::kMigrationFolder);
  // At least two names are needed because the partial database applies the first and the expected
  // text quotes the second. With three files, the message for partial.db says 2 unapplied.
  ASSERT_TRUE(names && names->size() >= 2);
  std::filesystem::copy_file(std::string(testing::kMigrationFolder) + "/" + names->front(),
                             partial_folder.File(names->front()));
  ASSERT_TRUE(RunMigrations(DatabaseConfig{true, "sqlite3", dir.File("partial.db"), partial_folder.Path()}, clock_));
  ASSERT_TRUE(RunMigrations(DatabaseConfig{true, "sqlite3", dir.File("full.db"), testing::kMigrationFolder}, clock_));
  struct Case {
    const char* name;
    // A file path, optionally followed by query parameters after a question mark.
    std::string params;
    std::string want;  // empty: opens
  };
  // Both refused journal modes point at the fully migrated file, so the schema cannot be the
  // reason for the refusal. The last case also uses the short parameter name and lower case, which
  // the message reports as MEMORY.
  const Case cases[] = {
      {"migrated", dir.File("full.db"), ""},
      {"migrated, WAL", dir.File("full.db") + "?_journal_mode=WAL", ""},
      {"no file", path, "database file \"" + path + "\" does not exist: run quillmark -migrate"},
      {"empty file", dir.File("empty.db"),
       "database has " + std::to_string(names->size()) + " unapplied migration(s), the first \"" + names->front() +
           "\": run quillmark -migrate"},
      {"one migration missing", dir.File("partial.db"),
       "database has " + std::to_string(names->size() - 1) + " unapplied migration(s), the first \"" + (*names)[1] +
           "\": run quillmark -migrate"},
      {"journal off", dir.File("full.db") + "?_journal_mode=OFF",
       "db.params journal mode OFF is refused: a kill during a write can corrupt the database"},
      {"journal in memory", dir.File("full.db") + "?_journal=memory",
       "db.params journal mode MEMORY is refused: a kill during a write can corrupt the database"},
  };
  // A file of zero bytes passes the existence check and fails only when migrations are compared,
  // with all of them pending.
  dir.Write("empty.db", "");
  for (const auto& c : cases) {
    core::ManualClock clock;
    auto stores = OpenStores(DatabaseConfig{true, "sqlite3", c.params, testing::kMigrationFolder}, clock);
    // Joins two stages into one status: an error from opening is passed on, and only stores that
    // did open are checked for pending migrations.
    core::Status st = stores ? RequireMigrated(*stores->database, testing::kMigrationFolder)
                             : core::Status(std::unexpected(stores.error()));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
  {
    core::ManualClock clock;
    auto stores = OpenStores(DatabaseConfig{true, "sqlite3", dir.File("full.db"), ""}, clock);
    ASSERT_TRUE(stores);
    // OpenStores accepts the empty folder. RequireMigrated refuses it even for full.db, since it
    // has no list to compare the database with.
    auto st = RequireMigrated(*stores->database, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "db.migration_folder is empty: the database cannot be checked");
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the service created a database file";
  // The refused journal mode has to stop the migration before the file is created, which the last
  // check confirms.
  auto st = RunMigrations(DatabaseConfig{true, "sqlite3", path + "?_journal_mode=OFF", testing::kMigrationFolder}, clock_);
  ASSERT_FALSE(st);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StoresTest, DisabledDatabaseGivesOnlyTheDoNothingDiscoveryStore) {
  testing::TempDir dir;
  core::ManualClock clock;
  auto stores = OpenStores(Config(dir, false), clock);
  // Opening succeeds with the database off, so success alone does not make `database` or `objects`
  // usable; both are null here.
  ASSERT_TRUE(stores);
  EXPECT_EQ(stores->database, nullptr);
  EXPECT_EQ(stores->objects, nullptr);
  ASSERT_NE(stores->discovery, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.File("store.db")));
}

}  // namespace
}  // namespace quillmark::storage
