/*
 * Builds the sync engine and runs it. New wires the parts in order of need: the agent's identity
 * goes into the helper, the helper is the filter's source of organisations, and the deletion
 * tracker and the walkers rest on the filter; the first tuning is fetched last. Run starts the
 * filter, puts a synchronizer on its update queue and blocks in the discovery loop until the token
 * stops.
 */
#include "sync/sync.h"

#include <utility>

#include "core/logger.h"
#include "sync/lifecycle_log.h"
#include "sync/recurrent_discovery.h"
#include "sync/synchronizer.h"

namespace quillmark::sync {
namespace {

core::Result<core::Uuid> GetVcdID(LocationIDSource& vcd, const core::Context& ctx) {
  auto location = vcd.SessionLocationID(ctx);
  if (!location) return core::Wrapf("failed to get vCD ID", location.error());
  auto id = VcdIDFromLocationID(*location);
  if (!id) return core::Wrapf("failed to get vCD ID", id.error());
  return id;
}

}  // namespace

core::Result<std::unique_ptr<Sync>> Sync::New(const Config& config, SyncDeps deps, const core::Context& ctx) {
  constexpr std::string_view kInitFailed = "sync module init failed";
  std::unique_ptr<Sync> sync(new Sync(config, std::move(deps)));
  // The parameter has been moved from, so everything below must use the engine's own copy.
  SyncDeps& d = sync->deps_;

  auto tenant = d.describe_agent();
  if (!tenant) return core::Wrapf(kInitFailed, tenant.error());
  auto vcd_id = GetVcdID(d.vcd, ctx);
  if (!vcd_id) return core::Wrapf(kInitFailed, vcd_id.error());
  sync->helper_ = std::make_unique<SyncHelper>(
      d.management, SyncHelper::Identity{*tenant, d.sync_parameters, d.org_backup_operator_right_id, *vcd_id});

  auto filter = d.make_org_filter(config.OrgFilter, *sync->helper_);
  if (!filter) return core::Wrapf(kInitFailed, filter.error());
  sync->filter_ = std::move(*filter);
  sync->tracker_ = d.make_org_delete_tracker(*sync->filter_, *sync->helper_);
  // The walkers keep a reference to the filter, whose address stays fixed while the engine owns
  // it.
  DiscovererFactory make_walker = [make = d.make_discoverer, &owned = *sync->filter_](core::WorkerPool& pool) {
    return make(pool, owned);
  };

  auto discovering = Discovering::New(config.Discovering, DiscoveringDeps{
                                                              .vcd = d.vcd,
                                                              .states = d.discovery_states,
                                                              .tracker = *sync->tracker_,
                                                              .make_discoverer = std::move(make_walker),
                                                              .address = d.vcd_address,
                                                          });
  if (!discovering) return core::Wrapf(kInitFailed, discovering.error());
  sync->discovering_ = std::move(*discovering);

  auto tuning = sync->helper_->SyncConfig(ctx);
  if (!tuning) return core::Wrapf("can't get sync config", tuning.error());
  sync->sync_config_ = *tuning;
  return sync;
}

// The members left go in reverse order of declaration: tracker, filter, then helper, each before
// what it was built on.
Sync::~Sync() {
  // Background walks use the tracker's filter and the sink: they end first.
  discovering_.reset();
}

std::size_t Sync::HeldBack() const {
  // Held during the call as well: Run clears the pointer under this mutex before its local
  // synchronizer is destroyed, so the object cannot go away meanwhile.
  std::lock_guard lock(running_mutex_);
  return running_ == nullptr ? 0 : running_->HeldBack();
}

core::Status Sync::Run(std::stop_token st) {
  LifecycleLog log("vCD objects sync engine started", "vCD objects sync engine stopped");
  if (auto ok = filter_->Start(core::Context{st, std::nullopt, ""}); !ok) {
    return core::Wrapf("initial discovery failed", ok.error());
  }
  Synchronizer synchronizer(Synchronizer::Deps{
      .clock = deps_.clock,
      .objects = deps_.objects,
      .helper = *helper_,
      .discovering = *discovering_,
      .updates = filter_->GetUpdateChannel(),
      .config = sync_config_,
      .delay_on_error = config_.DelayOnError,
  });
  {
    std::lock_guard lock(running_mutex_);
    running_ = &synchronizer;
  }
  RecurrentInitialDiscovery(deps_.clock, *discovering_, synchronizer).Run(st);
  // The loop has already stopped it, unless the stop came during the first cycle, when it was
  // never started; either way this call does no harm.
  synchronizer.Stop();
  {
    std::lock_guard lock(running_mutex_);
    running_ = nullptr;
  }
  // Comes after the synchronizer, the receiver of the updates, has ended: a check still waiting to
  // hand one over is woken by this stop.
  filter_->Stop();
  return {};
}

}  // namespace quillmark::sync
