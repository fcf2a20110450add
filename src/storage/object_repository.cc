/*
 * Keeps objects in one SQLite table and their push bookkeeping in another, and decides at each
 * save whether the object has to be pushed again. Saves queue up as chains in WriteInGroup; one
 * waiting thread becomes the writer and hands a batch to WriteGroup, where Decide compares each
 * save with the stored row and WriteOne then writes it. The other write methods go to the database
 * without this queue. Store times come from Issue, whose rising counter orders the writes. A row
 * is pending while its change mark differs from synced_at, so acknowledging means copying the
 * pushed object's time into synced_at.
 */
#include "storage/object_repository.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"
#include "storage/database.h"

namespace quillmark::storage {
namespace {

using object::Object;
using object::ObjectToSave;
using object::Timestamp;

// ScanObject reads these columns by position, so their order must match its indexes 0 to 8.
// Tombstones are found too, since deleted_at is not filtered.
constexpr std::string_view kLoadById =
    "SELECT id, version, type, org_id, created_at, updated_at, deleted_at, data, raw_data FROM objects WHERE id = $1";

// Replaces every column of a stored row, created_at included, so the caller has to pass the old
// created_at to keep it. Binding a null deleted_at is what revives a tombstone.
constexpr std::string_view kUpsertObject =
    "INSERT INTO objects (id, version, type, org_id, created_at, updated_at, deleted_at, data, raw_data) "
    "VALUES (:id, :version, :type, :org_id, :created_at, :updated_at, :deleted_at, :data, :raw_data) "
    "ON CONFLICT (id) DO UPDATE SET version = excluded.version, type = excluded.type, org_id = excluded.org_id, "
    "created_at = excluded.created_at, updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, "
    "data = excluded.data, raw_data = excluded.raw_data";

// What a save needs to decide on a change, without the stored data.
constexpr std::string_view kLoadForSave =
    "SELECT o.type, o.created_at, o.deleted_at, o.version, s.data_hash FROM objects o "
    "LEFT JOIN sync_states s ON s.object_id = o.id WHERE o.id = ?";

// Read only when the hash cannot settle whether the data changed, because the data columns may be
// large.
constexpr std::string_view kLoadData = "SELECT version, data, raw_data FROM objects WHERE id = ?";

// A save's bookkeeping: the push order and data hash always, the change mark
// when the save changed the object.
constexpr std::string_view kSaveBookkeeping =
    "INSERT INTO sync_states (object_id, updated_at, created_at, object_updated_at, data_hash) "
    "VALUES (:id, :updated_at, :created_at, :updated_at, :hash) "
    "ON CONFLICT (object_id) DO UPDATE SET created_at = excluded.created_at, "
    "object_updated_at = excluded.object_updated_at, data_hash = excluded.data_hash, "
    "updated_at = CASE WHEN :changed THEN excluded.updated_at ELSE sync_states.updated_at END";

// The engine copies marks from objects it loaded earlier; a save in between may
// have set a newer mark, which must survive so that its change is pushed too.
constexpr std::string_view kRaiseChangeMark =
    "INSERT INTO sync_states (object_id, updated_at, created_at, object_updated_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (object_id) DO UPDATE SET updated_at = max(sync_states.updated_at, excluded.updated_at)";

// Each statement that moves objects.updated_at moves its copy beside the mark.
constexpr std::string_view kMarkStaleOfOrg =
    "UPDATE sync_states SET updated_at = :timestamp, object_updated_at = :timestamp WHERE object_id IN "
    "(SELECT id FROM objects WHERE objects.deleted_at IS NULL AND objects.org_id = :orgID "
    "AND objects.updated_at < :updatedAt)";

// Has to run after kMarkStaleOfOrg: it changes deleted_at and updated_at, the columns by which
// both statements choose their rows, so the marks could no longer find them afterwards.
constexpr std::string_view kDeleteStaleOfOrg =
    "UPDATE objects SET deleted_at = :timestamp, updated_at = :timestamp "
    "WHERE deleted_at IS NULL AND org_id = :orgID AND updated_at < :updatedAt";

// The organisation's own row is matched by id and its content by org_id, so $2 and $3 both take
// the organisation id. Runs before kDeleteOrgAndContent, which makes the deleted_at test fail for
// these rows.
constexpr std::string_view kMarkOrgAndContent =
    "UPDATE sync_states SET updated_at = $1, object_updated_at = $1 WHERE object_id IN (SELECT id FROM objects o "
    "WHERE o.deleted_at IS NULL AND (o.org_id = $2 OR o.id = $3))";

constexpr std::string_view kDeleteOrgAndContent =
    "UPDATE objects SET deleted_at = $1, updated_at = $2 WHERE deleted_at IS NULL AND (org_id = $3 OR id = $4)";

// Moves only updated_at, which kMarkOrgUsers does not test, so both statements choose the same
// users in either order.
constexpr std::string_view kTouchOrgUsers =
    "UPDATE objects SET updated_at = $1 WHERE type = $2 AND deleted_at IS NULL AND org_id = $3";

// Numbers its parameters as kTouchOrgUsers does, so that MarkUsers can use one binder for both.
constexpr std::string_view kMarkOrgUsers =
    "UPDATE sync_states SET updated_at = $1, object_updated_at = $1 WHERE object_id IN (SELECT id FROM objects o "
    "WHERE o.type = $2 AND o.deleted_at IS NULL AND o.org_id = $3)";

// The largest time the store holds: the bookkeeping rows carry every object's
// created_at and updated_at (a tombstone's deleted_at is its updated_at).
constexpr std::string_view kLargestTime =
    "SELECT max(max(updated_at, ifnull(synced_at, 0), created_at, object_updated_at)) FROM sync_states";

// The same column order as in kLoadById, because ScanObject decodes the rows of both queries.
#define QM_OBJECT_COLUMNS                                                                                       \
  "objects.id, objects.version, objects.type, objects.org_id, objects.created_at, objects.updated_at, "         \
  "objects.deleted_at, objects.data, objects.raw_data"
// The same rows read in push order from the index of pending bookkeeping rows,
// which holds each object's times: a push reads its batch and no more. Every
// object has a bookkeeping row from its first save, so the inner join loses none.
#define QM_PENDING_HEAD                                                                                           \
  "SELECT " QM_OBJECT_COLUMNS " FROM sync_states s INDEXED BY sync_states_push_order "                            \
  "CROSS JOIN objects ON objects.id = s.object_id WHERE (s.updated_at != s.synced_at OR s.synced_at IS NULL)"
// The limit is the query's sole parameter; LoadRows binds it, and SQLite takes a negative value as
// no limit.
#define QM_PENDING_TAIL " ORDER BY s.created_at ASC, s.object_updated_at ASC, s.object_id ASC LIMIT ?"
constexpr std::string_view kLoadPending = QM_PENDING_HEAD QM_PENDING_TAIL;
constexpr std::string_view kLoadPendingLive = QM_PENDING_HEAD " AND objects.deleted_at IS NULL" QM_PENDING_TAIL;
#undef QM_OBJECT_COLUMNS
#undef QM_NOT_SYNCED_HEAD
#undef QM_NOT_SYNCED_TAIL
#undef QM_PENDING_HEAD
#undef QM_PENDING_TAIL

// A plain update: an object without a bookkeeping row matches nothing, which is not an error.
constexpr std::string_view kMarkAsSynced = "UPDATE sync_states SET synced_at = :synced_at WHERE object_id = :object_id";
constexpr std::string_view kMarkAllAsUnsynced = "UPDATE sync_states SET synced_at = ?";
constexpr std::string_view kDeleteSyncStates = "DELETE FROM sync_states";
constexpr std::string_view kDeleteObjects = "DELETE FROM objects";

// Serves both plain and optional timestamps. Int() is called just for integer columns; for other
// kinds 0 is passed along with the kind, and ScanTimestamp decides what that means for the target.
template <class T>
core::Status ScanTs(const Statement& st, int column, T& target) {
  const ColumnKind kind = st.Kind(column);  // before any conversion by Int()
  return ScanTimestamp(kind, kind == ColumnKind::kInteger ? st.Int(column) : 0, target);
}

// Decodes the current row of a query with the kLoadById column order. A timestamp that cannot be
// read fails the whole object, while a null org_id or raw_data leaves the field at its default.
core::Result<Object> ScanObject(const Statement& st) {
  Object o;
  o.Id = st.Text(0);
  o.Version = st.Int(1);
  o.Type = static_cast<object::ObjectType>(st.Int(2));
  if (st.Kind(3) != ColumnKind::kNull) o.OrgId = std::string(st.Text(3));
  if (auto s = ScanTs(st, 4, o.CreatedAt); !s) return core::Fail(s.error());
  if (auto s = ScanTs(st, 5, o.UpdatedAt); !s) return core::Fail(s.error());
  if (auto s = ScanTs(st, 6, o.DeletedAt); !s) return core::Fail(s.error());
  o.Data = st.Text(7);
  if (st.Kind(8) != ColumnKind::kNull) o.RawData = std::string(st.Blob(8));
  return o;
}

// The binder runs only after a successful prepare, so it can use the statement without checking
// it.
core::Status Execute(Connection& c, std::string_view sql, const auto& bind) {
  auto st = c.Prepare(sql);
  if (!st) return core::Fail(st.error());
  bind(*st);
  return st->Run();
}

core::Error ChangeMarkError(std::string_view id, core::Error cause) {
  return core::Error::Wrap(fmt::format("failed to update sync_state for '{}' object", id), std::move(cause));
}

// Each save reuses this one name, which works because a savepoint is released before the next is
// opened. ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE is needed after a
// failure as well.
constexpr std::string_view kSavepoint = "SAVEPOINT save";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO save";
constexpr std::string_view kReleaseSavepoint = "RELEASE save";

// A writer hands over to a waiting saver after this many groups, so that no
// saver stays the writer for a whole walk.
constexpr int kMaxGroupsPerWriter = 4;
// Store times step by at least this much: a microsecond, so that they stay
// distinct in the management service's microsecond times.
constexpr Timestamp kTimeStep = 1000;

// Stored in data_hash and compared at the next save. The standard library does not promise the
// same value in another build; a differing hash costs at most a full comparison in Decide. The
// cast may give a negative number, which does no harm as only equality is tested.
std::int64_t DataHash(std::string_view data) {
  return static_cast<std::int64_t>(std::hash<std::string_view>{}(data));
}

core::Status Run(Connection& c, std::string_view sql) {
  return Execute(c, sql, [](Statement&) {});
}

// Methods that open a transaction take a connection lease, then the writer lock, then begin.
// Locals are destroyed in reverse order, so the Transaction object goes before the lock and the
// lease; keep the declarations in this order.
class SqliteObjectRepository final : public ObjectRepository {
 public:
  SqliteObjectRepository(std::shared_ptr<Database> db, const core::Clock& clock, GroupCommitHooks hooks)
      : db_(std::move(db)), clock_(clock), hooks_(std::move(hooks)) {}

  core::Result<std::optional<Object>> LoadById(std::string_view id) override {
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to load object", lease.error());
    return Load(**lease, id);
  }

  core::Status Save(const ObjectToSave& in) override { return SaveOne(in, std::nullopt); }

  // The chain lives in this stack frame and refers to the caller's objects without copying them.
  // That holds because the call blocks until the chain has been handled. An empty span returns at
  // once and never joins the queue.
  core::Status SaveAll(std::span<const ObjectToSave> objects) override {
    if (objects.empty()) return core::Ok();
    PendingChain chain;
    chain.saves.reserve(objects.size());
    for (const ObjectToSave& in : objects) chain.saves.emplace_back(in);
    return WriteInGroup(chain);
  }

  core::Status SaveMarkingOrgUsers(const ObjectToSave& in, std::string_view org_id) override {
    return SaveOne(in, org_id);
  }

  // Takes no writer lock and writes nothing. The counter in memory remembers the time given out,
  // so a save that starts afterwards gets a later one.
  core::Result<Timestamp> StoreTime() override {
    auto lease = db_->Acquire();
    if (!lease) return core::Fail(lease.error());
    return Issue(**lease);
  }

  // The comparison is strict: with a threshold of 5000, an object updated at 4000 becomes a
  // tombstone and one updated at 5000 stays live.
  core::Status DeleteByOrgIDWhereLtUpdated(std::string_view org_id, Timestamp threshold) override {
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to start transaction", lease.error());
    Connection& c = **lease;
    auto writer = db_->LockWriter();
    if (auto st = c.Begin(); !st) return core::Wrapf("failed to start transaction", st.error());
    Transaction tx(c);
    // One time serves both statements, so a tombstone's deleted_at, updated_at, change mark and
    // the copy in object_updated_at are all equal.
    auto now = Issue(c);
    if (!now) return core::Wrapf("failed to start transaction", now.error());
    auto bind = [&](Statement& st) {
      st.Bind(":timestamp", *now).Bind(":orgID", org_id).Bind(":updatedAt", threshold);
    };
    // The marks go first, while the rows still satisfy the conditions that the next statement
    // changes.
    if (auto st = Execute(c, kMarkStaleOfOrg, bind); !st) return core::Wrapf("failed to update sync_states", st.error());
    if (auto st = Execute(c, kDeleteStaleOfOrg, bind); !st) return core::Wrapf("failed to update objects", st.error());
    return tx.Commit();
  }

  core::Status DeleteWithOrgByOrgID(std::string_view org_id) override {
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to load object", lease.error());
    Connection& c = **lease;
    auto org = Load(c, org_id);
    if (!org) return core::Fail(org.error());
    if (!*org) {
      core::LogWarn("management agent has no info about deleted organization", {{"orgID", org_id}});
      return core::Ok();
    }
    // Leaving an existing tombstone alone keeps its mark, so repeating the delete does not cause
    // another push. The check runs before the writer lock is taken; if another thread deletes the
    // organisation in between, the deleted_at tests in the statements skip its row.
    if ((*org)->DeletedAt) return core::Ok();

    auto writer = db_->LockWriter();
    if (auto st = c.Begin(); !st) return core::Wrapf("failed to start transaction", st.error());
    Transaction tx(c);
    auto now = Issue(c);
    if (!now) return core::Wrapf("failed to start transaction", now.error());
    auto marked =
        Execute(c, kMarkOrgAndContent, [&](Statement& st) { st.Bind(1, *now).Bind(2, org_id).Bind(3, org_id); });
    if (!marked) return core::Wrapf("failed to update sync states", marked.error());
    auto deleted = Execute(c, kDeleteOrgAndContent,
                           [&](Statement& st) { st.Bind(1, *now).Bind(2, *now).Bind(3, org_id).Bind(4, org_id); });
    if (!deleted) return core::Wrapf("failed to update objects", deleted.error());
    return tx.Commit();
  }

  core::Status MarkOrgUsersAsUnsynced(std::string_view org_id) override {
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to update objects", lease.error());
    Connection& c = **lease;
    auto writer = db_->LockWriter();
    if (auto st = c.Begin(); !st) return core::Wrapf("failed to update objects", st.error());
    Transaction tx(c);
    if (auto st = MarkUsers(c, org_id); !st) return st;
    return tx.Commit();
  }

  core::Result<std::vector<Object>> LoadNotSyncedOrderCreatedAscUpdatedAsc(bool with_deleted,
                                                                           std::int64_t limit) override {
    return LoadNotSyncedOrderCreatedAscUpdatedAsc(with_deleted, limit, {});
  }

  // The flag chooses between two fixed queries, and the held-back ids are filtered in LoadRows
  // rather than in SQL.
  core::Result<std::vector<Object>> LoadNotSyncedOrderCreatedAscUpdatedAsc(
      bool with_deleted, std::int64_t limit, const std::unordered_set<std::string>& excluded) override {
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to load objects", lease.error());
    // Needs the push-order index: the service refuses a store with migrations left.
    auto pending = (*lease)->Prepare(with_deleted ? kLoadPending : kLoadPendingLive);
    if (!pending) return core::Wrapf("failed to load objects", pending.error());
    return LoadRows(*pending, limit, excluded);
  }

  // On a conflict only the mark can change, and only upwards; synced_at and the data hash are left
  // as they are. A row inserted here has no data hash, so the next save cannot take the hash
  // shortcut.
  core::Status CopyUpdatedAtFromObjectToSyncState(const std::vector<Object>& objects) override {
    return EachInTransaction(objects, "", [](Connection& c, const Object& o) -> core::Status {
      auto st = Execute(c, kRaiseChangeMark,
                        [&](Statement& s) { s.Bind(1, o.Id).Bind(2, o.UpdatedAt).Bind(3, o.CreatedAt).Bind(4, o.UpdatedAt); });
      if (!st) return core::Fail(ChangeMarkError(o.Id, ChangeMarkError(o.Id, st.error())));
      return core::Ok();
    });
  }

  // Records the time of the object as it was loaded, not the current mark. If it was loaded at 100
  // and a save has since set the mark to 200, synced_at becomes 100, differs from 200, and the
  // object stays pending.
  core::Status MarkAsSynced(const Object& o) override {
    auto st = db_->Write(kMarkAsSynced, [&](Statement& s) { s.Bind(":synced_at", o.UpdatedAt).Bind(":object_id", o.Id); });
    if (!st) return core::Wrapf("failed to update sync state", st.error());
    return core::Ok();
  }

  core::Status MarkBatchAsSynced(const std::vector<Object>& objects) override {
    return EachInTransaction(objects, "failed to update sync state", [](Connection& c, const Object& o) {
      return Execute(c, kMarkAsSynced, [&](Statement& s) { s.Bind(":synced_at", o.UpdatedAt).Bind(":object_id", o.Id); });
    });
  }

  // Zero differs from any real change mark, so acknowledged rows become pending again while their
  // marks stay as they are.
  core::Status MarkAllAsUnsynced() override {
    auto st = db_->Write(kMarkAllAsUnsynced, [](Statement& s) { s.Bind(1, std::int64_t{0}); });
    if (!st) return core::Wrapf("failed to update sync_states", st.error());
    return core::Ok();
  }

  // Holds the writer lock across both statements so that no group of saves lands between them. The
  // time counter is not reset, so saves made after a clean still get later times than those before
  // it.
  core::Status Clean() override {
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to delete sync states", lease.error());
    auto writer = db_->LockWriter();
    if (auto st = Run(**lease, kDeleteSyncStates); !st) return core::Wrapf("failed to delete sync states", st.error());
    if (auto st = Run(**lease, kDeleteObjects); !st) return core::Wrapf("failed to delete objects", st.error());
    return core::Ok();
  }

 private:
  // The defaults describe an object that is not stored yet: fresh and changed, with no users to
  // mark. Decide leaves them alone when it finds no row.
  struct PendingSave {
    explicit PendingSave(const ObjectToSave& object) : in(object), hash(DataHash(object.Data)) {}
    // Refers to the caller's object, which must stay alive until the chain is done.
    const ObjectToSave& in;
    std::optional<std::string_view> users_of;  // organisation whose users to mark on a change
    bool fresh = true;
    Timestamp created_at = 0;  // kept when not fresh
    bool changed = true;
    // Set by Decide when users_of is given and the save revives a tombstone or changes the stored
    // data; a new object does not set it.
    bool mark_users = false;
    std::int64_t hash = 0;
  };

  // The saves of one caller, written in order; the first failure ends them.
  struct PendingChain {
    std::vector<PendingSave> saves;
    // Tells FailAll whether this chain loses work when the whole transaction is lost.
    std::size_t written = 0;  // saves that went into the transaction
    // Starts as success, and the writer sets it without holding group_mutex_. The owner may read
    // it only after seeing done, which is set under that mutex.
    core::Status result;
    bool done = false;
  };

  // The saves of all threads waiting at the same moment go into one transaction
  // (one commit), each in its own savepoint. The writer also loads and decides:
  // its connection's page cache stays warm, since only it writes, while that of
  // any other connection is dropped by every commit.
  core::Status SaveOne(const ObjectToSave& in, std::optional<std::string_view> users_of) {
    PendingChain chain;
    chain.saves.emplace_back(in);
    chain.saves.back().users_of = users_of;
    return WriteInGroup(chain);
  }

  // Fills in what the write needs, inside the writer's transaction; the stored
  // data are read only when their hash differs from the new data's.
  core::Status Decide(Connection& c, PendingSave& save) {
    const ObjectToSave& in = save.in;
    bool compare = false;
    {
      auto st = c.Prepare(kLoadForSave);
      if (!st) return core::Wrapf("failed to load object", st.error());
      st->Bind(1, in.ID);
      auto row = st->Step();
      if (!row) return core::Wrapf("failed to load object", row.error());
      // Not stored yet, so the defaults of PendingSave stand.
      if (!*row) return core::Ok();
      Timestamp created_at = 0;
      std::optional<Timestamp> deleted_at;
      if (auto s = ScanTs(*st, 1, created_at); !s) return core::Wrapf("failed to load object", s.error());
      if (auto s = ScanTs(*st, 2, deleted_at); !s) return core::Wrapf("failed to load object", s.error());
      // Also applies to tombstones: an id keeps its type even when the object is revived.
      if (static_cast<object::ObjectType>(st->Int(0)) != in.Type) {
        return core::Fail(fmt::format("object type can't be changed: {}", in.ID));
      }
      // A tombstone counts as a new object: it gets a new created_at, and its old data need no
      // comparison.
      save.fresh = deleted_at.has_value();
      save.created_at = created_at;
      save.changed = in.Sync || save.fresh;
      save.mark_users = save.users_of.has_value() && save.fresh;
      // The hash is null when the object has no bookkeeping row or the row was made without one.
      // The kind is tested first so that a null is not read as the number 0. The version must
      // match too, since equal bytes may mean something else under another version.
      const bool same_hash =
          st->Kind(4) == ColumnKind::kInteger && st->Int(4) == save.hash && st->Int(3) == in.Version;
      // The stored data are read only while a question is open. With Sync set and no users_of,
      // changed is already true and nothing is read; with Sync and users_of, the data still decide
      // whether the users are marked.
      compare = !save.fresh && !same_hash && (!save.changed || save.users_of);
    }
    if (!compare) return core::Ok();
    auto st = c.Prepare(kLoadData);
    if (!st) return core::Wrapf("failed to load object", st.error());
    st->Bind(1, in.ID);
    auto row = st->Step();
    if (!row) return core::Wrapf("failed to load object", row.error());
    if (!*row) return core::Ok();  // gone meanwhile: the upsert makes it anew
    // The version decides which column holds the data. The new data are passed on the matching
    // side and the other side stays empty, while the stored row is compared under its own version.
    const bool raw = object::KeepsRawData(in.Version);
    const std::string_view old_raw = st->Kind(2) == ColumnKind::kNull ? std::string_view() : st->Blob(2);
    const bool differs = !object::IsDataEqual(in.Version, raw ? std::string_view() : std::string_view(in.Data),
                                              raw ? std::string_view(in.Data) : std::string_view(), st->Int(0),
                                              st->Text(1), old_raw);
    // Sync may already have set changed, so the result is added to it. The users depend on a real
    // difference alone: a forced push of equal data does not mark them.
    save.changed = save.changed || differs;
    save.mark_users = save.users_of.has_value() && differs;
    return core::Ok();
  }

  // Any saver can become the writer. It queues its chain, then waits until another writer has
  // handled it or until nobody is writing, in which case it writes for everyone in the queue.
  core::Status WriteInGroup(PendingChain& save) {
    std::unique_lock lock(group_mutex_);
    group_.push_back(&save);
    if (hooks_.queued) hooks_.queued();
    // Both conditions can hold on waking, so done is tested again next: a saver whose chain is
    // finished must not take the writer's role.
    group_turn_.wait(lock, [&] { return save.done || !writing_; });
    if (save.done) return save.result;
    // This saver writes: its own save is in the first group.
    writing_ = true;
    // Gives up the writer's role on every way out, exceptions included; otherwise the waiting
    // savers would sleep forever. The mutex may be released at that moment, hence the relock.
    // Being declared after the lock, it is destroyed before it.
    struct Handover {
      SqliteObjectRepository& repo;
      std::unique_lock<std::mutex>& lock;
      ~Handover() {
        if (!lock.owns_lock()) lock.lock();
        repo.writing_ = false;
        repo.group_turn_.notify_all();
      }
    } handover{*this, lock};
    // After four groups the role passes on even if chains are still queued: the handover wakes
    // their owners, and one of them goes on as the writer.
    for (int groups = 0; groups < kMaxGroupsPerWriter && !group_.empty(); ++groups) {
      std::vector<PendingChain*> batch;
      batch.swap(group_);
      // Database work runs without the mutex, so other savers can queue meanwhile and form the
      // next group.
      lock.unlock();
      WriteGroupCatching(batch);
      if (hooks_.group_written) hooks_.group_written();
      lock.lock();
      // Done under the mutex. Once it is released, the owner may return and its chain on the stack
      // is gone, so the batch must not be touched after that.
      for (PendingChain* p : batch) p->done = true;
      group_turn_.notify_all();
    }
    return save.result;
  }

  // The transaction is lost: every chain that had a save in it fails with `e`; a
  // chain that failed on its first save keeps its own error.
  static void FailAll(const std::vector<PendingChain*>& batch, const core::Error& e) {
    for (PendingChain* p : batch) {
      // A chain that failed on its third save has written 2; those are lost with the transaction,
      // so the error of the transaction replaces its own.
      if (p->result || p->written > 0) p->result = core::Fail(e);
    }
  }

  // One thread writes for others here, so an exception must not leave this function: the chains of
  // the batch would not be marked done. It is turned into an error result for the batch instead.
  void WriteGroupCatching(const std::vector<PendingChain*>& batch) {
    try {
      WriteGroup(batch);
    } catch (const std::exception& e) {
      FailAll(batch, core::Error(fmt::format("failed to save: {}", e.what())));
    } catch (...) {
      FailAll(batch, core::Error("failed to save"));
    }
  }

  // Writes each save in its own savepoint of one transaction: a failed save
  // leaves nothing behind, the others commit. If the transaction itself is
  // lost, every save in it gets that error.
  void WriteGroup(const std::vector<PendingChain*>& batch) {
    auto lease = db_->Acquire();
    if (!lease) return FailAll(batch, lease.error());
    Connection& c = **lease;
    auto writer = db_->LockWriter();
    if (auto st = c.Begin(); !st) return FailAll(batch, st.error());
    Transaction tx(c);
    for (PendingChain* chain : batch) {
      for (PendingSave& p : chain->saves) {
        if (auto st = Run(c, kSavepoint); !st) return FailAll(batch, st.error());
        // The decision is made inside the transaction and under the writer lock, so the stored row
        // cannot change between the test and the write.
        auto written = Decide(c, p);
        if (written) written = WriteOne(c, p);
        if (!written) {
          chain->result = written;
          // SQLite may roll back the whole transaction by itself on some errors, such as a full
          // disk. The savepoint is then gone and the earlier saves of the batch with it, so the
          // batch fails as a whole.
          if (c.AutoCommit()) return FailAll(batch, written.error());
          if (auto st = Run(c, kRollbackToSavepoint); !st) return FailAll(batch, st.error());
        }
        if (auto st = Run(c, kReleaseSavepoint); !st) return FailAll(batch, st.error());
        // Ends this chain only, after its savepoint is released; the next chain in the batch is
        // still written.
        if (!written) break;
        ++chain->written;
      }
    }
    // Nothing is durable before the commit, so its failure overrides the successes recorded so
    // far.
    if (auto st = tx.Commit(); !st) FailAll(batch, st.error());
  }

  core::Status WriteOne(Connection& c, const PendingSave& p) {
    auto now = Issue(c);
    if (!now) return core::Fail(now.error());
    const ObjectToSave& in = p.in;
    const bool raw = object::KeepsRawData(in.Version);
    // A new object gets the same time as created_at and updated_at, while a stored one keeps its
    // created_at and with it its place in the push order.
    const Timestamp created_at = p.fresh ? *now : p.created_at;
    auto upsert = Execute(c, kUpsertObject, [&](Statement& st) {
      st.Bind(":id", in.ID)
          .Bind(":version", in.Version)
          .Bind(":type", static_cast<std::int64_t>(in.Type))
          .Bind(":org_id", in.OrgID)
          .Bind(":created_at", created_at)
          .Bind(":updated_at", *now)
          .BindNull(":deleted_at")
          .Bind(":data", raw ? std::string_view() : std::string_view(in.Data));
      if (raw) {
        st.BindBlob(":raw_data", std::string_view(in.Data));
      } else {
        st.BindNull(":raw_data");
      }
    });
    if (!upsert) return upsert;
    // For an unchanged save at 300 of an object marked 100, the mark stays 100 and
    // object_updated_at becomes 300, so an acknowledged object is not pushed again. A missing row
    // is inserted with the new mark whatever the changed flag says.
    auto kept = Execute(c, kSaveBookkeeping, [&](Statement& st) {
      st.Bind(":id", in.ID)
          .Bind(":updated_at", *now)
          .Bind(":created_at", created_at)
          .Bind(":hash", p.hash)
          .Bind(":changed", std::int64_t{p.changed ? 1 : 0});
    });
    if (!kept) return core::Fail(ChangeMarkError(in.ID, kept.error()));
    // Still inside this save's savepoint, so a failure to mark the users undoes the object's own
    // write as well.
    if (p.mark_users) return MarkUsers(c, *p.users_of);
    return core::Ok();
  }

  // Inside the caller's transaction.
  core::Status MarkUsers(Connection& c, std::string_view org_id) {
    auto now = Issue(c);
    if (!now) return core::Wrapf("failed to update objects", now.error());
    auto bind = [&](Statement& st) {
      st.Bind(1, *now).Bind(2, static_cast<std::int64_t>(object::ObjectType::kUser)).Bind(3, org_id);
    };
    if (auto st = Execute(c, kTouchOrgUsers, bind); !st) return core::Wrapf("failed to update objects", st.error());
    if (auto st = Execute(c, kMarkOrgUsers, bind); !st) return core::Wrapf("failed to update sync states", st.error());
    return core::Ok();
  }

  // Runs `each` for every object in one transaction; the first failure stops
  // and is returned (wrapped in `context` when given), the work before it stays.
  core::Status EachInTransaction(const std::vector<Object>& objects, std::string_view context,
                                 const std::function<core::Status(Connection&, const Object&)>& each) {
    if (objects.empty()) return core::Ok();
    auto wrap = [&](const core::Error& e) {
      return context.empty() ? core::Fail(e) : core::Wrapf(std::string(context), e);
    };
    auto lease = db_->Acquire();
    if (!lease) return wrap(lease.error());
    Connection& c = **lease;
    auto writer = db_->LockWriter();
    if (auto st = c.Begin(); !st) return wrap(st.error());
    Transaction tx(c);
    core::Status first;
    for (const Object& o : objects) {
      first = each(c, o);
      if (!first) break;
    }
    if (!first && c.AutoCommit()) return wrap(first.error());  // the transaction is lost with it
    // Commits even after a failed object, which keeps the work done before it. An error of the
    // commit itself is returned in preference to that first failure, because then nothing was
    // kept.
    if (auto st = tx.Commit(); !st) return wrap(st.error());
    if (!first) return wrap(first.error());
    return core::Ok();
  }

  static core::Result<std::vector<Object>> LoadRows(Statement& st, std::int64_t limit,
                                                    const std::unordered_set<std::string>& excluded) {
    // Held-back rows are read past, so the query may return that many more.
    st.Bind(1, limit < 0 ? std::int64_t{-1} : limit + static_cast<std::int64_t>(excluded.size()));
    std::vector<Object> out;
    std::string id;
    while (limit < 0 || out.size() < static_cast<std::size_t>(limit)) {
      auto row = st.Step();
      if (!row) return core::Wrapf("failed to load objects", row.error());
      if (!*row) break;
      if (!excluded.empty()) {
        // The set looks up by std::string, so the id is copied into a buffer that is reused from
        // row to row. Testing it before ScanObject saves decoding the data of rows that are
        // skipped.
        id.assign(st.Text(0));
        if (excluded.contains(id)) continue;
      }
      auto o = ScanObject(st);
      if (!o) return core::Wrapf("failed to load objects", o.error());
      out.push_back(std::move(*o));
    }
    return out;
  }

  // A time above every time issued or held, never below the clock.
  core::Result<Timestamp> Issue(Connection& c) {
    std::lock_guard lock(time_mutex_);
    // The counter is seeded from the store at the first use, so that times keep rising across
    // restarts. A failed read leaves seeded_ false and the next call tries again; an empty table
    // gives null and the counter stays at 0.
    if (!seeded_) {
      auto st = c.Prepare(kLargestTime);
      if (!st) return core::Fail(st.error());
      auto row = st->Step();
      if (!row) return core::Fail(row.error());
      if (*row && st->Kind(0) == ColumnKind::kInteger) last_issued_ = st->Int(0);
      seeded_ = true;
    }
    // With 5000000 issued last, a clock at 4999000 or 5000400 gives 5001000, and a clock at
    // 9000000 gives 9000000. A time whose transaction is rolled back is not issued again.
    last_issued_ = std::max(object::NowUnixNanoByClock(clock_), last_issued_ + kTimeStep);
    return last_issued_;
  }

  static core::Result<std::optional<Object>> Load(Connection& c, std::string_view id) {
    auto st = c.Prepare(kLoadById);
    if (!st) return core::Wrapf("failed to load object", st.error());
    st->Bind(1, id);
    auto row = st->Step();
    if (!row) return core::Wrapf("failed to load object", row.error());
    // A missing object is an empty result, not an error, and callers tell the two apart.
    if (!*row) return std::optional<Object>();
    auto o = ScanObject(*st);
    if (!o) return core::Wrapf("failed to load object", o.error());
    return std::optional<Object>(std::move(*o));
  }

  std::shared_ptr<Database> db_;
  const core::Clock& clock_;
  const GroupCommitHooks hooks_;
  // Guards group_, writing_ and the done flag of the queued chains. It is not held during database
  // work.
  std::mutex group_mutex_;
  // Signalled after each group and when the writer's role becomes free. All waiters are woken
  // because each waits for its own chain.
  std::condition_variable group_turn_;
  std::vector<PendingChain*> group_;  // saves waiting for the next transaction
  bool writing_ = false;             // a saver is writing groups
  // Guards seeded_ and last_issued_. It is taken after the lease and, in writes, after the writer
  // lock; keep that order.
  std::mutex time_mutex_;
  bool seeded_ = false;
  Timestamp last_issued_ = 0;
};

}  // namespace

// Does not touch the database: the largest stored time is read when the first time is issued.
std::unique_ptr<ObjectRepository> NewObjectRepository(std::shared_ptr<Database> db, const core::Clock& clock,
                                                      GroupCommitHooks hooks) {
  return std::make_unique<SqliteObjectRepository>(std::move(db), clock, std::move(hooks));
}

}  // namespace quillmark::storage
