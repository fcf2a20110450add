#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "management/management_service.h"
#include "storage/discovery_state_repository.h"
#include "storage/object_repository.h"
#include "sync/discoverer.h"
#include "sync/discovering.h"
#include "sync/org_filter.h"
#include "sync/sync_helper.h"

namespace quillmark::sync {

// The sync.org_filter settings.
struct OrgFilterConfig {
  core::Duration UpdateInterval{};  // period of the tenant check
};

// The sync settings.
struct Config {
  core::Duration DelayOnError{};  // pause of the synchronizer after a failed push
  OrgFilterConfig OrgFilter;
  DiscoveringConfig Discovering;
};

// Builds the organisation filter over the engine's source of synced
// organisations (which outlives the filter). A refused setting fails the start.
using OrgFilterFactory =
    std::function<core::Result<std::unique_ptr<OrgFilter>>(const OrgFilterConfig& config, SyncedOrgsSource& source)>;
// Builds the deletion tracker on the filter and the source (both outlive it).
using OrgDeleteTrackerFactory =
    std::function<std::unique_ptr<OrgDeleteTracker>(DiscovererOrgFilter& filter, SyncedOrgsSource& source)>;
// The agent-core registration's tenant identifier (from the agent description).
using DescribeAgentFunc = std::function<core::Result<std::string>()>;

class Synchronizer;

// Collaborators of the engine; every reference must outlive it.
struct SyncDeps {
  core::Clock& clock;
  storage::ObjectRepository& objects;
  storage::DiscoveryStateRepository& discovery_states;
  management::ManagementService& management;
  LocationIDSource& vcd;
  DescribeAgentFunc describe_agent;
  std::string org_backup_operator_right_id;
  management::SyncParameters sync_parameters;
  std::string vcd_address;  // the configured Cloud Director address
  OrgFilterFactory make_org_filter;
  OrgDeleteTrackerFactory make_org_delete_tracker;
  WalkerFactory make_discoverer;
};

// Keeps the management service's copy of the inventory current: the discovery
// loop walks Cloud Director every scan interval into the object store, and the
// synchronizer pushes what changed.
class Sync {
 public:
  // Errors: "sync module init failed: %w" (agent description, Cloud Director
  // identifier, organisation filter, discovery settings) and "can't get sync
  // config: %w" (the first tuning fetch).
  static core::Result<std::unique_ptr<Sync>> New(const Config& config, SyncDeps deps, const core::Context& ctx);
  ~Sync();
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // Runs until `st` stops; fails only when the organisation filter cannot start
  // ("initial discovery failed: %w"). Call once.
  core::Status Run(std::stop_token st);

  const SyncHelper::Identity& Identity() const { return helper_->GetIdentity(); }

  // Objects the service refused that the last push held back (0 when not
  // running). Any thread.
  std::size_t HeldBack() const;

 private:
  Sync(const Config& config, SyncDeps deps) : config_(config), deps_(std::move(deps)) {}

  Config config_;
  SyncDeps deps_;
  management::SyncConfigResponse sync_config_;
  std::unique_ptr<SyncHelper> helper_;
  // Owned here; the tracker and every walker get a reference.
  std::unique_ptr<OrgFilter> filter_;
  std::unique_ptr<OrgDeleteTracker> tracker_;
  std::unique_ptr<Discovering> discovering_;
  mutable std::mutex running_mutex_;
  const Synchronizer* running_ = nullptr;  // guarded by running_mutex_
};

}  // namespace quillmark::sync
