/*
 * Checks the store of a single discovery state, which is kept as one row and replaced as a whole.
 * The SQL version is run on a migrated file and on a database without tables, the second to see
 * the error texts. The no-op version accepts the same calls and keeps nothing.
 */
#include "storage/discovery_state_repository.h"

#include <gtest/gtest.h>

#include "test_store.h"

namespace quillmark::storage {
namespace {

TEST(DiscoveryStateRepositoryTest, GetSetCleanRoundTrip) {
  testing::TempDir dir;
  auto db = testing::MigratedDatabase(dir.File("store.db"));
  ASSERT_NE(db, nullptr);
  auto repo = NewDiscoveryStateRepository(db);

  // Two levels: the outer result tells whether the read worked, the inner one whether a state is
  // stored. An empty table is no error.
  auto empty = repo->Get();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_FALSE(*empty);

  const DiscoveryState first{"https://vcd.example", 2, "loc-1"};
  ASSERT_TRUE(repo->Set(first));
  EXPECT_EQ(repo->Get().value(), first);

  const DiscoveryState second{"https://other.example", 0, "loc-2"};
  ASSERT_TRUE(repo->Set(second));
  EXPECT_EQ(repo->Get().value(), second);
  // The second Set overwrote row 1 instead of adding another.
  EXPECT_EQ(testing::QueryInt(*db, "SELECT count(*) FROM discovery_states WHERE id = 1"), 1);

  ASSERT_TRUE(repo->Clean());
  EXPECT_FALSE(repo->Get().value());
}

TEST(DiscoveryStateRepositoryTest, FailuresCarryTheirTexts) {
  // No schema: every statement fails.
  auto db = testing::OpenOrDie(":memory:");
  ASSERT_NE(db, nullptr);
  auto repo = NewDiscoveryStateRepository(db);
  EXPECT_EQ(repo->Get().error().Text(), "failed to load discovery state: no such table: discovery_states");
  EXPECT_EQ(repo->Set({}).error().Text(),
            "failed to insert/update discovery state: no such table: discovery_states");
  EXPECT_EQ(repo->Clean().error().Text(), "failed to delete discovery_states: no such table: discovery_states");
}

TEST(DiscoveryStateRepositoryTest, DisabledStoreKeepsNothing) {
  auto repo = NewNoopDiscoveryStateRepository();
  // Set reports success although Get finds nothing afterwards, so callers need no special path for
  // a disabled store.
  ASSERT_TRUE(repo->Set({"https://vcd.example", 2, "loc-1"}));
  auto got = repo->Get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(repo->Clean());
}

}  // namespace
}  // namespace quillmark::storage
