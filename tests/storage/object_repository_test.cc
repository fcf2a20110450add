/*
 * Tests the object store behind the sync engine: saves, tombstones, change marks and the push
 * cycle that acknowledges them. An object's row has a bookkeeping row in sync_states, and the
 * object is pending while that row's updated_at and synced_at differ or synced_at is NULL. Much of
 * what follows checks when a save moves the mark and that an acknowledgement covers only what was
 * loaded. The later tests turn to savers on several threads whose writes are grouped into one
 * transaction, to clocks that jump or throw, and to stores made by an older schema.
 */
#include "storage/object_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "fakes/eventually/eventually.h"
#include "test_store.h"

namespace quillmark::storage {
namespace {

using object::Object;
using object::ObjectToSave;
using object::ObjectType;
using object::SyncState;
using object::Timestamp;
using testing::ExecOrFail;
using testing::QueryInt;

// Far larger than the nanosecond unit of the stored times, so two ticks can't fall together.
constexpr auto kStep = std::chrono::seconds(1);

// Holds a migrated store on a manual clock, with helpers that work through the repository or, for
// the bookkeeping rows, through plain SQL. The helpers check their own results, so a test body can
// simply state the steps.
class ObjectRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turning off the flush to disk makes the many small commits fast; nothing here depends on
    // surviving a power loss.
    db_ = testing::MigratedDatabase(dir_.File("store.db") + "?_sync=OFF");
    ASSERT_NE(db_, nullptr);
    repo_ = NewObjectRepository(db_, clock_);
  }

  Timestamp Now() const { return object::NowUnixNanoByClock(clock_); }
  // Every save happens at its own time, so that "now" tells saves apart.
  Timestamp Tick() {
    // Callers keep the returned time and compare it with what the next save stores.
    clock_.Advance(kStep);
    return Now();
  }

  // A fatal assertion in here ends only this helper, and the calling test goes on. By default the
  // data go to the raw column and the force flag is off.
  void Save(const std::string& id, ObjectType type, std::optional<std::string> org, const std::string& data,
            bool sync = false, object::Version version = object::kVersionRawData) {
    auto st = repo_->Save(ObjectToSave{id, type, std::move(org), data, version, sync});
    ASSERT_TRUE(st) << st.error().Text();
  }

  Object Load(const std::string& id) {
    auto o = repo_->LoadById(id);
    EXPECT_TRUE(o) << o.error().Text();
    EXPECT_TRUE(o && *o) << id << " not found";
    // After a failure an empty object is returned, so the caller's comparisons fail as well
    // instead of reading an absent value.
    return o && *o ? **o : Object{};
  }

  // Reads the bookkeeping row by SQL and not through the repository, so an error in the
  // repository's own queries can't hide here. No row gives nullopt.
  std::optional<SyncState> Mark(const std::string& id) {
    auto lease = db_->Acquire();
    EXPECT_TRUE(lease);
    auto st = (*lease)->Prepare("SELECT updated_at, synced_at FROM sync_states WHERE object_id = ?");
    EXPECT_TRUE(st);
    st->Bind(1, id);
    auto row = st->Step();
    EXPECT_TRUE(row);
    if (!row || !*row) return std::nullopt;
    SyncState s{id, st->Int(0), std::nullopt};
    // SQLite returns 0 for an integer read from NULL, and 0 is a real value here, set by
    // MarkAllAsUnsynced. The kind of the column has to be asked to keep the two apart.
    if (st->Kind(1) != ColumnKind::kNull) s.SyncedAt = st->Int(1);
    return s;
  }

  // Keeps the order in which the repository returns the objects, because several tests check that
  // order; others sort the ids first.
  std::vector<std::string> Pending(bool with_deleted = true, std::int64_t limit = 1000) {
    auto list = repo_->LoadNotSyncedOrderCreatedAscUpdatedAsc(with_deleted, limit);
    EXPECT_TRUE(list) << list.error().Text();
    std::vector<std::string> ids;
    if (list) {
      for (const auto& o : *list) ids.push_back(o.Id);
    }
    return ids;
  }

  // The push cycle as the sync engine runs it.
  void PushAll() {
    auto list = repo_->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, 1000);
    ASSERT_TRUE(list);
    // The copy comes first since an acknowledgement counts only when the object's time equals its
    // mark. After an unchanged save the object is newer than its mark, and without the copy it
    // would stay pending.
    ASSERT_TRUE(repo_->CopyUpdatedAtFromObjectToSyncState(*list));
    for (const auto& o : *list) ASSERT_TRUE(repo_->MarkAsSynced(o));
  }

  // Members are destroyed in reverse order: the repository goes first, while the clock it refers
  // to and the database still exist, and the folder is removed last.
  testing::TempDir dir_;
  core::ManualClock clock_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<ObjectRepository> repo_;
};

TEST_F(ObjectRepositoryTest, NewObjectGetsTimesAndAChangeMark) {
  const Timestamp t = Tick();
  Save("vm-1", ObjectType::kVm, "org-1", R"({"name":"a"})");
  const Object o = Load("vm-1");
  EXPECT_EQ(o.Version, object::kVersionRawData);
  EXPECT_EQ(o.Type, ObjectType::kVm);
  EXPECT_EQ(o.OrgId, "org-1");
  EXPECT_EQ(o.CreatedAt, t);
  // Both times and the mark carry the same value, and the missing acknowledgement is what makes a
  // new object pending.
  EXPECT_EQ(o.UpdatedAt, t);
  EXPECT_FALSE(o.DeletedAt);
  EXPECT_EQ(Mark("vm-1"), (SyncState{"vm-1", t, std::nullopt}));
}

TEST_F(ObjectRepositoryTest, VersionDecidesTheDataColumn) {
  Save("org-1", ObjectType::kOrg, std::nullopt, R"({"v":0})", false, object::kVersionData);
  Save("org-2", ObjectType::kOrg, std::nullopt, R"({"v":1})", false, object::kVersionRawData);
  // Version data: the text goes into "data" and raw_data is NULL. The organisation has no owner,
  // which is stored as NULL and not as an empty string.
  EXPECT_EQ(QueryInt(*db_, "SELECT raw_data IS NULL AND data = '{\"v\":0}' AND org_id IS NULL FROM objects WHERE id = 'org-1'"), 1);
  // Version raw data is the reverse: the bytes are stored as a blob and "data", which can't be
  // NULL, is empty.
  EXPECT_EQ(QueryInt(*db_, "SELECT typeof(raw_data) = 'blob' AND data = '' FROM objects WHERE id = 'org-2'"), 1);
  EXPECT_EQ(Load("org-1").Data, R"({"v":0})");
  EXPECT_FALSE(Load("org-1").RawData);
  EXPECT_EQ(Load("org-2").RawData, R"({"v":1})");
  EXPECT_EQ(Load("org-2").Data, "");
}

// An unknown id is a normal answer, so the outer result succeeds and the inner one is empty.
TEST_F(ObjectRepositoryTest, LoadByIdOfUnknownIdGivesNone) {
  auto o = repo_->LoadById("nope");
  ASSERT_TRUE(o);
  EXPECT_FALSE(*o);
}

TEST_F(ObjectRepositoryTest, ResaveDecidesTheChangeMark) {
  struct Case {
    const char* name;
    std::string second;
    bool sync;
    bool marked;
  };
  // Data are compared by meaning: neither the order of keys nor that of list members matters, so
  // [1,2] equals [2,1]. The flag in the last case asks for a push even though nothing changed.
  const Case cases[] = {
      {"identical data", R"({"a":1,"l":[1,2]})", false, false},
      {"keys and members reordered", R"({"l":[2,1],"a":1})", false, false},
      {"changed data", R"({"a":2,"l":[1,2]})", false, true},
      {"identical data with the force flag", R"({"a":1,"l":[1,2]})", true, true},
  };
  for (const auto& c : cases) {
    // An id per case, so each starts with a first save.
    const std::string id = std::string("vm-") + c.name;
    const Timestamp first = Tick();
    Save(id, ObjectType::kVm, "org-1", R"({"a":1,"l":[1,2]})");
    PushAll();
    // Starting point of each case: pushed and acknowledged, with mark and acknowledgement at the
    // first save's time.
    ASSERT_EQ(Mark(id), (SyncState{id, first, first})) << c.name;

    const Timestamp second = Tick();
    Save(id, ObjectType::kVm, "org-1", c.second, c.sync);
    const Object o = Load(id);
    EXPECT_EQ(o.CreatedAt, first) << c.name;
    // An unchanged save still moves updated_at and stores the new text. Only the mark stays, so
    // the object counts as seen but isn't pushed again.
    EXPECT_EQ(o.UpdatedAt, second) << c.name;
    EXPECT_EQ(o.RawData, c.second) << c.name;
    EXPECT_EQ(Mark(id)->UpdatedAt, c.marked ? second : first) << c.name;
    EXPECT_EQ(Pending().size(), c.marked ? 1u : 0u) << c.name;
    // Clears what this case left pending, so the count in the next one starts from zero.
    PushAll();
  }
}

// The bytes are equal but move to the other column, and the receiver would get another version, so
// the mark has to move.
TEST_F(ObjectRepositoryTest, VersionChangeWithEqualBytesCountsAsChange) {
  const Timestamp first = Tick();
  Save("vm-1", ObjectType::kVm, "org-1", "{}", false, object::kVersionData);
  PushAll();
  Tick();
  Save("vm-1", ObjectType::kVm, "org-1", "{}", false, object::kVersionRawData);
  EXPECT_NE(Mark("vm-1")->UpdatedAt, first);
}

TEST_F(ObjectRepositoryTest, TypeChangeIsRefusedAndWritesNothing) {
  const Timestamp t = Tick();
  Save("x-1", ObjectType::kVm, "org-1", R"({"a":1})");
  Tick();
  // Everything in this save differs, and the force flag is set as well: type, owner and data. The
  // refusal must come before any of it is written, and even updated_at keeps the first save's
  // time.
  auto st = repo_->Save(ObjectToSave{"x-1", ObjectType::kVApp, "org-2", R"({"a":2})", object::kVersionRawData, true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "object type can't be changed: x-1");
  const Object o = Load("x-1");
  EXPECT_EQ(o.Type, ObjectType::kVm);
  EXPECT_EQ(o.OrgId, "org-1");
  EXPECT_EQ(o.RawData, R"({"a":1})");
  EXPECT_EQ(o.UpdatedAt, t);
  EXPECT_EQ(Mark("x-1")->UpdatedAt, t);
}

TEST_F(ObjectRepositoryTest, SavingATombstoneRevivesIt) {
  Save("org-1", ObjectType::kOrg, std::nullopt, "{}");
  Save("vm-1", ObjectType::kVm, "org-1", R"({"a":1})");
  Tick();
  ASSERT_TRUE(repo_->DeleteWithOrgByOrgID("org-1"));
  // Acknowledges the tombstones, so that only the revival can make something pending afterwards.
  PushAll();
  ASSERT_TRUE(Load("vm-1").DeletedAt);

  // Same data: revival alone is a change.
  const Timestamp revived = Tick();
  Save("vm-1", ObjectType::kVm, "org-1", R"({"a":1})");
  const Object o = Load("vm-1");
  EXPECT_FALSE(o.DeletedAt);
  // A revived object starts a new life: its creation time is that of the revival, not of the first
  // save.
  EXPECT_EQ(o.CreatedAt, revived);
  EXPECT_EQ(o.UpdatedAt, revived);
  EXPECT_EQ(Mark("vm-1")->UpdatedAt, revived);
  // The organisation stays tombstoned and acknowledged; reviving its content doesn't bring it
  // back.
  EXPECT_EQ(Pending(), std::vector<std::string>{"vm-1"});
}

TEST_F(ObjectRepositoryTest, DeleteByOrgIDWhereLtUpdatedTombstonesOnlyStaleObjectsOfTheOrg) {
  Tick();
  Save("org-1", ObjectType::kOrg, std::nullopt, "{}");
  Save("stale-marked", ObjectType::kVm, "org-1", "{}");
  Save("other-org", ObjectType::kVm, "org-2", "{}");
  // Inserted past the repository with times of 1, long before the threshold. Type 4 is the stored
  // number of kVm.
  ExecOrFail(*db_, "INSERT INTO objects (id, version, type, org_id, created_at, updated_at, data) "
                   "VALUES ('stale-unmarked', 1, 4, 'org-1', 1, 1, '')");
  const Timestamp threshold = Tick();
  // First save after the tick, so its updated_at is the threshold itself. The comparison is
  // strictly less than, which keeps it alive.
  Save("fresh-at-threshold", ObjectType::kVm, "org-1", "{}");
  Tick();
  Save("fresh-after", ObjectType::kVm, "org-1", "{}");
  // Acknowledges the lot, so what is pending at the end comes from the deletion alone.
  PushAll();

  const Timestamp now = Tick();
  ASSERT_TRUE(repo_->DeleteByOrgIDWhereLtUpdated("org-1", threshold));

  for (const char* id : {"stale-marked", "stale-unmarked"}) {
    const Object o = Load(id);
    EXPECT_EQ(o.DeletedAt, now) << id;
    EXPECT_EQ(o.UpdatedAt, now) << id;
  }
  EXPECT_EQ(Mark("stale-marked")->UpdatedAt, now);
  // The organisation's row is older than the threshold too, but its org_id is NULL, so a deletion
  // by org_id doesn't reach it.
  for (const char* id : {"org-1", "other-org", "fresh-at-threshold", "fresh-after"}) {
    EXPECT_FALSE(Load(id).DeletedAt) << id;
    EXPECT_NE(Mark(id)->UpdatedAt, now) << id;
  }
  // The only pending objects are tombstones, and a load without deleted ones must leave them out.
  EXPECT_EQ(Pending(false), std::vector<std::string>{});
  auto pending = Pending(true);
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"stale-marked", "stale-unmarked"}));
}

TEST_F(ObjectRepositoryTest, DeleteWithOrgByOrgIDTombstonesTheOrgAndItsContent) {
  Tick();
  Save("org-1", ObjectType::kOrg, std::nullopt, "{}");
  Save("vdc-1", ObjectType::kVdc, "org-1", "{}");
  Save("org-2", ObjectType::kOrg, std::nullopt, "{}");
  Save("vdc-2", ObjectType::kVdc, "org-2", "{}");
  Save("gone", ObjectType::kVm, "org-1", "{}");
  // Tombstones "vdc-1" and "gone"; the next saves bring back "vdc-1" only. So the organisation has
  // one live object and one that was already dead when it is deleted.
  ASSERT_TRUE(repo_->DeleteByOrgIDWhereLtUpdated("org-1", Tick()));
  Save("org-1", ObjectType::kOrg, std::nullopt, "{}");
  Save("vdc-1", ObjectType::kVdc, "org-1", "{}");
  const Timestamp gone_at = Load("gone").DeletedAt.value_or(0);
  PushAll();

  const Timestamp now = Tick();
  ASSERT_TRUE(repo_->DeleteWithOrgByOrgID("org-1"));
  for (const char* id : {"org-1", "vdc-1"}) {
    EXPECT_EQ(Load(id).DeletedAt, now) << id;
    EXPECT_EQ(Mark(id)->UpdatedAt, now) << id;
  }
  // The deletion touches live rows only. A new time here would push an old tombstone a second
  // time.
  EXPECT_EQ(Load("gone").DeletedAt, gone_at);
  for (const char* id : {"org-2", "vdc-2"}) EXPECT_FALSE(Load(id).DeletedAt) << id;

  // A tombstoned organisation is left as it is.
  PushAll();
  Tick();
  ASSERT_TRUE(repo_->DeleteWithOrgByOrgID("org-1"));
  EXPECT_EQ(Load("org-1").UpdatedAt, now);
  EXPECT_TRUE(Pending().empty());
}

TEST_F(ObjectRepositoryTest, DeleteWithOrgByOrgIDOfUnknownOrgWarnsAndSucceeds) {
  testing::LogCapture log;
  // The walker or the server may name an organisation that the store doesn't hold, so this ends as
  // a logged warning and not as an error.
  ASSERT_TRUE(repo_->DeleteWithOrgByOrgID("org-x"));
  const std::string text = log.Text();
  EXPECT_NE(text.find(R"("level":"warning","msg":"management agent has no info about deleted organization")"),
            std::string::npos) << text;
  EXPECT_NE(text.find(R"("orgID":"org-x")"), std::string::npos) << text;
}

TEST_F(ObjectRepositoryTest, MarkOrgUsersAsUnsyncedTouchesOnlyLiveUsersOfTheOrg) {
  Tick();
  Save("user-1", ObjectType::kUser, "org-1", "{}");
  Save("user-dead", ObjectType::kUser, "org-1", "{}");
  Save("role-1", ObjectType::kRole, "org-1", "{}");
  Save("user-2", ObjectType::kUser, "org-2", "{}");
  // Sets the tombstone by SQL and leaves updated_at as it was, so any later move of that time
  // comes from the call under test.
  ExecOrFail(*db_, "UPDATE objects SET deleted_at = 1 WHERE id = 'user-dead'");
  PushAll();
  std::map<std::string, Timestamp> before;
  // Times of the rows that must not move: a dead user, an object of another type and a user of
  // another organisation.
  for (const char* id : {"user-dead", "role-1", "user-2"}) before[id] = Load(id).UpdatedAt;

  const Timestamp now = Tick();
  ASSERT_TRUE(repo_->MarkOrgUsersAsUnsynced("org-1"));
  EXPECT_EQ(Load("user-1").UpdatedAt, now);
  EXPECT_EQ(Mark("user-1")->UpdatedAt, now);
  for (const auto& [id, t] : before) {
    EXPECT_EQ(Load(id).UpdatedAt, t) << id;
    EXPECT_EQ(Mark(id)->UpdatedAt, t) << id;
  }
  EXPECT_EQ(Pending(), std::vector<std::string>{"user-1"});
}

TEST_F(ObjectRepositoryTest, LoadNotSyncedSelectsOrdersAndLimits) {
  // Created in the order c, a, b; b updated after a at the same creation time.
  Tick();
  Save("c", ObjectType::kVm, "org-1", "{}");
  Tick();
  // "b" goes in before "a", so insertion order can't pass for the right one. Both are created at
  // 5000 and differ in updated_at, 7000 against 6000, which puts "a" first. Their creation times
  // lie far before the clock's.
  ExecOrFail(*db_, "INSERT INTO objects (id, version, type, org_id, created_at, updated_at, data) VALUES "
                   "('b', 1, 4, 'org-1', 5000, 7000, ''), ('a', 1, 4, 'org-1', 5000, 6000, '')");
  Save("synced", ObjectType::kVm, "org-1", "{}");
  Save("dead", ObjectType::kVm, "org-1", "{}");
  ExecOrFail(*db_, "UPDATE sync_states SET synced_at = updated_at WHERE object_id = 'synced'");
  // The bookkeeping row has a copy of the creation time, and the ordered load depends on it. Both
  // are set, which moves "dead" to the end of the list.
  ExecOrFail(*db_, "UPDATE objects SET deleted_at = 1, created_at = 9000000000000000000 WHERE id = 'dead'; "
                   "UPDATE sync_states SET created_at = 9000000000000000000 WHERE object_id = 'dead'");

  struct Case {
    const char* name;
    bool with_deleted;
    std::int64_t limit;
    std::vector<std::string> ids;
  };
  // A limit of 0 loads nothing and a negative one means no limit, as in SQLite. With a limit of 2
  // the oldest objects win.
  const Case cases[] = {
      {"all, objects inserted without a save included", true, 100, {"a", "b", "c", "dead"}},
      {"live only", false, 100, {"a", "b", "c"}},
      {"limit", true, 2, {"a", "b"}},
      {"limit 0", true, 0, {}},
      {"negative limit", true, -1, {"a", "b", "c", "dead"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Pending(c.with_deleted, c.limit), c.ids) << c.name;

  auto list = repo_->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, 1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Compares the whole object, to see that each column lands in its field; the raw data are absent
  // because the insert didn't name them.
  EXPECT_EQ((*list)[0], (Object{"a", 1, ObjectType::kVm, "org-1", 5000, 6000, std::nullopt, "", std::nullopt}));
}

// The pending objects by definition: every object whose bookkeeping row is
// missing or differs from its acknowledgement, oldest first, the id breaking ties.
std::vector<std::string> PlainJoinPending(Database& db, bool with_deleted, std::int64_t limit,
                                          const std::unordered_set<std::string>& excluded = {}) {
  auto lease = db.Acquire();
  EXPECT_TRUE(lease);
  // The second half of the condition is needed because != with NULL gives NULL, which WHERE drops.
  // It also catches objects with no bookkeeping row, whose joined columns are all NULL.
  auto st = (*lease)->Prepare(fmt::format(
      "SELECT objects.id FROM objects LEFT JOIN sync_states ON sync_states.object_id = objects.id "
      "WHERE (sync_states.updated_at != sync_states.synced_at OR sync_states.synced_at IS NULL){} "
      "ORDER BY objects.created_at ASC, objects.updated_at ASC, objects.id ASC",
      with_deleted ? "" : " AND objects.deleted_at IS NULL"));
  EXPECT_TRUE(st) << st.error().Text();
  std::vector<std::string> ids;
  // The limit counts the ids kept, not the rows read, so an excluded object doesn't use up a
  // place. A negative limit reads to the end.
  while (st && (limit < 0 || static_cast<std::int64_t>(ids.size()) < limit)) {
    auto row = st->Step();
    if (!row || !*row) break;
    if (!excluded.contains(std::string(st->Text(0)))) ids.emplace_back(st->Text(0));
  }
  return ids;
}

// The push query reads the index of pending bookkeeping rows; it must give the
// rows of the plain join, in its order with the id breaking ties.
TEST_F(ObjectRepositoryTest, PendingObjectsAreThoseOfThePlainJoin) {

  // Acknowledged, never pushed, pushed before a change, without a bookkeeping
  // row (the migrated store makes one on insert); some tombstoned; few distinct
  // times, so that many rows tie on both and only the id orders them. Inserted
  // against id order, so that storage order cannot pass for it. Bookkeeping
  // rows without an object never show.
  std::string objects = "INSERT INTO objects (id, version, type, org_id, created_at, updated_at, deleted_at, data) VALUES ";
  std::string marks = "INSERT INTO sync_states (object_id, updated_at, synced_at) VALUES ('ghost-1', 5, NULL), ('ghost-2', 6, 0), ";
  for (int i = 199; i >= 0; --i) {
    // 37 and 200 share no factor, so the formula gives each of the 200 ids once, in mixed order.
    // The first row, i = 199, becomes "o163".
    const std::string id = fmt::format("o{:03}", (i * 37) % 200);
    // Four creation times and three update times make 12 pairs for 200 rows, so about 16 objects
    // share each pair.
    const int created = 1000 + i % 4;
    const int updated = 5000 + i % 3;
    // A new row begins with ", " except the first; the doubled braces print the data as {}.
    objects += fmt::format("{}('{}', 1, 4, 'org', {}, {}, {}, '{{}}')", i != 199 ? ", " : "", id, created, updated,
                           i % 9 == 0 ? "1" : "NULL");
    // A quarter each: acknowledged, never acknowledged, acknowledged with 0, and left with the row
    // that the insert made.
    switch (i % 4) {
      case 0: marks += fmt::format("('{}', {}, {}), ", id, updated, updated); break;
      case 1: marks += fmt::format("('{}', {}, NULL), ", id, updated); break;
      case 2: marks += fmt::format("('{}', {}, 0), ", id, updated); break;
      default: break;  // no row
    }
  }
  // Each mark was written with a trailing ", ", and the last one must go before the next clause is
  // added.
  marks.resize(marks.size() - 2);
  // The rows for real objects exist already from the insert into objects, so a plain INSERT would
  // break the unique key.
  marks += " ON CONFLICT (object_id) DO UPDATE SET updated_at = excluded.updated_at, synced_at = excluded.synced_at";
  ExecOrFail(*db_, objects);
  ExecOrFail(*db_, marks);
  const std::unordered_set<std::string> none;
  // Of these, "o000" and "o148" are acknowledged and "absent" doesn't exist, so they exclude
  // nothing. The other five are pending and must make room for later objects when there is a
  // limit.
  const std::unordered_set<std::string> held = {"o000", "o037", "o074", "o111", "o148", "o185", "o001", "absent"};
  for (const auto* excluded : {&none, &held}) {
    for (bool with_deleted : {true, false}) {
      for (std::int64_t limit : {-1, 0, 1, 7, 60, 1000}) {
        // The expected list is computed from the plain join in each round, so the two queries are
        // compared for all 24 combinations of held ids, tombstones and limit.
        const auto want = PlainJoinPending(*db_, with_deleted, limit, *excluded);
        const std::string name = fmt::format("deleted {} limit {} held {}", with_deleted, limit, excluded->size());
        auto loaded = repo_->LoadNotSyncedOrderCreatedAscUpdatedAsc(with_deleted, limit, *excluded);
        ASSERT_TRUE(loaded) << loaded.error().Text();
        std::vector<std::string> ids;
        for (const auto& o : *loaded) ids.push_back(o.Id);
        EXPECT_EQ(ids, want) << name;
      }
    }
  }
  // 50 of the 200 objects are acknowledged. The count guards against both queries agreeing on an
  // empty or wrong set.
  EXPECT_EQ(PlainJoinPending(*db_, true, -1).size(), 150u);
  EXPECT_EQ(Pending(true, -1), PlainJoinPending(*db_, true, -1));
}

TEST_F(ObjectRepositoryTest, PushCycleAcknowledgesOnlyWhatWasLoaded) {
  Tick();
  Save("vm-1", ObjectType::kVm, "org-1", R"({"a":1})");
  Save("vm-2", ObjectType::kVm, "org-1", R"({"a":1})");
  auto batch = repo_->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, 10);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  ASSERT_TRUE(repo_->CopyUpdatedAtFromObjectToSyncState(*batch));
  // vm-2 changes while the batch is on its way: the acknowledgement is for the old mark.
  const Timestamp changed = Tick();
  Save("vm-2", ObjectType::kVm, "org-1", R"({"a":2})");
  // Uses the objects as they were loaded. For "vm-2" the loaded time no longer equals the mark, so
  // the call succeeds and changes nothing.
  for (const auto& o : *batch) ASSERT_TRUE(repo_->MarkAsSynced(o));

  // "vm-1" didn't change in between, so its acknowledgement took effect.
  EXPECT_EQ(Mark("vm-1")->SyncedAt, Mark("vm-1")->UpdatedAt);
  EXPECT_EQ(Mark("vm-2")->UpdatedAt, changed);
  EXPECT_EQ(Pending(), std::vector<std::string>{"vm-2"});
}

// The walker may save between the engine's load and its copy of the marks.
TEST_F(ObjectRepositoryTest, CopyOfChangeMarksNeverLowersAMark) {
  struct Case {
    const char* name;
    bool resave_changed;  // between the load and the copy
    bool pending_after_ack;
  };
  const Case cases[] = {
      {"changed in between: the newer mark stays and the change is pushed again", true, true},
      {"nothing in between: the loaded time becomes the mark and is acknowledged", false, false},
  };
  for (const auto& c : cases) {
    // Both cases use the same id, so the store is emptied first.
    ASSERT_TRUE(repo_->Clean());
    Tick();
    Save("vm-1", ObjectType::kVm, "org-1", R"({"a":1})");
    Tick();
    Save("vm-1", ObjectType::kVm, "org-1", R"({"a":1})");  // unchanged: updated_at moves past the mark
    auto batch = repo_->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, 10);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 1u) << c.name;
    // The time that the engine works with from here on, even if the stored object moves on.
    const Timestamp loaded = (*batch)[0].UpdatedAt;

    const Timestamp changed = Tick();
    if (c.resave_changed) Save("vm-1", ObjectType::kVm, "org-1", R"({"a":2})");
    ASSERT_TRUE(repo_->CopyUpdatedAtFromObjectToSyncState(*batch));
    // If the object was saved again, the mark is already later than the loaded time and has to
    // stay. Lowering it would let the acknowledgement below match, and the change to {"a":2} would
    // be lost without being pushed.
    EXPECT_EQ(Mark("vm-1")->UpdatedAt, c.resave_changed ? changed : loaded) << c.name;
    ASSERT_TRUE(repo_->MarkAsSynced((*batch)[0]));
    EXPECT_EQ(Pending(), c.pending_after_ack ? std::vector<std::string>{"vm-1"} : std::vector<std::string>{})
        << c.name;
  }
  // An object without a mark still gets one from the copy.
  ExecOrFail(*db_, "INSERT INTO objects (id, version, type, created_at, updated_at, data) VALUES ('o', 1, 0, 1, 2, '')");
  ASSERT_TRUE(repo_->CopyUpdatedAtFromObjectToSyncState({Load("o")}));
  EXPECT_EQ(Mark("o"), (SyncState{"o", 2, std::nullopt}));
}

// An object without a bookkeeping row would be pending but missed by the push
// query: whoever inserts an object, its row comes with it, pending.
TEST_F(ObjectRepositoryTest, EveryObjectHasAPendingBookkeepingRowFromItsInsert) {
  ExecOrFail(*db_, "INSERT INTO objects (id, version, type, created_at, updated_at, data) VALUES ('o', 1, 0, 1, 2, '')");
  // The row carries the object's updated_at of 2 and no acknowledgement, although the insert
  // didn't go through the repository.
  EXPECT_EQ(Mark("o"), (SyncState{"o", 2, std::nullopt}));
  EXPECT_EQ(Pending(), std::vector<std::string>{"o"});
  Object later = Load("o");
  // Stands for an object that was loaded at another time than the mark records; the store still
  // holds 2.
  later.UpdatedAt = 3;
  ASSERT_TRUE(repo_->MarkAsSynced(later));  // another time than the mark: still pending
  EXPECT_EQ(Pending(), std::vector<std::string>{"o"});
  ASSERT_TRUE(repo_->MarkAsSynced(Load("o")));
  EXPECT_TRUE(Pending().empty());
}

TEST_F(ObjectRepositoryTest, MarkAllAsUnsyncedMakesEveryMarkedObjectPending) {
  Tick();
  Save("vm-1", ObjectType::kVm, "org-1", "{}");
  Save("vm-2", ObjectType::kVm, "org-1", "{}");
  PushAll();
  ASSERT_TRUE(Pending().empty());
  ASSERT_TRUE(repo_->MarkAllAsUnsynced());
  // The acknowledgement becomes 0 and not NULL. Since no mark made here is 0, the two differ and
  // the object is pending.
  EXPECT_EQ(Mark("vm-1")->SyncedAt, 0);
  EXPECT_EQ(Pending().size(), 2u);
}

TEST_F(ObjectRepositoryTest, CleanEmptiesBothTablesAndKeepsTheSchema) {
  Save("vm-1", ObjectType::kVm, "org-1", "{}");
  ASSERT_TRUE(repo_->Clean());
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM objects"), 0);
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM sync_states"), 0);
  // Works only if the tables, and what creates the bookkeeping rows, are still in place after
  // Clean.
  Save("vm-1", ObjectType::kVm, "org-1", "{}");
  EXPECT_EQ(Pending(), std::vector<std::string>{"vm-1"});
}

TEST_F(ObjectRepositoryTest, TimestampColumnOfAnotherTypeFailsTheLoad) {
  // An INTEGER column in SQLite keeps text that doesn't look like a number as text, so 'x' really
  // gets stored.
  ExecOrFail(*db_, "INSERT INTO objects (id, version, type, created_at, updated_at, data) VALUES ('o', 1, 0, 'x', 2, '')");
  auto o = repo_->LoadById("o");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "failed to load object: timestamp should be int64");
  // Save reads the stored object before it decides what to write, so it reports the same load
  // error and doesn't overwrite the row.
  auto st = repo_->Save(ObjectToSave{"o", ObjectType::kOrg, std::nullopt, "{}", 1, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to load object: timestamp should be int64");
}

// Failures injected with triggers: the texts, and what each operation leaves behind.
TEST_F(ObjectRepositoryTest, FailuresCarryTheirTextsAndTransactionsRollBack) {
  Tick();
  Save("org-1", ObjectType::kOrg, std::nullopt, "{}");
  Save("user-1", ObjectType::kUser, "org-1", "{}");
  // Brings both marks in line with their acknowledgements, which is the state that the checks
  // after each case compare with.
  PushAll();
  Tick();

  struct Case {
    const char* name;
    const char* trigger;
    std::function<core::Status()> run;
    const char* text;
    bool objects_kept;  // objects untouched afterwards
    bool marks_kept;    // change marks untouched afterwards
  };
  // Deletions update sync_states first and objects second. A trigger on objects therefore fails
  // after the marks have been written, and finding them unchanged proves the rollback. The
  // expected text has the prefix of the failing step followed by the trigger's message. Now() + 1
  // lies past the earlier saves, so the stale deletion has rows to work on. The last case leaves
  // the marks unchecked.
  const Case cases[] = {
      {"tombstoning stale objects, second statement",
       "BEFORE UPDATE ON objects BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->DeleteByOrgIDWhereLtUpdated("org-1", Now() + 1); },
       "failed to update objects: boom", true, true},
      {"tombstoning stale objects, first statement",
       "BEFORE UPDATE ON sync_states BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->DeleteByOrgIDWhereLtUpdated("org-1", Now() + 1); },
       "failed to update sync_states: boom", true, true},
      {"tombstoning an organisation, second statement",
       "BEFORE UPDATE ON objects BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->DeleteWithOrgByOrgID("org-1"); },
       "failed to update objects: boom", true, true},
      {"tombstoning an organisation, first statement",
       "BEFORE UPDATE ON sync_states BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->DeleteWithOrgByOrgID("org-1"); },
       "failed to update sync states: boom", true, true},
      {"change mark of a save: the upsert goes too",
       "BEFORE UPDATE ON sync_states BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->Save(ObjectToSave{"user-1", ObjectType::kUser, "org-1", R"({"new":1})", 1, false}); },
       "failed to update sync_state for 'user-1' object: boom", true, true},
      {"copied change marks name the object twice",
       "BEFORE UPDATE ON sync_states BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->CopyUpdatedAtFromObjectToSyncState({Load("user-1")}); },
       "failed to update sync_state for 'user-1' object: failed to update sync_state for 'user-1' object: boom", true,
       true},
      {"acknowledgement", "BEFORE UPDATE ON sync_states BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->MarkAsSynced(Load("user-1")); }, "failed to update sync state: boom", true, true},
      {"mark all unsynced", "BEFORE UPDATE ON sync_states BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->MarkAllAsUnsynced(); }, "failed to update sync_states: boom", true, true},
      {"users of an organisation", "BEFORE UPDATE ON objects BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->MarkOrgUsersAsUnsynced("org-1"); }, "failed to update objects: boom", true, true},
      {"users of an organisation, their marks: the users stay as they were",
       "BEFORE UPDATE ON sync_states BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->MarkOrgUsersAsUnsynced("org-1"); }, "failed to update sync states: boom", true, true},
      {"acknowledged batch", "BEFORE UPDATE ON sync_states BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->MarkBatchAsSynced({Load("user-1")}); }, "failed to update sync state: boom", true, true},
      {"clean", "BEFORE DELETE ON sync_states BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->Clean(); }, "failed to delete sync states: boom", true, true},
      {"clean, objects", "BEFORE DELETE ON objects BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [&] { return repo_->Clean(); }, "failed to delete objects: boom", true, false},
  };
  for (const auto& c : cases) {
    const Timestamp before = Load("user-1").UpdatedAt;
    // The trigger exists only around the call. It has to be gone before the checks and the reset,
    // whose own writes would fail otherwise.
    ExecOrFail(*db_, std::string("CREATE TRIGGER fail ") + c.trigger);
    auto st = c.run();
    ExecOrFail(*db_, "DROP TRIGGER fail");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
    if (c.objects_kept) {
      // Both objects are still alive, so no tombstone survived the failure.
      EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM objects WHERE deleted_at IS NULL"), 2) << c.name;
      EXPECT_EQ(Load("user-1").UpdatedAt, before) << c.name;
    }
    if (c.marks_kept) {
      // Both marks still equal their acknowledgements; one that had moved would lower the count.
      EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM sync_states WHERE updated_at = synced_at"), 2) << c.name;
    }
    // Restore the starting point for the next case.
    ExecOrFail(*db_, "DELETE FROM sync_states; DELETE FROM objects");
    Save("org-1", ObjectType::kOrg, std::nullopt, "{}");
    Save("user-1", ObjectType::kUser, "org-1", "{}");
    PushAll();
    Tick();
  }
}

TEST_F(ObjectRepositoryTest, LockedDatabaseFailsAfterTheBusyTimeout) {
  // A second Database on the same file, because the fixture's waits the default five seconds for a
  // lock. Its connections give up after 20 ms.
  auto short_wait = testing::OpenOrDie(dir_.File("store.db") + "?_busy_timeout=20");
  ASSERT_NE(short_wait, nullptr);
  auto repo = NewObjectRepository(short_wait, clock_);
  Save("vm-1", ObjectType::kVm, "org-1", "{}");

  auto holder = db_->Acquire();
  ASSERT_TRUE(holder);
  // Holds the write lock; readers still get through.
  ASSERT_TRUE((*holder)->Exec("BEGIN IMMEDIATE"));

  struct Case {
    const char* name;
    std::function<core::Status()> run;
    const char* prefix;
  };
  // The text before "database is locked" tells which step met the lock: the start of a
  // transaction, or a single statement. For a save nothing is put in front. The id given to the
  // deletion doesn't matter, as it fails before looking it up.
  const Case cases[] = {
      {"save", [&] { return repo->Save(ObjectToSave{"vm-2", ObjectType::kVm, "org-1", "{}", 1, false}); },
       ""},
      {"transaction", [&] { return repo->DeleteWithOrgByOrgID("vm-1"); }, "failed to start transaction: "},
      {"mark all", [&] { return repo->MarkAllAsUnsynced(); }, "failed to update sync_states: "},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), std::string(c.prefix) + "database is locked") << c.name;
    // The wrapped error keeps its SQLite code, so callers can recognise a busy database without
    // comparing texts.
    const auto* kind = st.error().Find<SqliteErrorKind>();
    ASSERT_NE(kind, nullptr) << c.name;
    EXPECT_EQ(kind->code, kSqliteBusy) << c.name;
  }
  ASSERT_TRUE((*holder)->Exec("ROLLBACK"));
}

TEST_F(ObjectRepositoryTest, ConcurrentSavesAndPushesKeepEveryObject) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied: the loop variable changes, and ends, while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "vm-" + std::to_string(t) + "-" + std::to_string(i);
        auto st = repo_->Save(ObjectToSave{id, ObjectType::kVm, "org-1", R"({"i":1})", 1, false});
        EXPECT_TRUE(st) << st.error().Text();
      }
    });
  }
  // Runs alongside the savers with small batches. It may acknowledge only some objects, so the
  // final checks count rows and not pending ones.
  std::jthread pusher([&] {
    for (int i = 0; i < 20; ++i) {
      auto list = repo_->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, 10);
      ASSERT_TRUE(list) << list.error().Text();
      ASSERT_TRUE(repo_->CopyUpdatedAtFromObjectToSyncState(*list));
      for (const auto& o : *list) ASSERT_TRUE(repo_->MarkAsSynced(o));
    }
  });
  // Destroying a jthread joins it, so all saves are done before the counts.
  threads.clear();
  pusher.join();
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM objects"), kThreads * kPerThread);
  // Equal to the number of objects: no save lost its bookkeeping row and none got two.
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM sync_states"), kThreads * kPerThread);
}

// Saves written in one transaction, new and changed ones, some failing after
// their upsert: a failed save leaves nothing, the others commit.
TEST_F(ObjectRepositoryTest, FailedSaveInAGroupLeavesNothingBehind) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  // Each fifth index is "bad-" and odd ones are "old", stored before the race. So 5 gives
  // "bad-old-0-5" for thread 0, and 10 gives "bad-new-0-10".
  auto id_of = [](int t, int i) { return fmt::format("{}{}-{}-{}", i % 5 == 0 ? "bad-" : "", i % 2 ? "old" : "new", t, i); };
  for (int t = 0; t < kThreads; ++t) {
    // Runs before the triggers exist, so the "bad-old" objects can be stored too.
    for (int i = 1; i < kPerThread; i += 2) Save(id_of(t, i), ObjectType::kVm, "org-1", R"({"i":1})");
  }
  PushAll();
  // Index 5 of thread 0 is a stored object whose next save fails; its time must be the same at the
  // end.
  const Timestamp first = Load(id_of(0, 5)).UpdatedAt;
  Tick();
  // The change mark of every "bad-" object fails, new or stored.
  ExecOrFail(*db_,
             "CREATE TRIGGER fail_insert BEFORE INSERT ON sync_states WHEN NEW.object_id LIKE 'bad-%' "
             "BEGIN SELECT RAISE(ABORT, 'no mark'); END; "
             "CREATE TRIGGER fail_update BEFORE UPDATE ON sync_states WHEN OLD.object_id LIKE 'bad-%' "
             "BEGIN SELECT RAISE(ABORT, 'no mark'); END");
  // Counted by several threads at once, hence atomic.
  std::atomic<int> failed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = id_of(t, i);
        auto st = repo_->Save(ObjectToSave{id, ObjectType::kVm, "org-1", R"({"i":2})", 1, false});
        if (id.starts_with("bad-")) {
          EXPECT_FALSE(st) << id;
          if (!st) {
            EXPECT_NE(st.error().Text().find("no mark"), std::string::npos) << st.error().Text();
            ++failed;
          }
        } else {
          EXPECT_TRUE(st) << id << ": " << st.error().Text();
        }
      }
    });
  }
  threads.clear();
  // 8 threads with 8 bad ids each make 64 failures; each must reach its own caller, and no good
  // save may share one.
  EXPECT_EQ(failed, kThreads * kPerThread / 5);
  // No new bad object, every stored one as it was, every object with its row.
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM objects WHERE id LIKE 'bad-new%'"), 0);
  // Per thread the stored bad ids are 5, 15, 25 and 35, all still with their first data: 32 in
  // total.
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM objects "
                           "WHERE id LIKE 'bad-old%' AND CAST(raw_data AS TEXT) = '{\"i\":1}'"),
            kThreads * 4);
  EXPECT_EQ(Load(id_of(0, 5)).UpdatedAt, first);
  // Only the new bad ones, 0, 10, 20 and 30 of each thread, are missing: 320 less 32 is 288.
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM objects"), kThreads * kPerThread * 9 / 10);
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM objects o JOIN sync_states s ON s.object_id = o.id"),
            kThreads * kPerThread * 9 / 10);
  // Exactly the good saves are pending.
  EXPECT_EQ(Pending(true, -1).size(), static_cast<std::size_t>(kThreads * kPerThread * 4 / 5));
}

// A vApp and its VMs go in one call: saved in order, and the first failure,
// while deciding or while writing, ends the list with what came before it kept.
TEST_F(ObjectRepositoryTest, SaveAllStopsAtTheFirstFailureAndKeepsWhatCameBefore) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;  // "bad-" ids fail while writing, "vapp-taken" while deciding
    std::vector<std::string> saved;
    const char* error;  // empty: success
  };
  // The two failures take different paths. "bad-" ids pass the check and fail inside the write,
  // through the trigger; "vapp-taken" is turned down before anything is written for it. In both,
  // "vm-2" after the failure must not be saved.
  const Case cases[] = {
      {"all good", {"vapp-1", "vm-1", "vm-2"}, {"vapp-1", "vm-1", "vm-2"}, ""},
      {"write fails in the middle", {"vapp-1", "bad-vm-1", "vm-2"}, {"vapp-1"}, "no mark"},
      {"write fails first", {"bad-vapp", "vm-1"}, {}, "no mark"},
      {"decide fails in the middle", {"vapp-1", "vapp-taken", "vm-2"}, {"vapp-1"}, "object type can't be changed"},
      {"nothing", {}, {}, ""},
  };
  ExecOrFail(*db_,
             "CREATE TRIGGER fail_insert BEFORE INSERT ON sync_states WHEN NEW.object_id LIKE 'bad-%' "
             "BEGIN SELECT RAISE(ABORT, 'no mark'); END");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(repo_->Clean());
    // Stored as a VM. The list below saves ids that begin with "vapp" as vApps, so this one asks
    // for a change of type.
    Save("vapp-taken", ObjectType::kVm, "org-1", "{}");
    // Acknowledged, so that it doesn't show among the pending ids that stand for the saved ones.
    PushAll();
    Tick();
    std::vector<ObjectToSave> objects;
    for (const auto& id : c.ids) {
      objects.push_back({id, id.starts_with("vapp") ? ObjectType::kVApp : ObjectType::kVm, "org-1",
                         fmt::format(R"({{"id":"{}"}})", id), object::kVersionRawData, false});
    }
    auto st = repo_->SaveAll(objects);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    }
    std::vector<std::string> saved = Pending();
    std::sort(saved.begin(), saved.end());
    std::vector<std::string> expected = c.saved;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(saved, expected);
    // One more than the saved list, for "vapp-taken" itself. A row left by a failed save would
    // raise the count.
    EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM objects"), static_cast<std::int64_t>(c.saved.size()) + 1);
    EXPECT_EQ(Load("vapp-taken").Type, ObjectType::kVm);
  }
}

// A role's save and the marking of its organisation's users are one write.
TEST_F(ObjectRepositoryTest, RoleSaveMarksTheUsersOfItsOrganisationWhenItChanges) {
  struct Case {
    const char* name;
    bool stored;           // the role was saved before
    bool tombstoned;       // ... and tombstoned since
    const char* data;      // of the new save
    bool users_marked;
  };
  // Users are marked when a stored role changes or comes back from a tombstone. A role seen for
  // the first time leaves them alone, as does an equal one.
  const Case cases[] = {
      {"new role", false, false, R"({"r":1})", false},
      {"unchanged role", true, false, R"({"r":1})", false},
      {"changed role", true, false, R"({"r":2})", true},
      {"revived role", true, true, R"({"r":1})", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(repo_->Clean());
    Tick();
    Save("user-1", ObjectType::kUser, "org-1", "{}");
    Save("user-2", ObjectType::kUser, "org-2", "{}");
    if (c.stored) Save("role-1", ObjectType::kRole, "org-1", R"({"r":1})");
    if (c.tombstoned) {
      // StoreTime lies after the earlier saves, so the deletion catches everything of "org-1", the
      // user included. The next line revives the user, and only the role stays dead.
      ASSERT_TRUE(repo_->DeleteByOrgIDWhereLtUpdated("org-1", *repo_->StoreTime()));
      Save("user-1", ObjectType::kUser, "org-1", "{}");
    }
    PushAll();
    Tick();
    ASSERT_TRUE(repo_->SaveMarkingOrgUsers(ObjectToSave{"role-1", ObjectType::kRole, "org-1", c.data, 1, false}, "org-1"))
        << c.name;
    auto pending = Pending();
    std::sort(pending.begin(), pending.end());
    // Whether the role itself is pending follows from the case: it is new, revived or has other
    // data. "user-2" is in no expected list, since it belongs to another organisation.
    const bool role_pending = !c.stored || c.tombstoned || std::string(c.data) != R"({"r":1})";
    std::vector<std::string> want;
    if (role_pending) want.push_back("role-1");
    if (c.users_marked) want.push_back("user-1");
    EXPECT_EQ(pending, want) << c.name;
  }

  // Marking the users fails: the role's save goes with it.
  PushAll();
  // The condition limits the trigger to user rows, so the role's own write goes through and the
  // failure comes after it.
  ExecOrFail(*db_, "CREATE TRIGGER fail BEFORE UPDATE ON objects WHEN NEW.type = 1 BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto st = repo_->SaveMarkingOrgUsers(ObjectToSave{"role-1", ObjectType::kRole, "org-1", R"({"r":3})", 1, false}, "org-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to update objects: boom");
  // Still the data from the last case. The new {"r":3} was rolled back with the users, and nothing
  // became pending.
  EXPECT_EQ(Load("role-1").RawData, R"({"r":1})");
  EXPECT_TRUE(Pending().empty());
}

// The wall clock stepped back (NTP) at each point of a walk and a push: the
// store's times still increase, so nothing is tombstoned in the step's shadow,
// no change is acknowledged unpushed, and everything is pushed once.
TEST_F(ObjectRepositoryTest, ClockSteppedBackKeepsTheStoresTimesIncreasing) {
  enum Point { kDuringWalk, kDuringPush, kBetweenPushes, kWhileClosed };
  const struct Case {
    const char* name;
    Point point;
  } cases[] = {
      {"during a walk", kDuringWalk},
      {"during a push", kDuringPush},
      {"between pushes", kBetweenPushes},
      {"while the store was closed", kWhileClosed},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(repo_->Clean());
    Tick();
    Save("org-1", ObjectType::kOrg, std::nullopt, "{}");
    Save("a", ObjectType::kVm, "org-1", R"({"v":1})");
    Save("b", ObjectType::kVm, "org-1", R"({"v":1})");
    PushAll();
    // Called at each point of the run, but moves the clock only at the one that the case names.
    auto step_back = [&](Point p) {
      if (c.point == p) clock_.StepBack(std::chrono::hours(1));
    };

    // A walk: everything it saves is later than its start.
    auto start = repo_->StoreTime();
    ASSERT_TRUE(start) << start.error().Text();
    step_back(kDuringWalk);
    Save("org-1", ObjectType::kOrg, std::nullopt, "{}");
    Save("a", ObjectType::kVm, "org-1", R"({"v":2})");
    Save("b", ObjectType::kVm, "org-1", R"({"v":1})");
    // All of the organisation's objects were saved again in this walk, so none is stale. With
    // times straight from the stepped clock they would fall before the start and be deleted.
    ASSERT_TRUE(repo_->DeleteByOrgIDWhereLtUpdated("org-1", *start));
    EXPECT_FALSE(Load("a").DeletedAt) << c.name;
    EXPECT_FALSE(Load("b").DeletedAt) << c.name;
    const Timestamp a_saved = Load("a").UpdatedAt;
    EXPECT_GT(a_saved, *start) << c.name;

    // A push; "a" changes again between its load and the copy of its mark.
    auto batch = repo_->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, 10);
    ASSERT_TRUE(batch);
    // Only "a" changed its data in the walk; the organisation and "b" were saved with equal data
    // and keep their marks.
    ASSERT_EQ(batch->size(), 1u) << c.name;
    step_back(kDuringPush);
    Save("a", ObjectType::kVm, "org-1", R"({"v":3})");
    EXPECT_GT(Load("a").UpdatedAt, a_saved) << c.name;
    // The mark now belongs to version 3 and is later than the batch, so neither the copy nor the
    // acknowledgement may touch it.
    ASSERT_TRUE(repo_->CopyUpdatedAtFromObjectToSyncState(*batch));
    ASSERT_TRUE(repo_->MarkBatchAsSynced(*batch));
    EXPECT_EQ(Pending(), std::vector<std::string>{"a"}) << c.name;

    step_back(kBetweenPushes);
    if (c.point == kWhileClosed) {
      step_back(kWhileClosed);
      // A new repository has no times in memory, so it has to take the latest one from the
      // database to stay ahead of it.
      repo_ = NewObjectRepository(db_, clock_);
    }
    const Timestamp last = Load("a").UpdatedAt;
    Save("c", ObjectType::kVm, "org-1", "{}");
    EXPECT_GT(Load("c").CreatedAt, last) << c.name;
    // "c" is created after "a" and so comes second in the ordered load.
    EXPECT_EQ(Pending(), (std::vector<std::string>{"a", "c"})) << c.name;
    PushAll();
    EXPECT_TRUE(Pending().empty()) << c.name;
    // More than makes up for the hour taken back, so the next case starts later than this one.
    clock_.Advance(std::chrono::hours(2));
  }
}

// A clock that throws from Now() while armed, as a faulty time source might.
class ThrowingClock final : public core::Clock {
 public:
  core::TimePoint Now() const override {
    if (armed) throw std::runtime_error("no time");
    return inner.Now();
  }
  core::TimePoint Steady() const override { return inner.Steady(); }
  std::atomic<bool> armed{false};
  core::ManualClock inner;

 protected:
  // Returns at once without waiting, so this clock suits only code that doesn't sleep on it.
  bool BlockUntil(std::unique_lock<std::mutex>&, std::stop_token, const std::function<core::TimePoint()>&,
                  const std::function<bool()>&) override {
    return false;
  }
};

// Runs `save` on its own thread and waits for it a bounded time; `unblock`
// runs when that time is up.
bool SavedInTime(const std::function<core::Status()>& save, const std::function<void()>& unblock = [] {}) {
  // A save that hangs is reported as false after 20 seconds instead of blocking the whole run with
  // no result.
  auto done = std::async(std::launch::async, save);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Must come before the wait, which has no time limit: it removes the load that kept the save
    // from ending. With the default, nothing is released.
    unblock();
    done.wait();
    return false;
  }
  auto st = done.get();
  EXPECT_TRUE(st) << st.error().Text();
  return true;
}

TEST_F(ObjectRepositoryTest, ExceptionInTheWriterFailsItsSavesAndLetsLaterOnesThrough) {
  ThrowingClock clock;
  auto repo = NewObjectRepository(db_, clock);
  // Armed only now, so creating the repository works and the first save meets the exception.
  clock.armed = true;
  auto st = repo->Save(ObjectToSave{"vm-1", ObjectType::kVm, "org-1", "{}", 1, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to save: no time");
  clock.armed = false;
  // If the failed writer had kept its role, this save would queue behind it and not return; the
  // time limit turns that into a failure.
  EXPECT_TRUE(SavedInTime([&] { return repo->Save(ObjectToSave{"vm-2", ObjectType::kVm, "org-1", "{}", 1, false}); }));
  // Only "vm-2" is stored, nothing of the save that threw.
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM objects"), 1);
}

// Savers that never stop coming must not keep one saver writing their groups.
TEST_F(ObjectRepositoryTest, WriterHandsOverWhileOthersKeepSaving) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([&, t] {
      // Ids repeat after 50, so the table stays small, while the growing number in the data makes
      // each save a real change.
      for (int i = 0; !stop; ++i) {
        auto st = repo_->Save(ObjectToSave{fmt::format("o-{}-{}", t, i % 50), ObjectType::kVm, "org-1",
                                           fmt::format(R"({{"i":{}}})", i), 1, false});
        EXPECT_TRUE(st);
      }
    });
  }
  // One hundred saves in a row must finish in time under this load. If they don't, the hook stops
  // the other threads and lets the caller return.
  EXPECT_TRUE(SavedInTime([&] {
    for (int i = 0; i < 100; ++i) {
      auto st = repo_->Save(ObjectToSave{fmt::format("mine-{}", i), ObjectType::kVm, "org-1", "{}", 1, false});
      if (!st) return st;
    }
    return core::Ok();
  }, [&] { stop = true; }));
  // Needed on the normal path too: the threads are joined at the end of the scope, and their loops
  // end only when this is set.
  stop = true;
}

// The writer finds another save queued after every group it writes (queued by
// the hook, so not left to timing): it must hand the writing over after a few
// groups instead of writing them all before its own save returns.
TEST_F(ObjectRepositoryTest, WriterWithSavesAlwaysQueuedHandsOver) {
  constexpr int kFeedLimit = 50;  // the hook stops queueing here, so a writer that never hands over ends too
  std::atomic<int> queued{0};
  const std::thread::id first_writer = std::this_thread::get_id();
  // Needs no lock, as only the first writer's thread goes past the first test in the hook.
  int fed = 0;  // saves queued behind the first writer's groups
  std::vector<std::jthread> others;
  std::unique_ptr<ObjectRepository> repo;
  GroupCommitHooks hooks;
  hooks.queued = [&] { ++queued; };
  // Runs after each written group. Groups written by other threads are passed over, so only the
  // turns taken by the test's own thread are fed.
  hooks.group_written = [&] {
    if (std::this_thread::get_id() != first_writer || fed == kFeedLimit) return;
    const int before = queued;
    // The number is raised and copied here, on the writer's thread, before the new thread starts.
    // The repository is taken by reference because it is created after the hooks.
    others.emplace_back([&repo, n = ++fed] {
      auto st = repo->Save(ObjectToSave{fmt::format("other-{}", n), ObjectType::kVm, "org-1", "{}", 1, false});
      EXPECT_TRUE(st) << st.error().Text();
    });
    // The hook returns only once the new save is in the queue, so the writer is sure to find work
    // when it looks again. The counter was read before the thread started, so its increase can't
    // be missed.
    EXPECT_TRUE(fakes::Eventually([&] { return queued > before; }));
  };
  repo = NewObjectRepository(db_, clock_, hooks);
  auto st = repo->Save(ObjectToSave{"mine", ObjectType::kVm, "org-1", "{}", 1, false});
  EXPECT_TRUE(st) << st.error().Text();
  // A writer that hands over after a few groups stops being fed there; reaching 50 means it went
  // on until the hook gave up.
  EXPECT_LT(fed, kFeedLimit) << "the first saver wrote every group queued behind it";
  // Joins the savers before the count, and before the repository, declared after them and so
  // destroyed first, goes away.
  others.clear();
  // Each save that was queued, plus "mine".
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM objects"), fed + 1);
}

// The stored data are read only when their hash differs; a differing hash is
// not a change by itself.
TEST_F(ObjectRepositoryTest, DataHashOnlyShortensTheChangeTest) {
  struct Case {
    const char* name;
    const char* stored_hash;  // SQL value put in place of the stored hash
    const char* data;
    bool changed;
  };
  // With nullptr the hash stays as the save wrote it. Reordered keys give other bytes and another
  // hash, so the full comparison decides, and it finds equal data. A missing or wrong hash must
  // lead to the same comparison and not be taken for a change.
  const Case cases[] = {
      {"same bytes", nullptr, R"({"a":1,"b":2})", false},
      {"members reordered: other hash, equal data", nullptr, R"({"b":2,"a":1})", false},
      {"changed data", nullptr, R"({"a":1,"b":3})", true},
      {"no stored hash (older row), same data", "NULL", R"({"a":1,"b":2})", false},
      {"wrong stored hash, same data", "42", R"({"a":1,"b":2})", false},
      {"wrong stored hash, changed data", "42", R"({"a":1,"b":3})", true},
  };
  for (const auto& c : cases) {
    const std::string id = std::string("vm-") + c.name;
    Tick();
    Save(id, ObjectType::kVm, "org-1", R"({"a":1,"b":2})");
    PushAll();
    if (c.stored_hash) {
      // The value is put in as SQL, so "NULL" becomes a real NULL and not a text.
      ExecOrFail(*db_, fmt::format("UPDATE sync_states SET data_hash = {} WHERE object_id = '{}'", c.stored_hash, id));
    }
    Tick();
    Save(id, ObjectType::kVm, "org-1", c.data);
    EXPECT_EQ(Pending(), c.changed ? std::vector<std::string>{id} : std::vector<std::string>{}) << c.name;
    // The new text is stored in each case, even when the object isn't pushed.
    EXPECT_EQ(Load(id).RawData, c.data) << c.name;
    PushAll();
  }
}

// A store migrated from the older schema: objects without a bookkeeping row
// get one, and the pending objects and their order stay.
TEST_F(ObjectRepositoryTest, MigrationKeepsThePendingObjectsOfAnOlderStore) {
  testing::TempDir older;
  // Leaves out the third file, so the first ApplyMigrations builds the store as it was before that
  // step.
  for (const char* name : {"1_create_tables.sql", "2_pending_pushes.sql"}) {
    std::filesystem::copy_file(testing::kMigrationFolder + "/" + name, older.File(name));
  }
  auto db = testing::OpenOrDie(dir_.File("older.db"));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(ApplyMigrations(*db, older.Path(), clock_));
  // Without the third migration these inserts make no bookkeeping rows. "late" was created at 0
  // and so leads the list, although it was updated last.
  ExecOrFail(*db, "INSERT INTO objects (id, version, type, org_id, created_at, updated_at, data) VALUES "
                  "('acked', 1, 4, 'o', 1, 2, ''), ('unmarked', 1, 4, 'o', 1, 2, ''), ('changed', 1, 4, 'o', 1, 2, ''), "
                  "('late', 1, 4, 'o', 0, 9, '')");
  // "acked" is in line, "changed" is behind by one, and "ghost" has no object. "unmarked" and
  // "late" get no row and count as pending for that reason.
  ExecOrFail(*db, "INSERT INTO sync_states (object_id, updated_at, synced_at) VALUES "
                  "('acked', 2, 2), ('changed', 2, 1), ('ghost', 3, NULL)");
  auto repo = NewObjectRepository(db, clock_);
  auto ids = [&] {
    auto list = repo->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, -1);
    EXPECT_TRUE(list) << list.error().Text();
    std::vector<std::string> out;
    // A failed load was reported above; the empty list lets the comparison go on.
    for (const auto& o : list.value_or(std::vector<Object>{})) out.push_back(o.Id);
    return out;
  };
  // "changed" and "unmarked" have the same times, so the id decides between them.
  const std::vector<std::string> want = {"late", "changed", "unmarked"};
  // Checked against the old schema first, which shows that the expected list held before the
  // migration.
  ASSERT_EQ(PlainJoinPending(*db, true, -1), want);
  // The files are known by name, so the two already applied are skipped and only the third runs.
  ASSERT_TRUE(ApplyMigrations(*db, testing::kMigrationFolder, clock_));
  EXPECT_EQ(ids(), want);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM objects WHERE id NOT IN (SELECT object_id FROM sync_states)"), 0);
  // Saves after the migration find the times held.
  clock_.Set(core::TimePoint(std::chrono::nanoseconds(5)));
  auto st = repo->Save(ObjectToSave{"new", ObjectType::kVm, "o", "{}", 1, false});
  ASSERT_TRUE(st) << st.error().Text();
  auto loaded = repo->LoadById("new");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_GT((*loaded)->CreatedAt, 9);
}

}  // namespace
}  // namespace quillmark::storage
