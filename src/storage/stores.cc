#include "storage/stores.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/format.h"

#include "storage/migrations.h"

namespace quillmark::storage {

namespace {

constexpr std::string_view kRunMigrate = "run quillmark -migrate";

// A kill in the middle of a write leaves a database without a rollback journal corrupt.
core::Status CheckJournalMode(const DatabaseConfig& config) {
  auto options = ParseParams(config.params);
  if (!options) return core::Ok();  // Database::Open names the problem
  if (options->journal_mode == "OFF" || options->journal_mode == "MEMORY") {
    return core::Fail(fmt::format("db.params journal mode {} is refused: a kill during a write can corrupt the database",
                                  *options->journal_mode));
  }
  return core::Ok();
}

// A mistyped path must not become a new empty database that every cycle fails on.
core::Status RequireDatabaseFile(const DatabaseConfig& config) {
  if (config.dialect != "sqlite3") return core::Ok();  // Database::Open names the problem
  auto options = ParseParams(config.params);
  if (!options) return core::Ok();
  const std::string& file = options->file;
  if (options->PrivateMemory() || options->mode == "memory" || file.starts_with("file:") ||
      file == ":memory:") {
    return core::Ok();
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return core::Ok();
  if (errno == ENOENT) {
    return core::Fail(fmt::format("database file {} does not exist: {}", core::Quote(file), kRunMigrate));
  }
  return core::Fail(fmt::format("database file {}: {}", core::Quote(file), core::SystemErrorText(errno)));
}

}  // namespace

core::Status RequireMigrated(Database& db, const std::string& migration_folder) {
  if (migration_folder.empty()) return core::Fail("db.migration_folder is empty: the database cannot be checked");
  auto pending = PendingMigrations(db, migration_folder);
  if (!pending) return core::Wrapf("cannot check the database migrations", pending.error());
  if (pending->empty()) return core::Ok();
  return core::Fail(fmt::format("database has {} unapplied migration(s), the first {}: {}", pending->size(),
                                core::Quote(pending->front()), kRunMigrate));
}

core::Result<Stores> OpenStores(const DatabaseConfig& config, const core::Clock& clock) {
  Stores s;
  if (!config.enabled) {
    s.discovery = NewNoopDiscoveryStateRepository();
    return s;
  }
  if (auto st = CheckJournalMode(config); !st) return core::Fail(st.error());
  if (auto st = RequireDatabaseFile(config); !st) return core::Fail(st.error());
  auto db = Database::Open(config.dialect, config.params);
  if (!db) return core::Fail(db.error());
  s.database = std::move(*db);
  s.objects = NewObjectRepository(s.database, clock);
  s.discovery = NewDiscoveryStateRepository(s.database);
  return s;
}

core::Status RunMigrations(const DatabaseConfig& config, const core::Clock& clock) {
  if (auto st = CheckJournalMode(config); !st) return st;
  return Migrate(config.dialect, config.params, config.migration_folder, clock);
}

core::Status CleanStores(const DatabaseConfig& config, const core::Clock& clock) {
  // A disabled database is refused rather than skipped: an operator who asks for a clean
  // must not be told it worked when no file was touched.
  if (!config.enabled) return core::Fail("database is disabled (db.enabled is off): nothing to clean");
  auto stores = OpenStores(config, clock);
  if (!stores) return core::Fail(stores.error());
  if (auto st = stores->objects->Clean(); !st) return st;
  return stores->discovery->Clean();
}

}  // namespace quillmark::storage
