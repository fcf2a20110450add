#include "sync/discovering.h"

#include <algorithm>
#include <utility>

#include "core/logger.h"
#include "sync/lifecycle_log.h"

namespace quillmark::sync {

// A single-organisation walk left running in the background. The pool goes
// first: its destructor waits for the tasks that still use the walker.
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
  walks_.clear();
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
  {
    Walk walk;
    walk.pool = std::make_unique<core::WorkerPool>(static_cast<std::size_t>(config_.ThreadCount));
    walk.discoverer = deps_.make_discoverer(*walk.pool);
    if (auto ok = walk.discoverer->Discover(ctx); !ok) {
      return core::Wrapf("processing cloud failed", ok.error());
    }
  }
  if (auto ok = deps_.states.Set({deps_.address, kDiscoveryFinished, *location}); !ok) {
    return core::Wrapf("discovery_state finishing failed", ok.error());
  }
  return {};
}

core::Status Discovering::DiscoverOrg(const std::string& org_id, bool force) {
  auto walk = std::make_unique<Walk>();
  walk->pool = std::make_unique<core::WorkerPool>(static_cast<std::size_t>(config_.ThreadCount));
  walk->discoverer = deps_.make_discoverer(*walk->pool);
  const core::Context ctx{shutdown_.get_token(), std::nullopt, ""};
  if (auto ok = walk->discoverer->DiscoverOrg(ctx, org_id, force); !ok) {
    return core::Wrapf("failed to perform initial discovery", core::Error::Wrap("processing cloud failed", ok.error()));
  }
  std::lock_guard lock(walks_mutex_);
  ReapLocked();
  walks_.push_back(std::move(walk));
  return {};
}

std::size_t Discovering::BackgroundWalks() {
  std::lock_guard lock(walks_mutex_);
  ReapLocked();
  return walks_.size();
}

void Discovering::ReapLocked() {
  std::erase_if(walks_, [](const std::unique_ptr<Walk>& w) { return w->pool->Idle(); });
}

}  // namespace quillmark::sync
