#include "storage/object_repository.h"

#include <condition_variable>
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

constexpr std::string_view kLoadById =
    "SELECT id, version, type, org_id, created_at, updated_at, deleted_at, data, raw_data FROM objects WHERE id = $1";

constexpr std::string_view kUpsertObject =
    "INSERT INTO objects (id, version, type, org_id, created_at, updated_at, deleted_at, data, raw_data) "
    "VALUES (:id, :version, :type, :org_id, :created_at, :updated_at, :deleted_at, :data, :raw_data) "
    "ON CONFLICT (id) DO UPDATE SET version = excluded.version, type = excluded.type, org_id = excluded.org_id, "
    "created_at = excluded.created_at, updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, "
    "data = excluded.data, raw_data = excluded.raw_data";

constexpr std::string_view kSetChangeMark =
    "INSERT INTO sync_states (object_id, updated_at) VALUES (?, ?) "
    "ON CONFLICT (object_id) DO UPDATE SET updated_at = excluded.updated_at";

// The engine copies marks from objects it loaded earlier; a save in between may
// have set a newer mark, which must survive so that its change is pushed too.
constexpr std::string_view kRaiseChangeMark =
    "INSERT INTO sync_states (object_id, updated_at) VALUES (?, ?) "
    "ON CONFLICT (object_id) DO UPDATE SET updated_at = max(sync_states.updated_at, excluded.updated_at)";

constexpr std::string_view kMarkStaleOfOrg =
    "UPDATE sync_states SET updated_at = :timestamp WHERE object_id IN (SELECT id FROM objects "
    "WHERE objects.id = sync_states.object_id AND objects.deleted_at IS NULL AND objects.org_id = :orgID "
    "AND objects.updated_at < :updatedAt)";

constexpr std::string_view kDeleteStaleOfOrg =
    "UPDATE objects SET deleted_at = :timestamp, updated_at = :timestamp "
    "WHERE deleted_at IS NULL AND org_id = :orgID AND updated_at < :updatedAt";

constexpr std::string_view kMarkOrgAndContent =
    "UPDATE sync_states SET updated_at = $1 WHERE object_id IN (SELECT id FROM objects o "
    "WHERE o.id = sync_states.object_id AND o.deleted_at IS NULL AND (o.org_id = $2 OR o.id = $3))";

constexpr std::string_view kDeleteOrgAndContent =
    "UPDATE objects SET deleted_at = $1, updated_at = $2 WHERE deleted_at IS NULL AND (org_id = $3 OR id = $4)";

constexpr std::string_view kTouchOrgUsers =
    "UPDATE objects SET updated_at = $1 WHERE type = $2 AND deleted_at IS NULL AND org_id = $3";

constexpr std::string_view kMarkOrgUsers =
    "UPDATE sync_states SET updated_at = $1 WHERE object_id IN (SELECT id FROM objects o "
    "WHERE o.type = $2 AND o.deleted_at IS NULL AND o.org_id = $3)";

#define QM_OBJECT_COLUMNS                                                                                       \
  "objects.id, objects.version, objects.type, objects.org_id, objects.created_at, objects.updated_at, "         \
  "objects.deleted_at, objects.data, objects.raw_data"
#define QM_NOT_SYNCED_HEAD                                                                                        \
  "SELECT " QM_OBJECT_COLUMNS " FROM objects "                                                                    \
  "LEFT JOIN sync_states ON sync_states.object_id = objects.id "                                                  \
  "WHERE (sync_states.updated_at != sync_states.synced_at OR sync_states.synced_at IS NULL)"
#define QM_NOT_SYNCED_TAIL " ORDER BY objects.created_at ASC, objects.updated_at ASC LIMIT ?"
constexpr std::string_view kLoadNotSynced = QM_NOT_SYNCED_HEAD QM_NOT_SYNCED_TAIL;
constexpr std::string_view kLoadNotSyncedLive = QM_NOT_SYNCED_HEAD " AND objects.deleted_at IS NULL" QM_NOT_SYNCED_TAIL;

// The same rows through the indexes of the second migration: the pending rows
// come from their partial index and are ordered on the narrow entries of the
// covering index, objects without a bookkeeping row from a scan of that index,
// and only the rows of one batch are read whole. The plain join reads every
// object's row in push order, on every push. CROSS JOIN keeps the pending rows
// outside; INDEXED BY keeps the planner on the covering index, which it would
// not pick over the primary key's.
#define QM_PENDING_HEAD                                                                                           \
  "SELECT " QM_OBJECT_COLUMNS " FROM objects WHERE objects.rowid IN (SELECT pending FROM ("                       \
  "SELECT o.rowid AS pending, o.created_at AS created, o.updated_at AS updated "                                  \
  "FROM sync_states s CROSS JOIN objects o INDEXED BY objects_id_push_order ON o.id = s.object_id "               \
  "WHERE (s.updated_at != s.synced_at OR s.synced_at IS NULL)"
#define QM_PENDING_UNMARKED                                                                                       \
  " UNION ALL SELECT o.rowid, o.created_at, o.updated_at FROM objects o INDEXED BY objects_id_push_order "        \
  "WHERE NOT EXISTS (SELECT 1 FROM sync_states s WHERE s.object_id = o.id)"
#define QM_PENDING_ORDER                                                                                          \
  ") ORDER BY created ASC, updated ASC LIMIT ?) ORDER BY objects.created_at ASC, objects.updated_at ASC"
constexpr std::string_view kLoadPending = QM_PENDING_HEAD QM_PENDING_UNMARKED QM_PENDING_ORDER;
constexpr std::string_view kLoadPendingLive =
    QM_PENDING_HEAD " AND o.deleted_at IS NULL" QM_PENDING_UNMARKED " AND o.deleted_at IS NULL" QM_PENDING_ORDER;
#undef QM_OBJECT_COLUMNS
#undef QM_NOT_SYNCED_HEAD
#undef QM_NOT_SYNCED_TAIL
#undef QM_PENDING_HEAD
#undef QM_PENDING_UNMARKED
#undef QM_PENDING_ORDER

constexpr std::string_view kMarkAsSynced = "UPDATE sync_states SET synced_at = :synced_at WHERE object_id = :object_id";
constexpr std::string_view kMarkAllAsUnsynced = "UPDATE sync_states SET synced_at = ?";
constexpr std::string_view kDeleteSyncStates = "DELETE FROM sync_states";
constexpr std::string_view kDeleteObjects = "DELETE FROM objects";

template <class T>
core::Status ScanTs(const Statement& st, int column, T& target) {
  const ColumnKind kind = st.Kind(column);  // before any conversion by Int()
  return ScanTimestamp(kind, kind == ColumnKind::kInteger ? st.Int(column) : 0, target);
}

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

core::Status Execute(Connection& c, std::string_view sql, const auto& bind) {
  auto st = c.Prepare(sql);
  if (!st) return core::Fail(st.error());
  bind(*st);
  return st->Run();
}

core::Error ChangeMarkError(std::string_view id, core::Error cause) {
  return core::Error::Wrap(fmt::format("failed to update sync_state for '{}' object", id), std::move(cause));
}

class SqliteObjectRepository final : public ObjectRepository {
 public:
  SqliteObjectRepository(std::shared_ptr<Database> db, const core::Clock& clock) : db_(std::move(db)), clock_(clock) {}

  core::Result<std::optional<Object>> LoadById(std::string_view id) override {
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to load object", lease.error());
    return Load(**lease, id);
  }

  // The load and the change test run beside other savers; the writes of all
  // saves waiting at the same moment then go into one transaction (one commit),
  // each save keeping its own outcome.
  core::Status Save(const ObjectToSave& in) override {
    PendingSave save(in);
    {
      auto lease = db_->Acquire();
      if (!lease) return core::Fail(lease.error());
      auto stored = Load(**lease, in.ID);
      if (!stored) return core::Fail(stored.error());
      if (*stored && (*stored)->Type != in.Type) {
        return core::Fail(fmt::format("object type can't be changed: {}", in.ID));
      }
      save.fresh = !*stored || (*stored)->DeletedAt.has_value();
      if (!save.fresh) save.created_at = (*stored)->CreatedAt;
      save.changed = in.Sync || save.fresh;
      if (!save.changed) {
        const Object& old = **stored;
        const bool raw = object::KeepsRawData(in.Version);
        const std::string_view old_raw = old.RawData ? std::string_view(*old.RawData) : std::string_view();
        save.changed = !object::IsDataEqual(in.Version, raw ? std::string_view() : std::string_view(in.Data),
                                            raw ? std::string_view(in.Data) : std::string_view(), old.Version,
                                            old.Data, old_raw);
      }
    }
    std::unique_lock lock(group_mutex_);
    group_.push_back(&save);
    if (leading_) {
      group_done_.wait(lock, [&] { return save.done; });
      return save.result;
    }
    leading_ = true;
    while (!group_.empty()) {
      std::vector<PendingSave*> batch;
      batch.swap(group_);
      lock.unlock();
      WriteGroup(batch);
      lock.lock();
      for (PendingSave* p : batch) p->done = true;
      group_done_.notify_all();
    }
    leading_ = false;
    return save.result;
  }

  core::Status DeleteByOrgIDWhereLtUpdated(std::string_view org_id, Timestamp threshold) override {
    const Timestamp now = Now();
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to start transaction", lease.error());
    Connection& c = **lease;
    auto writer = db_->LockWriter();
    if (auto st = c.Begin(); !st) return core::Wrapf("failed to start transaction", st.error());
    Transaction tx(c);
    auto bind = [&](Statement& st) {
      st.Bind(":timestamp", now).Bind(":orgID", org_id).Bind(":updatedAt", threshold);
    };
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
    if ((*org)->DeletedAt) return core::Ok();

    const Timestamp now = Now();
    auto writer = db_->LockWriter();
    if (auto st = c.Begin(); !st) return core::Wrapf("failed to start transaction", st.error());
    Transaction tx(c);
    auto marked = Execute(c, kMarkOrgAndContent, [&](Statement& st) { st.Bind(1, now).Bind(2, org_id).Bind(3, org_id); });
    if (!marked) return core::Wrapf("failed to update sync states", marked.error());
    auto deleted = Execute(c, kDeleteOrgAndContent,
                           [&](Statement& st) { st.Bind(1, now).Bind(2, now).Bind(3, org_id).Bind(4, org_id); });
    if (!deleted) return core::Wrapf("failed to update objects", deleted.error());
    return tx.Commit();
  }

  core::Status MarkOrgUsersAsUnsynced(std::string_view org_id) override {
    const Timestamp now = Now();
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to update objects", lease.error());
    Connection& c = **lease;
    auto writer = db_->LockWriter();
    auto bind = [&](Statement& st) {
      st.Bind(1, now).Bind(2, static_cast<std::int64_t>(object::ObjectType::kUser)).Bind(3, org_id);
    };
    if (auto st = Execute(c, kTouchOrgUsers, bind); !st) return core::Wrapf("failed to update objects", st.error());
    if (auto st = Execute(c, kMarkOrgUsers, bind); !st) return core::Wrapf("failed to update sync states", st.error());
    return core::Ok();
  }

  core::Result<std::vector<Object>> LoadNotSyncedOrderCreatedAscUpdatedAsc(bool with_deleted,
                                                                           std::int64_t limit) override {
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to load objects", lease.error());
    auto pending = (*lease)->Prepare(with_deleted ? kLoadPending : kLoadPendingLive);
    if (pending) return LoadRows(*pending, limit);
    // Without the second migration's indexes, the plain join (slow on large stores).
    if (pending.error().Text().find("no such index") == std::string::npos) {
      return core::Wrapf("failed to load objects", pending.error());
    }
    auto st = (*lease)->Prepare(with_deleted ? kLoadNotSynced : kLoadNotSyncedLive);
    if (!st) return core::Wrapf("failed to load objects", st.error());
    return LoadRows(*st, limit);
  }

  core::Status CopyUpdatedAtFromObjectToSyncState(const std::vector<Object>& objects) override {
    if (objects.empty()) return core::Ok();
    auto lease = db_->Acquire();
    if (!lease) return core::Fail(lease.error());
    auto writer = db_->LockWriter();
    for (const Object& o : objects) {
      if (auto st = SetChangeMark(**lease, o.Id, o.UpdatedAt, kRaiseChangeMark); !st) {
        return core::Fail(ChangeMarkError(o.Id, st.error()));
      }
    }
    return core::Ok();
  }

  core::Status MarkAsSynced(const Object& o) override {
    auto st = db_->Write(kMarkAsSynced, [&](Statement& s) { s.Bind(":synced_at", o.UpdatedAt).Bind(":object_id", o.Id); });
    if (!st) return core::Wrapf("failed to update sync state", st.error());
    return core::Ok();
  }

  core::Status MarkAllAsUnsynced() override {
    auto st = db_->Write(kMarkAllAsUnsynced, [](Statement& s) { s.Bind(1, std::int64_t{0}); });
    if (!st) return core::Wrapf("failed to update sync_states", st.error());
    return core::Ok();
  }

  core::Status Clean() override {
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to delete sync states", lease.error());
    auto writer = db_->LockWriter();
    auto none = [](Statement&) {};
    if (auto st = Execute(**lease, kDeleteSyncStates, none); !st) return core::Wrapf("failed to delete sync states", st.error());
    if (auto st = Execute(**lease, kDeleteObjects, none); !st) return core::Wrapf("failed to delete objects", st.error());
    return core::Ok();
  }

 private:
  struct PendingSave {
    explicit PendingSave(const ObjectToSave& object) : in(object) {}
    const ObjectToSave& in;
    bool fresh = true;
    Timestamp created_at = 0;  // kept when not fresh
    bool changed = true;
    core::Status result;
    bool done = false;
  };

  // Writes each save's row (and change mark when it changed) in one transaction.
  // A save whose statement fails gets that failure alone (SQLite undoes the one
  // statement); if the transaction itself is lost, every save in it gets that error.
  void WriteGroup(const std::vector<PendingSave*>& batch) {
    auto fail_all = [&](const core::Error& e) {
      for (PendingSave* p : batch) {
        if (p->result) p->result = core::Fail(e);
      }
    };
    auto lease = db_->Acquire();
    if (!lease) return fail_all(lease.error());
    Connection& c = **lease;
    auto writer = db_->LockWriter();
    if (auto st = c.Begin(); !st) return fail_all(st.error());
    Transaction tx(c);
    const Timestamp now = Now();
    for (PendingSave* p : batch) {
      p->result = WriteOne(c, *p, now);
      if (!p->result && c.AutoCommit()) return fail_all(p->result.error());
    }
    if (auto st = tx.Commit(); !st) fail_all(st.error());
  }

  static core::Result<std::vector<Object>> LoadRows(Statement& st, std::int64_t limit) {
    st.Bind(1, limit);
    std::vector<Object> out;
    while (true) {
      auto row = st.Step();
      if (!row) return core::Wrapf("failed to load objects", row.error());
      if (!*row) return out;
      auto o = ScanObject(st);
      if (!o) return core::Wrapf("failed to load objects", o.error());
      out.push_back(std::move(*o));
    }
  }

  static core::Status WriteOne(Connection& c, const PendingSave& p, Timestamp now) {
    const ObjectToSave& in = p.in;
    const bool raw = object::KeepsRawData(in.Version);
    auto upsert = Execute(c, kUpsertObject, [&](Statement& st) {
      st.Bind(":id", in.ID)
          .Bind(":version", in.Version)
          .Bind(":type", static_cast<std::int64_t>(in.Type))
          .Bind(":org_id", in.OrgID)
          .Bind(":created_at", p.fresh ? now : p.created_at)
          .Bind(":updated_at", now)
          .BindNull(":deleted_at")
          .Bind(":data", raw ? std::string_view() : std::string_view(in.Data));
      if (raw) {
        st.BindBlob(":raw_data", std::string_view(in.Data));
      } else {
        st.BindNull(":raw_data");
      }
    });
    if (!upsert) return upsert;
    if (!p.changed) return core::Ok();
    return SetChangeMark(c, in.ID, now);
  }

  Timestamp Now() const { return object::NowUnixNanoByClock(clock_); }

  static core::Result<std::optional<Object>> Load(Connection& c, std::string_view id) {
    auto st = c.Prepare(kLoadById);
    if (!st) return core::Wrapf("failed to load object", st.error());
    st->Bind(1, id);
    auto row = st->Step();
    if (!row) return core::Wrapf("failed to load object", row.error());
    if (!*row) return std::optional<Object>();
    auto o = ScanObject(*st);
    if (!o) return core::Wrapf("failed to load object", o.error());
    return std::optional<Object>(std::move(*o));
  }

  static core::Status SetChangeMark(Connection& c, std::string_view id, Timestamp mark,
                                    std::string_view sql = kSetChangeMark) {
    auto st = Execute(c, sql, [&](Statement& s) { s.Bind(1, id).Bind(2, mark); });
    if (!st) return core::Fail(ChangeMarkError(id, st.error()));
    return core::Ok();
  }

  std::shared_ptr<Database> db_;
  const core::Clock& clock_;
  std::mutex group_mutex_;
  std::condition_variable group_done_;
  std::vector<PendingSave*> group_;  // saves waiting for the next transaction
  bool leading_ = false;             // a saver is writing groups
};

}  // namespace

std::unique_ptr<ObjectRepository> NewObjectRepository(std::shared_ptr<Database> db, const core::Clock& clock) {
  return std::make_unique<SqliteObjectRepository>(std::move(db), clock);
}

}  // namespace quillmark::storage
