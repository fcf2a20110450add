#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/worker_pool.h"
#include "storage/discovery_state_repository.h"
#include "sync/discoverer.h"
#include "sync/org_filter.h"

namespace quillmark::sync {

// The sync.discovering settings.
struct DiscoveringConfig {
  struct RecurrentInitialModeConfig {
    core::Duration ScanInterval{};
    core::Duration ScanIntervalOnError{};
  };
  RecurrentInitialModeConfig RecurrentInitialMode;
  std::int64_t ThreadCount = 0;  // parallel walker tasks
};

// Discovery state values.
inline constexpr std::int64_t kDiscoveryStarted = 1;
inline constexpr std::int64_t kDiscoveryFinished = 2;

// Collaborators of the coordinator; every reference must outlive it.
struct DiscoveringDeps {
  LocationIDSource& vcd;
  storage::DiscoveryStateRepository& states;
  OrgDeleteTracker& tracker;
  DiscovererFactory make_discoverer;
  std::string address;  // the configured Cloud Director address, key of the discovery state
};

// Runs inventory discovery: full cycles with their recorded progress and the
// deletion tracker after each complete walk, and single-organisation walks.
//
// A full cycle runs under the caller's context over a pool of its own; the
// single-organisation walks go on in the background, all in one shared pool,
// under the coordinator's own context, which the destructor cancels before it
// waits for their tasks. RunRecurrentInitialDiscovery is run by one
// caller at a time; DiscoverOrg may run beside it.
class Discovering {
 public:
  // Error: "failed to init discovering module: %w" around the first refused setting.
  static core::Result<std::unique_ptr<Discovering>> New(const DiscoveringConfig& config, DiscoveringDeps deps);
  ~Discovering();
  Discovering(const Discovering&) = delete;
  Discovering& operator=(const Discovering&) = delete;

  // One full cycle. Errors start with "failed to perform initial discovery: ".
  core::Status RunRecurrentInitialDiscovery(const core::Context& ctx);
  // Schedules the walk of one organisation and returns. Error:
  // "failed to perform initial discovery: processing cloud failed: %w".
  core::Status DiscoverOrg(const std::string& org_id, bool force);

  const DiscoveringConfig& Config() const { return config_; }
  // Single-organisation walks started since the background pool was last idle
  // (0 once every such walk has ended).
  std::size_t BackgroundWalks();

 private:
  struct Walk;

  Discovering(const DiscoveringConfig& config, DiscoveringDeps deps);
  core::Status Discover(const core::Context& ctx);
  void ReapLocked();

  DiscoveringConfig config_;
  DiscoveringDeps deps_;
  std::stop_source shutdown_;
  std::mutex walks_mutex_;
  // One pool of thread_count workers for every single-organisation walk; the
  // walkers whose tasks use it are kept until it is idle.
  std::unique_ptr<core::WorkerPool> background_;
  std::vector<std::unique_ptr<Discoverer>> walkers_;
};

}  // namespace quillmark::sync
