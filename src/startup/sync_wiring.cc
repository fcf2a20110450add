#include "startup/sync_wiring.h"

#include <algorithm>
#include <shared_mutex>

#include "core/logger.h"
#include "sync/walker.h"

namespace quillmark::startup {

namespace {

// PENDING: stand-ins until the organisation filter and the deletion tracker are
// merged. The filter holds the organisations the management service has enabled
// (no tenant check, no updates); the tracker removes nothing.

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

}  // namespace

SyncFactories MakeSyncFactories(const SyncWiringInputs& inputs) {
  // The engine builds the filter before any walk; the walker reads it from here.
  auto filter = std::make_shared<sync::DiscovererOrgFilter*>(nullptr);
  const Gateways& gateways = inputs.gateways;
  return SyncFactories{
      .make_org_filter = [filter](const sync::OrgFilterConfig& config, sync::SyncedOrgsSource& source)
          -> core::Result<std::unique_ptr<sync::OrgFilter>> {
        // A zero or negative period would spin the tenant check.
        if (config.UpdateInterval <= core::Duration::zero()) {
          return core::Fail("invalid org filter config: update interval should be greater than 0");
        }
        auto made = std::make_unique<SeededOrgFilter>(source);
        *filter = made.get();
        return made;
      },
      .make_org_delete_tracker = [](sync::DiscovererOrgFilter&, sync::SyncedOrgsSource&)
          -> std::unique_ptr<sync::OrgDeleteTracker> { return std::make_unique<NoDeletions>(); },
      .make_discoverer = [filter, &clock = inputs.clock, &gateways, publisher = inputs.publisher,
                          &sink = inputs.sink](core::WorkerPool& pool) -> std::unique_ptr<sync::Discoverer> {
        return sync::NewWalker(pool, sync::WalkerDeps{
                                         .clock = clock,
                                         .client = *gateways.vcd,
                                         .open_api = *gateways.open_api,
                                         .xml = gateways.connection.cloud_api_xml,
                                         .filter = **filter,
                                         .publish = [publisher](const vcd_client::AdminOrg& org) {
                                           return publisher->PublishRightsIfNeeded(org);
                                         },
                                         .sink = sink,
                                     });
      },
  };
}

}  // namespace quillmark::startup
