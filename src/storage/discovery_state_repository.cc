/*
 * Keeps one progress record in SQLite as a row whose id is fixed at 1, with a second
 * implementation that stores nothing. Reads lease a connection for the length of the call, while
 * both writes go through Database::Write, which brings its own lease and writer lock. SQLite
 * failures come back wrapped with the operation that failed.
 */
#include "storage/discovery_state_repository.h"

#include <utility>

#include "storage/database.h"

namespace quillmark::storage {
namespace {

constexpr std::string_view kGet = "SELECT address, state, location_id FROM discovery_states WHERE id = 1";
// Since id is always 1, a second Set hits the conflict branch and overwrites the row instead of
// adding another.
constexpr std::string_view kSet =
    "INSERT INTO discovery_states (id, address, state, location_id) VALUES (1, :address, :state, :location_id) "
    "ON CONFLICT (id) DO UPDATE SET address = excluded.address, state = excluded.state, "
    "location_id = excluded.location_id";
constexpr std::string_view kClean = "DELETE FROM discovery_states";

class SqliteDiscoveryStateRepository final : public DiscoveryStateRepository {
 public:
  explicit SqliteDiscoveryStateRepository(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  core::Status Clean() override {
    if (auto st = db_->Write(kClean, [](Statement&) {}); !st) return core::Wrapf("failed to delete discovery_states", st.error());
    return core::Ok();
  }

  core::Result<std::optional<DiscoveryState>> Get() override {
    auto lease = db_->Acquire();
    if (!lease) return core::Wrapf("failed to load discovery state", lease.error());
    auto st = (*lease)->Prepare(kGet);
    if (!st) return core::Wrapf("failed to load discovery state", st.error());
    auto row = st->Step();
    if (!row) return core::Wrapf("failed to load discovery state", row.error());
    // An empty table is a success without a value, so callers can tell it from a failed read.
    if (!*row) return std::optional<DiscoveryState>();
    // The text views end with the statement's use, so they are copied into strings here. `st` is
    // destroyed before `lease`, which resets the statement before its connection goes back to the
    // pool.
    return DiscoveryState{std::string(st->Text(0)), st->Int(1), std::string(st->Text(2))};
  }

  core::Status Set(const DiscoveryState& s) override {
    // Text is bound without a copy; `s` outlives the statement because Write runs it before
    // returning.
    auto st = db_->Write(kSet, [&](Statement& q) {
      q.Bind(":address", s.Address).Bind(":state", s.State).Bind(":location_id", s.LocationID);
    });
    if (!st) return core::Wrapf("failed to insert/update discovery state", st.error());
    return core::Ok();
  }

 private:
  std::shared_ptr<Database> db_;
};

class NoopDiscoveryStateRepository final : public DiscoveryStateRepository {
 public:
  core::Status Clean() override { return core::Ok(); }
  core::Result<std::optional<DiscoveryState>> Get() override { return std::optional<DiscoveryState>(); }
  core::Status Set(const DiscoveryState&) override { return core::Ok(); }
};

}  // namespace

std::unique_ptr<DiscoveryStateRepository> NewDiscoveryStateRepository(std::shared_ptr<Database> db) {
  return std::make_unique<SqliteDiscoveryStateRepository>(std::move(db));
}

std::unique_ptr<DiscoveryStateRepository> NewNoopDiscoveryStateRepository() {
  return std::make_unique<NoopDiscoveryStateRepository>();
}

}  // namespace quillmark::storage
