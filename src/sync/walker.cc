/*
 * Walks the Cloud Director inventory as a tree of pool tasks and hands what it reads to the sink.
 * Discover queues a root task that saves the cloud and its vCenters, then queues a task per
 * enabled organisation; those queue tasks for roles, users and VDCs, and a VDC task queues its
 * vApps. A parent saves its own object before it queues its children. Only after the pool has
 * finished without error are objects older than the walk's start tombstoned. DiscoverOrg enters
 * the same tree at one organisation and returns without waiting.
 */
#include "sync/walker.h"

#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/time_format.h"
#include "http/transport_error.h"
#include "vcd_client/media_types.h"
#include "vcd_client/records/codec.h"

namespace quillmark::sync {
namespace {

using core::Context;
using core::Status;

// "urn:a:b:42" gives "42"; an identifier without a colon comes back whole. The result is a view
// into the argument, which must outlive it.
std::string_view TrailingSegment(std::string_view id) {
  const auto colon = id.rfind(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

// Keeps, in their order, the profiles whose trailing identifier is one of the
// policies'; the cloud API and the VDC document name the same profile with
// different URN prefixes.
std::vector<vcd::VdcStorageProfile> ApplicableToVMs(const std::vector<vcd::VdcStorageProfile>& profiles,
                                                   const std::vector<vcd_client::OrgVdcStoragePolicy>& policies) {
  // The set holds views into the identifiers of `policies`, so it must not outlive that list. With
  // no policies, no profile is kept.
  std::unordered_set<std::string_view> ids;
  for (const auto& p : policies) ids.insert(TrailingSegment(p.ID));
  std::vector<vcd::VdcStorageProfile> kept;
  for (const auto& profile : profiles) {
    if (ids.contains(TrailingSegment(profile.Id))) kept.push_back(profile);
  }
  return kept;
}

// Queued tasks capture `this`, so a walker must live until the last of them has run, also after
// DiscoverOrg has returned. The visited list is never cleared, so one object serves one full walk.
class Walker final : public Discoverer {
 public:
  Walker(core::WorkerPool& pool, const WalkerDeps& deps) : pool_(pool), d_(deps) {}

  Status Discover(const Context& ctx) override {
    auto session = d_.client.GetSession();
    if (!session) return std::unexpected(session.error());
    // From the store, not the clock: every save of this walk is later, even when
    // the wall clock steps back meanwhile.
    auto started = d_.sink.StoreTime();
    if (!started) return std::unexpected(started.error());
    // The task holds its own shared pointer to the session.
    Schedule(ctx, [this, session = *session](const Context& c) { return CloudTask(c, *session); });
    // A failed walk must leave before the removal: objects that a failed task did not reach still
    // carry an old save time and would be tombstoned though they exist. Failures of the removal
    // itself are logged and do not fail the walk.
    if (auto ok = pool_.Wait(); !ok) return core::Wrapf("discovering failed", ok.error());
    RemoveStale(*started);
    return {};
  }

  // The session and the organisation are read on the caller's thread, so those errors come back
  // directly. Success means only that the organisation was read and its task queued; later
  // failures reach the pool. Nothing is tombstoned on this path.
  Status DiscoverOrg(const Context& ctx, const std::string& org_id, bool force) override {
    core::LogDebug("discovery for org started", {{"organization", org_id}});
    auto session = d_.client.GetSession();
    if (!session) return std::unexpected(session.error());
    auto resolver = (*session)->GetEntityResolver();
    if (!resolver) return std::unexpected(resolver.error());
    auto org = (*resolver)->GetAdminOrg(org_id);
    if (!org) return std::unexpected(org.error());
    ScheduleOrg(ctx, std::move(*org), force);
    return {};
  }

 private:
  using Body = std::function<Status(const Context&)>;

  // A stop is no failure worth a line per queued task: cancelled tasks end quietly.
  void Schedule(const Context& ctx, Body body) {
    pool_.Schedule(ctx, [body = std::move(body)](const Context& c) -> Status {
      if (c.Cancelled()) return core::Fail("context canceled");
      Status result = body(c);
      // Cancellations and deadline errors are kept out of the log, but the result is returned
      // either way, so the pool still counts them as failures.
      if (!result && !c.Cancelled() && !result.error().Is(http::kContextDeadlineExceeded) &&
          !result.error().Is(http::kContextCanceled)) {
        core::LogError("one of scheduled tasks failed with error", {{"error", result.error()}});
      }
      return result;
    });
  }

  Status CloudTask(const Context& ctx, const vcd_client::Session& session) {
    auto cloud = session.GetVCloud();
    if (!cloud) return std::unexpected(cloud.error());
    auto resolver = session.GetEntityResolver();
    if (!resolver) return std::unexpected(resolver.error());
    if (auto ok = d_.sink.SaveVCloud(**cloud); !ok) return ok;
    if (auto ok = SaveVimServers(session); !ok) return ok;
    // Organisations are read one after another in this task. A failed read ends the loop: later
    // organisations are not queued, while those already queued still run.
    for (const std::string& id : d_.filter.GetPluginEnabledOrgsIDs()) {
      {
        // The inner block frees the lock before the request below, so no lock is held during
        // network traffic.
        std::lock_guard lock(visited_mutex_);
        visited_.push_back(id);
      }
      auto org = (*resolver)->GetAdminOrg(id);
      if (!org) return std::unexpected(org.error());
      ScheduleOrg(ctx, std::move(*org), false);
    }
    return {};
  }

  Status SaveVimServers(const vcd_client::Session& session) {
    constexpr std::string_view kReadFailed = "failed to discover VimServers";
    auto extension = session.GetVMWExtension();
    if (!extension) return core::Wrapf(kReadFailed, extension.error());
    auto refs = (*extension)->GetVimServerReferences();
    if (!refs) return core::Wrapf(kReadFailed, refs.error());
    auto servers = (*refs)->GetVimServers();
    if (!servers) return core::Wrapf(kReadFailed, servers.error());
    for (const auto& server : *servers) {
      if (auto ok = d_.sink.SaveVimServer(*server, false); !ok) {
        return core::Wrapf("failed to discover VimServer " + server->ID(), ok.error());
      }
    }
    return {};
  }

  void ScheduleOrg(const Context& ctx, std::shared_ptr<const vcd_client::AdminOrg> org, bool force) {
    Schedule(ctx, [this, org = std::move(org), force](const Context& c) { return OrgTask(c, *org, force); });
  }

  Status OrgTask(const Context& ctx, const vcd_client::AdminOrg& org, bool force) {
    // The rights go in before anything is saved; if publishing fails, neither the organisation nor
    // its children are stored in this walk. An empty function skips the step.
    if (d_.publish) {
      if (auto ok = d_.publish(org); !ok) return ok;
    }
    if (auto ok = d_.sink.SaveAdminOrg(org, force); !ok) return ok;
    // Copied into each task below, because they may run after this call has returned and `org` is
    // gone. Roles, users and VDCs are separate tasks, so no order among their saves may be relied
    // on.
    const std::string org_id = org.ID();
    for (auto& ref : org.GetRoleReferences()) {
      Schedule(ctx, [this, ref, org_id, force](const Context&) -> Status {
        auto role = ref->Get();
        if (!role) return std::unexpected(role.error());
        return d_.sink.SaveRole(**role, org_id, force);
      });
    }
    for (auto& ref : org.GetUserList()) {
      Schedule(ctx, [this, ref, org_id, force](const Context&) -> Status {
        auto user = ref->Get();
        if (!user) return std::unexpected(user.error());
        return d_.sink.SaveUser(**user, org_id, force);
      });
    }
    for (auto& ref : org.GetAdminVdcList()) {
      Schedule(ctx, [this, ref, org_id, force](const Context& c) { return VdcTask(c, *ref, org_id, force); });
    }
    return {};
  }

  // The VDC's XML record: its own in the XML variant; in the JSON variant, whose
  // VDC document lacks nearly all of it, the same resource read in its XML form.
  core::Result<vcd::AdminVdc> XmlRecord(const vcd_client::AdminVdc& vdc) {
    constexpr std::string_view kFailed = "failed to discover vdc";
    auto data = vdc.Data();
    // `data` is a local copy, so moving the record out of it leaves the VDC object untouched.
    if (auto* xml = std::get_if<vcd::AdminVdc>(&data)) return std::move(*xml);
    if (!d_.xml) return core::Fail(std::string(kFailed));
    vcd::AdminVdc record;
    auto read = d_.xml->Get(std::get<vcd_json::AdminVdc>(data).Href,
                            [&record](std::string_view body) { return vcd_records::DecodeXmlInto(body, record); });
    if (!read) return core::Wrapf(kFailed, read.error());
    return record;
  }

  Status VdcTask(const Context& ctx, const vcd_client::AdminVdcRef& ref, const std::string& org_id, bool force) {
    auto vdc = ref.Get();
    if (!vdc) return std::unexpected(vdc.error());
    auto record = XmlRecord(**vdc);
    if (!record) return std::unexpected(record.error());
    const std::string vdc_id = (*vdc)->ID();

    auto storage = d_.open_api.GetOrgVdcStoragePoliciesApplicableToVM(vdc_id);
    if (!storage) return core::Wrapf(fmt::format("failed to discover {} vdc storage policies", vdc_id), storage.error());
    auto& profiles = record->VdcStorageProfiles.VdcStorageProfileList;
    // Narrowed in place before VdcToSync reads the record, since that function copies every
    // profile it finds.
    profiles = ApplicableToVMs(profiles, *storage);

    constexpr std::string_view kPoliciesFailed = "failed to discover vdc compute policies";
    auto placement = d_.open_api.GetVdcPlacementPolicies(vdc_id);
    if (!placement) return core::Wrapf(kPoliciesFailed, placement.error());
    auto sizing = d_.open_api.GetVdcSizingPolicies(vdc_id);
    if (!sizing) return core::Wrapf(kPoliciesFailed, sizing.error());
    if (auto ok = d_.sink.SaveAdminVdc(VdcToSync(*record, *placement, *sizing), org_id, force); !ok) return ok;

    auto vapps = (*vdc)->GetVAppList();
    // The JSON variant reads each vApp's XML form too, for its VMs' extension
    // sections; the references come from the same record in the same order.
    std::vector<std::string> xml_hrefs;
    // Kept in a named local because `json` points into it; a pointer into a temporary would
    // dangle.
    const auto data = (*vdc)->Data();
    if (const auto* json = std::get_if<vcd_json::AdminVdc>(&data)) {
      for (const auto& entity : json->ResourceEntities.ResourceEntity) {
        if (entity.Type == vcd_client::media::kVApp) xml_hrefs.push_back(entity.Href);
      }
      // The two lists are paired by index below. Three addresses against two references would give
      // a vApp another one's XML form, so a mismatch fails the task. The VDC itself is already
      // saved by then.
      if (xml_hrefs.size() != vapps.size()) return core::Fail("failed to discover vdc " + vdc_id + " vapps");
    }
    for (std::size_t i = 0; i < vapps.size(); ++i) {
      // In the XML variant the address list is empty and each task gets an empty address, which
      // tells VAppTask to ask the VMs themselves.
      Schedule(ctx, [this, ref = vapps[i], href = xml_hrefs.empty() ? std::string() : xml_hrefs[i], org_id,
                     force](const Context&) { return VAppTask(*ref, href, org_id, force); });
    }
    return {};
  }

  // Identifiers of the vApp's VMs that have an extension section, read from the
  // vApp's XML form.
  core::Result<std::unordered_set<std::string>> VmsWithExtensionData(const std::string& href) {
    // The caller must have checked that `d_.xml` is set. Only VMs directly under the vApp's
    // children are looked at, and their identifiers must equal the ID() of the same VMs in the
    // JSON form, since VAppTask compares the two.
    vcd::VApp record;
    auto read = d_.xml->Get(href, [&record](std::string_view body) { return vcd_records::DecodeXmlInto(body, record); });
    if (!read) return core::Wrapf("failed to read extension data of vms", read.error());
    std::unordered_set<std::string> ids;
    for (const auto& vm : record.Children.Vm) {
      if (vm.VCloudExtension) ids.insert(vm.Id);
    }
    return ids;
  }

  Status VAppTask(const vcd_client::VAppRef& ref, const std::string& xml_href, const std::string& org_id,
                  bool force) {
    auto vapp = ref.Get();
    if (!vapp) return std::unexpected(vapp.error());
    // Unset and empty differ: unset means each VM is asked through HasExtensionData, while an
    // empty set means that no VM has a section and all are skipped.
    std::optional<std::unordered_set<std::string>> extended;
    if (!xml_href.empty()) {
      // Without the VMs' extension sections the vApp is still saved, alone.
      core::Result<std::unordered_set<std::string>> ids = core::Fail("failed to read extension data of vms");
      if (d_.xml) ids = VmsWithExtensionData(xml_href);
      if (!ids) {
        if (auto ok = d_.sink.SaveVAppWithVms(**vapp, {}, org_id, force); !ok) return ok;
        // The failure is still returned after the save. It makes a full walk fail, which keeps
        // RemoveStale from tombstoning the VMs that were not saved here.
        return std::unexpected(ids.error());
      }
      extended = std::move(*ids);
    }
    // `kept` holds raw pointers to these VMs, so this list must live until the save is done.
    const auto vms = (*vapp)->GetVmList();
    std::vector<const vcd_client::VM*> kept;
    kept.reserve(vms.size());
    for (const auto& vm : vms) {
      const bool has_extension = extended ? extended->contains(vm->ID()) : vm->HasExtensionData();
      // A skipped VM is no task failure. If it was stored earlier, its save time is not renewed,
      // so a later removal after a successful full walk can tombstone it.
      if (!has_extension) {
        core::LogWarn(fmt::format("vm {} has no extension data. discovering of this vm will be skipped.", vm->Name()));
        continue;
      }
      kept.push_back(vm.get());
    }
    // One transaction for the vApp and its VMs.
    return d_.sink.SaveVAppWithVms(**vapp, kept, org_id, force);
  }

  // Tombstones what the walk no longer saw, in the organisations it walked that
  // are still enabled: one that left the set during the walk keeps its objects,
  // and so does one that joined it, whose objects this walk never read.
  void RemoveStale(object::Timestamp threshold) {
    // Used only in the log line; the deletion compares with the threshold itself.
    const core::TimePoint started{std::chrono::nanoseconds(threshold)};
    std::vector<std::string> walked;
    {
      std::lock_guard lock(visited_mutex_);
      // Copied so that the lock is not held while the store deletes.
      walked = visited_;
    }
    for (const std::string& id : walked) {
      if (!d_.filter.IsPluginEnabledForOrg(id)) continue;
      // A failure for one organisation is logged and the loop goes on with the next.
      if (auto ok = d_.sink.DeleteByOrgIDWhereLtUpdated(id, threshold); !ok) {
        core::LogError("deleting orgs related entities failed",
                       {{"orgID", id}, {"started", core::FormatRFC3339Nano(started, false)}, {"error", ok.error()}});
      }
    }
  }

  core::WorkerPool& pool_;
  const WalkerDeps d_;
  // Guards `visited_`, which a pool task fills and RemoveStale reads.
  std::mutex visited_mutex_;
  std::vector<std::string> visited_;  // organisations the full walk scheduled
};

}  // namespace

std::unique_ptr<Discoverer> NewWalker(core::WorkerPool& pool, const WalkerDeps& deps) {
  return std::make_unique<Walker>(pool, deps);
}

// The context is not used, so cancelling it does not cut the session request short.
core::Result<std::string> SessionLocation::SessionLocationID(const core::Context&) {
  auto session = client_.GetSession();
  if (!session) return std::unexpected(session.error());
  return (*session)->LocationID();
}

}  // namespace quillmark::sync
