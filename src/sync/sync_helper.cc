/*
 * Adds the agent's fixed identity to the management calls that need it, and extracts the Cloud
 * Director identifier from a location identifier.
 */
#include "sync/sync_helper.h"

#include <utility>

namespace quillmark::sync {

core::Result<core::Uuid> VcdIDFromLocationID(std::string_view location_id) {
  // For "abc@U" the parser gets "U"; a second '@' stays in its input, and an '@' at the very end
  // gives it an empty text.
  const auto at = location_id.find('@');
  if (at == std::string_view::npos) return core::Fail("invalid location ID: " + std::string(location_id));
  return core::Uuid::Parse(location_id.substr(at + 1));
}

// The items are moved into the request, so a caller that needs its objects afterwards passes a
// copy, as the synchronizer does with its batch.
core::Result<management::SyncObjectsResponse> SyncHelper::SyncObjects(const core::Context& ctx,
                                                                      std::vector<object::Object> items) {
  management::SyncObjectsRequest request;
  request.items = std::move(items);
  request.partner_tenant_id = identity_.PartnerTenantID;
  request.vcd_id = identity_.VcdID;
  request.sync_parameters = identity_.SyncParameters;
  request.org_backup_operator_right_id = identity_.OrgBackupOperatorRightID;
  return service_.SyncObjects(ctx, request);
}

core::Result<management::SyncConfigResponse> SyncHelper::SyncConfig(const core::Context& ctx) {
  return service_.SyncConfig(ctx);
}

core::Status SyncHelper::DisableOrg(const core::Context& ctx, std::string_view org_id) {
  return service_.DisableOrg(ctx, identity_.VcdID, org_id);
}

core::Result<std::vector<management::SyncedOrg>> SyncHelper::GetEnabledSyncedOrgs(const core::Context& ctx) {
  // The last argument picks the state: true for enabled organisations here, false for disabled
  // ones below.
  return service_.GetSyncedOrgs(ctx, identity_.VcdID, true);
}

core::Result<std::vector<management::SyncedOrg>> SyncHelper::GetDisabledSyncedOrgs(const core::Context& ctx) {
  return service_.GetSyncedOrgs(ctx, identity_.VcdID, false);
}

}  // namespace quillmark::sync
