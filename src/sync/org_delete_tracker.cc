/*
 * Finds organisations whose local objects should be tombstoned and hands them, one by one, to the
 * delete callback. A run starts from the disabled organisations that the source reports and
 * narrows that list twice: first by the filter's current set, then by what Cloud Director still
 * lists. The whole list is settled before the first deletion, so a failed lookup deletes nothing.
 * No state is kept between runs.
 */
#include "sync/org_delete_tracker.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.h"

namespace quillmark::sync {
namespace {

class OrgDeleteTrackerImpl final : public OrgDeleteTracker {
 public:
  OrgDeleteTrackerImpl(DeleteOrgFunc delete_org, const vcd_client::Client& vcd, DiscovererOrgFilter& filter,
                       SyncedOrgsSource& source)
      : delete_org_(std::move(delete_org)), vcd_(vcd), filter_(filter), source_(source) {}

  void DeleteOrgsDisabledOnManagementServerAndNotExistingOnVCD(const core::Context& ctx) override {
    core::LogDebug("deleteOrgsDisabledOnManagementServerAndNotExistingOnVCD started");
    auto candidates = FindDeleted(ctx);
    if (!candidates) {
      core::LogError("failed to delete synced and disabled orgs", {{"error", candidates.error()}});
    } else {
      for (const auto& id : *candidates) {
        core::LogDebug("deleting org", {{"orgID", id}});
        // A failed deletion is logged and the loop goes on, so one bad organisation does not hold
        // up the others.
        if (auto st = delete_org_(id); !st) core::LogError("failed to delete org", {{"error", st.error()}, {"orgID", id}});
      }
    }
    core::LogDebug("deleteOrgsDisabledOnManagementServerAndNotExistingOnVCD finished");
  }

 private:
  // Disabled organisations that the plug-in does not cover and Cloud Director no longer has.
  core::Result<std::vector<std::string>> FindDeleted(const core::Context& ctx) {
    // With a, b and c disabled, a covered by the filter and b still in Cloud Director, only c is
    // returned.
    auto disabled = source_.GetDisabledSyncedOrgs(ctx);
    if (!disabled) return core::Wrapf("failed to get synced and disabled orgs", disabled.error());
    const auto covered = filter_.GetPluginEnabledOrgsIDs();
    std::vector<std::string> candidates;
    for (auto& org : *disabled) {
      if (std::find(covered.begin(), covered.end(), org.id) == covered.end()) candidates.push_back(std::move(org.id));
    }

    auto session = vcd_.GetSession();
    if (!session) return core::Wrapf("failed to establish session", session.error());
    auto cloud = (*session)->GetVCloud();
    if (!cloud) return core::Wrapf("failed to get vCloud", cloud.error());
    for (const auto& ref : (*cloud)->GetAdminOrgList()) {
      auto org = ref->Get();
      // One unresolved reference ends the run: its identifier is unknown, so an organisation that
      // still exists could otherwise stay among the candidates and be deleted.
      if (!org) {
        return core::Wrapf("failed to get deleting orgs", core::Error::Wrap("failed to get org", org.error()));
      }
      std::erase(candidates, (*org)->ID());
    }
    return candidates;
  }

  DeleteOrgFunc delete_org_;
  const vcd_client::Client& vcd_;
  DiscovererOrgFilter& filter_;
  SyncedOrgsSource& source_;
};

}  // namespace

std::unique_ptr<OrgDeleteTracker> NewOrgDeleteTracker(DeleteOrgFunc delete_org, const vcd_client::Client& vcd,
                                                      DiscovererOrgFilter& filter, SyncedOrgsSource& source) {
  return std::make_unique<OrgDeleteTrackerImpl>(std::move(delete_org), vcd, filter, source);
}

OrgDeleteTrackerFactory NewOrgDeleteTrackerFactory(DeleteOrgFunc delete_org, const vcd_client::Client& vcd) {
  return [delete_org = std::move(delete_org), &vcd](DiscovererOrgFilter& filter, SyncedOrgsSource& source) {
    // Copies the callback instead of moving it, so the factory can be called again.
    return NewOrgDeleteTracker(delete_org, vcd, filter, source);
  };
}

}  // namespace quillmark::sync
