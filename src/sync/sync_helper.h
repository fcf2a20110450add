#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "management/management_service.h"
#include "object/object.h"
#include "sync/org_filter.h"

namespace quillmark::sync {

// The Cloud Director identifier: the UUID after the first '@' of a session's
// location identifier. Errors: "invalid location ID: %s", or the UUID parser's.
core::Result<core::Uuid> VcdIDFromLocationID(std::string_view location_id);

// The engine's view of the management service: every call carries this
// agent's fixed identity. Thread-safe when the service client is; `service`
// must outlive it.
class SyncHelper final : public SyncedOrgsSource {
 public:
  struct Identity {
    std::string PartnerTenantID;  // tenant of the agent-core registration
    management::SyncParameters SyncParameters;
    std::string OrgBackupOperatorRightID;
    core::Uuid VcdID;
  };

  SyncHelper(management::ManagementService& service, Identity identity)
      : service_(service), identity_(std::move(identity)) {}

  core::Result<management::SyncObjectsResponse> SyncObjects(const core::Context& ctx,
                                                            std::vector<object::Object> items);
  core::Result<management::SyncConfigResponse> SyncConfig(const core::Context& ctx);
  core::Status DisableOrg(const core::Context& ctx, std::string_view org_id);

  core::Result<std::vector<management::SyncedOrg>> GetEnabledSyncedOrgs(const core::Context& ctx) override;
  core::Result<std::vector<management::SyncedOrg>> GetDisabledSyncedOrgs(const core::Context& ctx) override;

  const Identity& GetIdentity() const { return identity_; }

 private:
  management::ManagementService& service_;
  Identity identity_;
};

}  // namespace quillmark::sync
