#include "storage/stores.h"

#include <gtest/gtest.h>

#include "test_store.h"

namespace quillmark::storage {
namespace {

using testing::QueryInt;

// Stamps of migrations and cleans in these tests need no particular time.
core::ManualClock clock_;

DatabaseConfig Config(const testing::TempDir& dir, bool enabled) {
  return DatabaseConfig{enabled, "sqlite3", dir.File("store.db"), testing::kMigrationFolder};
}

TEST(StoresTest, MigrateIgnoresTheEnabledSwitch) {
  testing::TempDir dir;
  ASSERT_TRUE(RunMigrations(Config(dir, false), clock_));
  auto db = testing::OpenOrDie(dir.File("store.db"));
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM sqlite_schema WHERE name IN ('objects', 'sync_states', 'discovery_states')"), 3);
}

TEST(StoresTest, CleanEmptiesTheThreeTablesAndKeepsTheSchema) {
  testing::TempDir dir;
  ASSERT_TRUE(RunMigrations(Config(dir, true), clock_));
  {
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
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM schema_migrations"), 3);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name LIKE 'objects_%'"), 1);
}

TEST(StoresTest, CleanFailures) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    DatabaseConfig config;
    std::string text;
  };
  const Case cases[] = {
      {"database disabled", Config(dir, false), "database is disabled (db.enabled is off): nothing to clean"},
      {"database not migrated", Config(dir, true), "failed to delete sync states: no such table: sync_states"},
      {"unknown dialect", DatabaseConfig{true, "pg", dir.File("db"), ""},
       "unknown database dialect \"pg\" (supported: \"sqlite3\")"},
  };
  for (const auto& c : cases) {
    auto st = CleanStores(c.config, clock_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
  }
}

TEST(StoresTest, DisabledDatabaseGivesOnlyTheDoNothingDiscoveryStore) {
  testing::TempDir dir;
  core::ManualClock clock;
  auto stores = OpenStores(Config(dir, false), clock);
  ASSERT_TRUE(stores);
  EXPECT_EQ(stores->database, nullptr);
  EXPECT_EQ(stores->objects, nullptr);
  ASSERT_NE(stores->discovery, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.File("store.db")));
}

}  // namespace
}  // namespace quillmark::storage
