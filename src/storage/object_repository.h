#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "object/object.h"

namespace quillmark::storage {

class Database;

// What the inventory mapping needs of the object store.
// Implementations are thread-safe; the database serialises concurrent writes.
class ObjectStorage {
 public:
  virtual ~ObjectStorage() = default;

  // The stored object, or none. Failure: "failed to load object: %w".
  virtual core::Result<std::optional<object::Object>> LoadById(std::string_view id) = 0;

  // Upserts the object with updated_at now. created_at is now for a new object and for a
  // revived tombstone, otherwise kept. The change mark is set to now when `Sync` is set, the
  // object is new or was a tombstone, or its data changed; otherwise it is left alone.
  // "Now" here and in every write below is a store time (StoreTime): each save gets its own.
  // The load, the change test, the upsert and the mark run in one savepoint of a transaction
  // that also holds the saves of other threads waiting at the same moment (one commit for
  // all). Each save keeps its own outcome and a failed one leaves nothing.
  // Fails with "object type can't be changed: %s" (writing nothing) when a stored object
  // has another type.
  virtual core::Status Save(const object::ObjectToSave& object) = 0;

  // Save of each object in order, all in one transaction (each in its own savepoint): one
  // commit for an entity and what it embeds. The ids must differ. Stops at the first
  // failure and returns it: the objects before it stay saved, those after it are not written.
  virtual core::Status SaveAll(std::span<const object::ObjectToSave> objects) = 0;

  // Save, and, when it replaces a stored object whose data differ or a tombstone,
  // MarkOrgUsersAsUnsynced(org_id) in the same transaction: users carry their roles.
  virtual core::Status SaveMarkingOrgUsers(const object::ObjectToSave& object, std::string_view org_id) = 0;

  // A time later than every time the store issued or holds, and never below the clock:
  // the clock's time, or the last one issued plus a microsecond when the clock stepped
  // back. Taken as a walk's start time, every save of the walk is later than it.
  virtual core::Result<object::Timestamp> StoreTime() = 0;

  // Tombstones, in one transaction, the live objects of the organisation whose updated_at
  // is below `threshold` (and moves the change marks of those that have one). The
  // organisation's own object is not touched. On failure nothing is changed.
  virtual core::Status DeleteByOrgIDWhereLtUpdated(std::string_view org_id, object::Timestamp threshold) = 0;

  // Tombstones, in one transaction, the organisation and every live object in it. An unknown
  // organisation is logged as a warning and succeeds; a tombstoned one is left as it is.
  virtual core::Status DeleteWithOrgByOrgID(std::string_view org_id) = 0;

  // Makes every live user of the organisation count as changed (updated_at and change mark
  // set to now), in one transaction.
  virtual core::Status MarkOrgUsersAsUnsynced(std::string_view org_id) = 0;

  // Deletes every change mark, then every object (two statements, no transaction).
  virtual core::Status Clean() = 0;
};

// The object store with its push bookkeeping.
class ObjectRepository : public ObjectStorage {
 public:
  // Objects that need pushing (no change mark, never acknowledged, or acknowledged with
  // another mark), oldest created first, then oldest updated; tombstones only when
  // `with_deleted`. At most `limit` rows (0 gives none; a negative limit gives all).
  // Failure: "failed to load objects: %w".
  // Ties in both times go by id. Reads about `limit` rows whatever the size of the store.
  virtual core::Result<std::vector<object::Object>> LoadNotSyncedOrderCreatedAscUpdatedAsc(bool with_deleted,
                                                                                               std::int64_t limit) = 0;
  // The same rows less those whose id is in `excluded` (held back), still up to `limit`.
  virtual core::Result<std::vector<object::Object>> LoadNotSyncedOrderCreatedAscUpdatedAsc(
      bool with_deleted, std::int64_t limit, const std::unordered_set<std::string>& excluded) = 0;

  // Sets each object's change mark to its UpdatedAt, in list order, but never lowers a
  // mark: one that a save set after the objects were loaded stays, so that change is
  // still pending after the batch is acknowledged. One transaction; the first failure
  // stops and is returned; marks already set stay set.
  virtual core::Status CopyUpdatedAtFromObjectToSyncState(const std::vector<object::Object>& objects) = 0;

  // Acknowledges the object's UpdatedAt; an object without a change mark stays without one.
  // Failure: "failed to update sync state: %w".
  virtual core::Status MarkAsSynced(const object::Object& object) = 0;
  // MarkAsSynced of each object, in one transaction. The first failure stops and is
  // returned; the acknowledgements before it stay.
  virtual core::Status MarkBatchAsSynced(const std::vector<object::Object>& objects) = 0;

  // Makes every object with a change mark pending again. Failure: "failed to update sync_states: %w".
  virtual core::Status MarkAllAsUnsynced() = 0;
};

// Where tests step into the group commit.
struct GroupCommitHooks {
  // A save joined the queue of the next transaction; runs under the queue's lock.
  std::function<void()> queued;
  // The writer committed a group and has not yet looked for the next; no lock held.
  std::function<void()> group_written;
};

// The SQLite store; every timestamp comes from `clock`. `db` and `clock` must outlive it.
std::unique_ptr<ObjectRepository> NewObjectRepository(std::shared_ptr<Database> db, const core::Clock& clock,
                                                      GroupCommitHooks hooks = {});

}  // namespace quillmark::storage
