#pragma once

#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "storage/database.h"
#include "storage/discovery_state_repository.h"
#include "storage/object_repository.h"

namespace quillmark::storage {

// The local store as the service and the cleandb mode build it.
struct Stores {
  std::shared_ptr<Database> database;          // null when the database is disabled
  std::unique_ptr<ObjectRepository> objects;   // null when the database is disabled
  std::unique_ptr<DiscoveryStateRepository> discovery;  // never null; does nothing when disabled
};

// With `enabled` on: opens the database (errors unwrapped, as Database::Open gives them)
// and builds both stores on it with `clock`. With it off: no database, no object store and
// the do-nothing discovery store. Never applies migrations and never creates the database
// file: a missing file ("database file ... does not exist: run quillmark -migrate") and
// journal modes OFF and MEMORY (a kill can corrupt the file) are refused.
core::Result<Stores> OpenStores(const DatabaseConfig& config, const core::Clock& clock);

// Fails unless every migration of `migration_folder` is recorded in `db`: "database has N
// unapplied migration(s), the first \"...\": run quillmark -migrate"; an empty folder name
// or an unreadable folder fails too. Changes nothing.
core::Status RequireMigrated(Database& db, const std::string& migration_folder);

// The storage side of the migrate mode: Migrate with the `db` settings; `enabled` is not
// consulted. Errors: those of Database::Open unwrapped, or "migration failed: %w"; journal
// modes OFF and MEMORY are refused.
core::Status RunMigrations(const DatabaseConfig& config, const core::Clock& clock);

// The storage side of the cleandb mode: opens the stores, deletes every change mark, every
// object and the discovery record, in this order; the schema and the applied migrations stay.
// With `enabled` off it refuses: "database is disabled (db.enabled is off): nothing to clean".
// Errors are unwrapped; the mode wraps them as "failed to clean db: %w".
core::Status CleanStores(const DatabaseConfig& config, const core::Clock& clock);

}  // namespace quillmark::storage
