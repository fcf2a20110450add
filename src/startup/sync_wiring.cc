#include "startup/sync_wiring.h"

#include <algorithm>
#include <shared_mutex>

#include "core/logger.h"

namespace quillmark::startup {

core::Result<std::string> SessionLocationSource::SessionLocationID(const core::Context&) {
  auto session = vcd_->GetSession();
  if (!session) return core::Fail(session.error());
  return (*session)->LocationID();
}

namespace {

// PENDING: stand-ins until the organisation filter, the deletion tracker and the
// inventory walker are merged. They keep the service honest meanwhile: the filter
// holds the organisations the management service has enabled (no tenant check),
// the tracker removes nothing, and every walk fails loudly so no discovery is
// recorded as complete.

class SeededOrgFilter final : public sync::OrgFilter {
 public:
  explicit SeededOrgFilter(sync::SyncedOrgsSource& source) : source_(source) {}

  core::Status Start(const core::Context& ctx) override {
    auto orgs = source_.GetEnabledSyncedOrgs(ctx);
    if (!orgs) return core::Wrapf("failed to get synced vcd orgs", orgs.error());
    std::unique_lock lock(mutex_);
    ids_.clear();
    for (const auto& org : *orgs) ids_.push_back(org.id);
    return {};
  }
  void Stop() override {}
  sync::OrgUpdateQueue& GetUpdateChannel() override { return updates_; }
  std::vector<std::string> GetPluginEnabledOrgsIDs() override {
    std::shared_lock lock(mutex_);
    return ids_;
  }
  bool IsPluginEnabledForOrg(const std::string& org_id) override {
    std::shared_lock lock(mutex_);
    return std::ranges::find(ids_, org_id) != ids_.end();
  }

 private:
  sync::SyncedOrgsSource& source_;
  std::shared_mutex mutex_;
  std::vector<std::string> ids_;
  sync::OrgUpdateQueue updates_;
};

class NoDeletions final : public sync::OrgDeleteTracker {
 public:
  void DeleteOrgsDisabledOnManagementServerAndNotExistingOnVCD(const core::Context&) override {}
};

class WalkerMissing final : public sync::Discoverer {
 public:
  core::Status Discover(const core::Context&) override { return core::Fail("inventory walker is not built in"); }
  core::Status DiscoverOrg(const core::Context&, const std::string&, bool) override {
    return core::Fail("inventory walker is not built in");
  }
};

}  // namespace

SyncFactories MakeSyncFactories(const SyncWiringInputs&) {
  return SyncFactories{
      .make_org_filter = [](const sync::OrgFilterConfig& config,
                            sync::SyncedOrgsSource& source) -> core::Result<std::unique_ptr<sync::OrgFilter>> {
        // A zero or negative period would spin the tenant check.
        if (config.UpdateInterval <= core::Duration::zero()) {
          return core::Fail("invalid org filter config: update interval should be greater than 0");
        }
        return std::make_unique<SeededOrgFilter>(source);
      },
      .make_org_delete_tracker = [](sync::DiscovererOrgFilter&, sync::SyncedOrgsSource&)
          -> std::unique_ptr<sync::OrgDeleteTracker> { return std::make_unique<NoDeletions>(); },
      .make_discoverer = [](core::WorkerPool&) -> std::unique_ptr<sync::Discoverer> {
        return std::make_unique<WalkerMissing>();
      },
  };
}

}  // namespace quillmark::startup
