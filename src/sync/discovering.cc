#include "sync/discovering.h"

#include <algorithm>
#include <utility>

#include "core/allocator.h"
#include "core/logger.h"
#include "sync/lifecycle_log.h"

namespace quillmark::sync {

// The walker of a full cycle over its own pool. The pool goes first: its
// destructor waits for the tasks that still use the walker.
struct Discovering::Walk {
  std::unique_ptr<core::WorkerPool> pool;
  std::unique_ptr<Discoverer> discoverer;

  ~Walk() {
    pool.reset();
    discoverer.reset();
  }
};

namespace {

core::Status CheckConfig(const DiscoveringConfig& config) {
  if (config.ThreadCount == 0) return core::Fail("invalid discovering config: thread count is 0");
  // A pool of no capacity would leave every walk waiting for good.
  if (config.ThreadCount < 0) return core::Fail("invalid discovering config: thread count should be greater than 0");
  if (config.RecurrentInitialMode.ScanInterval <= core::Duration::zero()) {
    return core::Fail("invalid discovering config: scan interval should be greater than 0");
  }
  if (config.RecurrentInitialMode.ScanIntervalOnError <= core::Duration::zero()) {
    return core::Fail("invalid discovering config: scan interval on error should be greater than 0");
  }
  return {};
}

}  // namespace

core::Result<std::unique_ptr<Discovering>> Discovering::New(const DiscoveringConfig& config, DiscoveringDeps deps) {
  if (auto ok = CheckConfig(config); !ok) return core::Wrapf("failed to init discovering module", ok.error());
  return std::unique_ptr<Discovering>(new Discovering(config, std::move(deps)));
}

Discovering::Discovering(const DiscoveringConfig& config, DiscoveringDeps deps)
    : config_(config), deps_(std::move(deps)) {}

Discovering::~Discovering() {
  shutdown_.request_stop();
  std::lock_guard lock(walks_mutex_);
  background_.reset();  // waits for the running tasks, which use the walkers
  walkers_.clear();
}

core::Status Discovering::RunRecurrentInitialDiscovery(const core::Context& ctx) {
  LifecycleLog log("discovering started", "discovering finished");
  auto state = deps_.states.Get();
  if (!state) {
    return core::Wrapf("failed to perform initial discovery",
                       core::Error::Wrap("failed to get discovery state", state.error()));
  }
  if (*state && (*state)->Address != deps_.address) {
    return core::Wrapf("failed to perform initial discovery",
                       core::Error("wrong discovery state address: " + (*state)->Address));
  }
  if (auto walked = Discover(ctx); !walked) return core::Wrapf("failed to perform initial discovery", walked.error());
  deps_.tracker.DeleteOrgsDisabledOnManagementServerAndNotExistingOnVCD(ctx);
  return {};
}

core::Status Discovering::Discover(const core::Context& ctx) {
  auto location = deps_.vcd.SessionLocationID(ctx);
  if (!location) return core::Wrapf("discovering failed", location.error());
  if (auto ok = deps_.states.Set({deps_.address, kDiscoveryStarted, *location}); !ok) {
    return core::Wrapf("discovery_state starting failed", ok.error());
  }
  core::Status walked;
  {
    Walk walk;
    walk.pool = std::make_unique<core::WorkerPool>(static_cast<std::size_t>(config_.ThreadCount));
    walk.discoverer = deps_.make_discoverer(*walk.pool);
    walked = walk.discoverer->Discover(ctx);
  }
  core::ReleaseFreeMemory();  // what the walk's documents held
  if (!walked) return core::Wrapf("processing cloud failed", walked.error());
  if (auto ok = deps_.states.Set({deps_.address, kDiscoveryFinished, *location}); !ok) {
    return core::Wrapf("discovery_state finishing failed", ok.error());
  }
  return {};
}

// Every single-organisation walk shares one pool, so organisations published
// together queue up instead of starting a pool of threads each.
core::Status Discovering::DiscoverOrg(const std::string& org_id, bool force) {
  core::WorkerPool* pool = nullptr;
  {
    std::lock_guard lock(walks_mutex_);
    ReapLocked();
    if (!background_) {
      background_ = std::make_unique<core::WorkerPool>(static_cast<std::size_t>(config_.ThreadCount));
    }
    pool = background_.get();
  }
  auto discoverer = deps_.make_discoverer(*pool);
  const core::Context ctx{shutdown_.get_token(), std::nullopt, ""};
  auto ok = discoverer->DiscoverOrg(ctx, org_id, force);
  {
    std::lock_guard lock(walks_mutex_);
    walkers_.push_back(std::move(discoverer));  // its tasks may have started even on failure
  }
  if (!ok) {
    return core::Wrapf("failed to perform initial discovery", core::Error::Wrap("processing cloud failed", ok.error()));
  }
  return {};
}

std::size_t Discovering::BackgroundWalks() {
  std::lock_guard lock(walks_mutex_);
  ReapLocked();
  return walkers_.size();
}

// The walkers live until the shared pool has run every task.
void Discovering::ReapLocked() {
  if (background_ && background_->Idle()) walkers_.clear();
}

}  // namespace quillmark::sync
