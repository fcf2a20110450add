#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace quillmark::storage {

class Database;

// Progress of the last full discovery walk.
struct DiscoveryState {
  std::string Address;     // Cloud Director address that was discovered
  std::int64_t State = 0;  // how far the walk got
  std::string LocationID;  // the installation's location identifier

  bool operator==(const DiscoveryState&) const = default;
};

// The single discovery progress record. Implementations are thread-safe.
class DiscoveryStateRepository {
 public:
  virtual ~DiscoveryStateRepository() = default;

  // Removes the record. Failure: "failed to delete discovery_states: %w".
  virtual core::Status Clean() = 0;
  // The record, or none when there is none. Failure: "failed to load discovery state: %w".
  virtual core::Result<std::optional<DiscoveryState>> Get() = 0;
  // Stores the record, replacing all three values. Failure: "failed to insert/update discovery state: %w".
  virtual core::Status Set(const DiscoveryState& state) = 0;
};

// The SQLite store. `db` is shared with the object store.
std::unique_ptr<DiscoveryStateRepository> NewDiscoveryStateRepository(std::shared_ptr<Database> db);

// For a disabled database: Get gives none, Set and Clean succeed without effect.
std::unique_ptr<DiscoveryStateRepository> NewNoopDiscoveryStateRepository();

}  // namespace quillmark::storage
