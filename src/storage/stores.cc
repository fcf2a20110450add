#include "storage/stores.h"

#include <utility>

#include "storage/migrations.h"

namespace quillmark::storage {

core::Result<Stores> OpenStores(const DatabaseConfig& config, const core::Clock& clock) {
  Stores s;
  if (!config.enabled) {
    s.discovery = NewNoopDiscoveryStateRepository();
    return s;
  }
  auto db = Database::Open(config.dialect, config.params);
  if (!db) return core::Fail(db.error());
  s.database = std::move(*db);
  s.objects = NewObjectRepository(s.database, clock);
  s.discovery = NewDiscoveryStateRepository(s.database);
  return s;
}

core::Status RunMigrations(const DatabaseConfig& config, const core::Clock& clock) {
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
