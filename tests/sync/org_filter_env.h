#pragma once

// The organisation filter's peers for tests: the fake Cloud Director reached
// through the real clients, the fake management service behind the engine's
// source of synced organisations, a manual clock and the captured log.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/logger.h"
#include "fakes/log_capture/log_capture.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/vcd/fake_vcd.h"
#include "fakes/vcd/vcd_connection.h"
#include "http/client.h"
#include "sync/sync_helper.h"
#include "vcd_client/connect.h"
#include "vcd_client/open_api.h"

namespace quillmark::sync::testing {

inline constexpr const char* kHelperVcdUuid = "0c3d9a51-7e2b-4f6a-8d10-2b3c4d5e6f70";

class OrgFilterPeers {
 public:
  // Starts both fakes; the caller checks Ready().
  explicit OrgFilterPeers(fakes::FakeVcd::Options options = {}, const std::string& api_type = "xml") {
    core::DefaultLogger().SetLevel(core::Level::kDebug);
    auto vcd = fakes::FakeVcd::Start(std::move(options));
    if (!vcd) {
      ADD_FAILURE() << vcd.error().Text();
      return;
    }
    vcd_ = std::move(*vcd);
    auto connection = fakes::ConnectTo(*vcd_, api_type, clock_);
    if (!connection) {
      ADD_FAILURE() << connection.error().Text();
      return;
    }
    connection_ = std::move(*connection);
    api_ = vcd_client::NewOpenAPI(connection_);
    auto service = fakes::FakeManagementService::Start();
    if (!service) {
      ADD_FAILURE() << service.error().Text();
      return;
    }
    service_ = std::move(*service);
    client_ = fakes::NewClientOf(*service_);
    helper_ = std::make_unique<SyncHelper>(
        *client_, SyncHelper::Identity{"tenant", {}, "right", *core::Uuid::Parse(kHelperVcdUuid)});
  }

  bool Ready() const { return helper_ != nullptr; }

  // The synced organisation of a Cloud Director organisation, with its name there.
  management::SyncedOrg Synced(const std::string& org_id) const { return {org_id, vcd_->OrgName(org_id)}; }
  std::vector<management::SyncedOrg> SyncedList(const std::vector<std::string>& org_ids) const {
    std::vector<management::SyncedOrg> out;
    for (const auto& id : org_ids) out.push_back(Synced(id));
    return out;
  }
  // Tenant organisations in document order ("System" left out).
  std::vector<std::string> TenantOrgs() const { return vcd_->TenantOrgIds(); }
  std::string SystemOrg() const {
    for (const auto& id : vcd_->OrgIds()) {
      if (vcd_->OrgName(id) == "System") return id;
    }
    return {};
  }
  void Publish(const std::vector<std::string>& published) {
    for (const auto& id : vcd_->OrgIds()) {
      const bool on = std::find(published.begin(), published.end(), id) != published.end();
      ASSERT_TRUE(vcd_->SetPluginPublished(id, on));
    }
  }
  // A fault on GET of `path` (a trailing '*' matches the prefix); `times` negative: all.
  void Fault(const std::string& path, int status = 500, int times = 1) {
    fakes::VcdFault fault;
    fault.method = "GET";
    fault.path = path;
    fault.status = status;
    fault.times = times;
    vcd_->AddFault(fault);
  }
  std::uint64_t Route(const std::string& route) const {
    const auto counts = vcd_->RouteCounts();
    const auto it = counts.find(route);
    return it == counts.end() ? 0 : it->second;
  }
  // Lines of the captured log that hold `text`.
  std::vector<std::string> LogLines(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  fakes::LogCapture log_;
  core::ManualClock clock_;
  std::unique_ptr<fakes::FakeVcd> vcd_;
  vcd_client::Connection connection_;
  std::unique_ptr<vcd_client::OpenAPI> api_;
  std::unique_ptr<fakes::FakeManagementService> service_;
  std::shared_ptr<management::ManagementService> client_;
  std::unique_ptr<SyncHelper> helper_;
};

}  // namespace quillmark::sync::testing
