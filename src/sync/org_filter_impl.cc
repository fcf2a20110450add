/*
 * Tracks which organisations have the UI plug-in and reports changes to the receiver of the update
 * queue. Start seeds the set from the management service, and a periodic task then replaces it
 * with the tenants the plug-in reports, sending the differences one at a time. Readers on other
 * threads get their answers from the same set under a shared lock.
 */
#include "sync/org_filter_impl.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/logger.h"
#include "core/periodic_task.h"
#include "http/json_codec.h"

namespace quillmark::sync {
namespace {

using vcd_client::UIPluginTenant;
using Tenants = std::vector<UIPluginTenant>;

// The provider's own organisation: walked when the plug-in is published to it,
// but never enabled or disabled on the management service.
constexpr std::string_view kSystemOrg = "System";

http::Json TenantJson(const UIPluginTenant& t) { return http::Json{{"id", t.ID}, {"name", t.Name}}; }

core::RawJson OrgField(const UIPluginTenant& t) { return {TenantJson(t).dump()}; }

core::RawJson TenantsField(const Tenants& tenants) {
  http::Json list = http::Json::array();
  for (const auto& t : tenants) list.push_back(TenantJson(t));
  return {list.dump()};
}

// Records of `from` whose identifier is not in `other`, in the order of `from`.
Tenants Missing(const Tenants& from, const Tenants& other) {
  std::unordered_set<std::string> ids;
  for (const auto& t : other) ids.insert(t.ID);
  Tenants out;
  for (const auto& t : from) {
    if (!ids.contains(t.ID)) out.push_back(t);
  }
  return out;
}

class OrgFilterImpl final : public OrgFilter {
 public:
  // The task's callback captures this and first runs as soon as the task starts, so Start launches
  // it only after the seed is stored.
  OrgFilterImpl(core::Clock& clock, core::Duration interval, std::unique_ptr<SSOPlugin> plugin,
                SyncedOrgsSource& source)
      : plugin_(std::move(plugin)),
        source_(source),
        task_(clock, interval, [this](const core::PeriodicTask::Wake& wake) { Check(wake.stop); },
              core::PeriodicTask::Options{.run_at_start = true}) {}

  ~OrgFilterImpl() override { Stop(); }

  core::Status Start(const core::Context& ctx) override {
    {
      std::lock_guard lock(lifecycle_);
      if (started_) return core::Fail("organisation filter already started");
    }
    // The lifecycle lock is not held during this request, which is why started_ is tested again
    // before the task starts.
    auto orgs = source_.GetEnabledSyncedOrgs(ctx);
    if (!orgs) return core::Wrapf("failed to get synced vcd orgs", orgs.error());
    Tenants seed;
    seed.reserve(orgs->size());
    for (auto& org : *orgs) seed.push_back(UIPluginTenant{std::move(org.id), std::move(org.name)});
    core::LogDebug("syncing orgs", {{"tenants", TenantsField(seed)}});
    {
      // The first check compares against this seed. If the management service has a and b enabled
      // while the plug-in reports b and c, that check sends a as removed and then c as added.
      std::unique_lock lock(tenants_mutex_);
      tenants_ = std::move(seed);
    }

    std::lock_guard lock(lifecycle_);
    if (started_) return core::Fail("organisation filter already started");
    started_ = true;
    core::LogDebug("scheduler started");
    // A cancelled caller also wakes a send that waits for the receiver.
    task_.Start(ctx.stop);
    return core::Ok();
  }

  void Stop() override {
    std::lock_guard lock(lifecycle_);
    // Makes Stop harmless before Start and on repeated calls, such as the destructor's after an
    // explicit one.
    if (!started_ || stopped_) return;
    stopped_ = true;
    // Waits for a running check while holding lifecycle_, so Check must never take that mutex.
    task_.Stop();
    core::LogDebug("scheduler stopped");
  }

  OrgUpdateQueue& GetUpdateChannel() override { return updates_; }

  std::vector<std::string> GetPluginEnabledOrgsIDs() override {
    std::shared_lock lock(tenants_mutex_);
    std::vector<std::string> ids;
    ids.reserve(tenants_.size());
    for (const auto& t : tenants_) ids.push_back(t.ID);
    return ids;
  }

  bool IsPluginEnabledForOrg(const std::string& org_id) override {
    std::shared_lock lock(tenants_mutex_);
    return std::any_of(tenants_.begin(), tenants_.end(), [&](const UIPluginTenant& t) { return t.ID == org_id; });
  }

 private:
  // Runs on the task's thread only, so the set changes nowhere else after Start.
  void Check(std::stop_token st) {
    auto fresh = plugin_->GetTenants();
    // On failure the previous set stays in force, and the next check compares against it again.
    if (!fresh) {
      core::LogError("get sso plugin tenants failed", {{"error", fresh.error()}});
      return;
    }
    Tenants old;
    {
      std::unique_lock lock(tenants_mutex_);
      // The comparison depends on order: the same tenants in another order replace the set but
      // produce no updates, since Missing looks at identifiers only.
      if (tenants_ == *fresh) return;
      old = std::exchange(tenants_, *fresh);
    }
    // Sent after the lock is released, because Send blocks until the receiver takes the update and
    // readers must not wait that long. The new set is already in place, so a receiver acting on an
    // update sees it.
    if (!SendDifferences(old, *fresh, st)) return;
    core::LogDebug("ui plugin tenants", {{"tenants", TenantsField(*fresh)}});
  }

  // False when a stop came while an update waited for the receiver.
  bool SendDifferences(const Tenants& old, const Tenants& fresh, std::stop_token st) {
    for (const auto& t : Missing(old, fresh)) {
      // Skips only the update; the organisation stays in the set that readers see.
      if (t.Name == kSystemOrg) continue;
      core::LogInfo("disabling org", {{"org", OrgField(t)}});
      if (!updates_.Send(OrgUpdate{t.ID, true}, st)) return false;
    }
    for (const auto& t : Missing(fresh, old)) {
      if (t.Name == kSystemOrg) continue;
      core::LogInfo("enabling org", {{"org", OrgField(t)}});
      if (!updates_.Send(OrgUpdate{t.ID, false}, st)) return false;
    }
    return true;
  }

  std::unique_ptr<SSOPlugin> plugin_;
  SyncedOrgsSource& source_;
  OrgUpdateQueue updates_;

  std::shared_mutex tenants_mutex_;
  Tenants tenants_;  // guarded by tenants_mutex_

  std::mutex lifecycle_;
  bool started_ = false;
  bool stopped_ = false;
  // Last: its thread ends before the members it uses go.
  core::PeriodicTask task_;
};

}  // namespace

core::Result<std::unique_ptr<OrgFilter>> NewOrgFilter(core::Clock& clock, const OrgFilterConfig& config,
                                                      std::unique_ptr<SSOPlugin> plugin, SyncedOrgsSource& source) {
  // Zero and negative intervals are refused here, before a task is built with them.
  if (config.UpdateInterval <= core::Duration::zero()) {
    return core::Fail("org filter update interval must be positive, got " + core::FormatDuration(config.UpdateInterval));
  }
  return std::make_unique<OrgFilterImpl>(clock, config.UpdateInterval, std::move(plugin), source);
}

OrgFilterFactory NewOrgFilterFactory(core::Clock& clock, vcd_client::OpenAPI& api) {
  // The clock and the API client are captured by reference and must outlive the factory; each call
  // builds a new plug-in object for its filter.
  return [&clock, &api](const OrgFilterConfig& config, SyncedOrgsSource& source) {
    return NewOrgFilter(clock, config, NewSSOPlugin(api), source);
  };
}

}  // namespace quillmark::sync
