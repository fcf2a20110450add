#pragma once

// JSON forms of the management service records, shared by the client and by
// anything that plays the service (fakes, benchmarks). Each record is one list
// of members (http/json_fields.h). Brings in nlohmann/json.

#include "http/json_fields.h"
#include "management/management_service.h"
#include "object/object.h"

namespace quillmark::object {

// Stored objects travel in pushes; their wire form is the service's. "raw_data"
// is the entity's JSON embedded as it is, null when absent; encoding fails
// when it is not valid JSON.
constexpr auto JsonMembersOf(const Object*) {
  using O = Object;
  return std::tuple{http::Member("id", &O::Id),
                    http::Member("version", &O::Version),
                    http::Member("type", &O::Type),
                    http::Member("OrgId", &O::OrgId),
                    http::Member("created_at", &O::CreatedAt),
                    http::Member("updated_at", &O::UpdatedAt),
                    http::Member("deleted_at", &O::DeletedAt),
                    http::Member("data", &O::Data),
                    http::Member<http::EmbeddedJson<&O::Id>>("raw_data", &O::RawData)};
}

}  // namespace quillmark::object

namespace quillmark::management {

// SSO link request and answer.
struct SSOLinkRequest {
  std::string user_vcd_id;
  std::optional<std::string> lang;      // null when absent
  std::optional<std::string> embedded;  // null when absent
};
struct SSOLinkResponse {
  std::string link;
};

// The only action sent is "disable".
struct OrgStatusUpdate {
  std::string action;
};
inline constexpr std::string_view kActionDisable = "disable";

struct SyncedOrgs {
  std::vector<SyncedOrg> synced_orgs;
};

// The push body in the form MarshalIndent gives http::Json(request), written
// directly: raw data is re-indented, not parsed into a document. Fails when an
// object's raw data is not valid JSON.
core::Result<std::string> EncodeSyncObjectsRequest(const SyncObjectsRequest& request);

constexpr auto JsonMembersOf(const SSOLinkRequest*) {
  using R = SSOLinkRequest;
  return std::tuple{http::Member("user_vcd_id", &R::user_vcd_id), http::Member("lang", &R::lang),
                    http::Member("embedded", &R::embedded)};
}

constexpr auto JsonMembersOf(const SSOLinkResponse*) {
  return std::tuple{http::Member("link", &SSOLinkResponse::link)};
}

constexpr auto JsonMembersOf(const OrgStatusUpdate*) {
  return std::tuple{http::Member("action", &OrgStatusUpdate::action)};
}

constexpr auto JsonMembersOf(const SyncedOrg*) {
  return std::tuple{http::Member("id", &SyncedOrg::id), http::Member("name", &SyncedOrg::name)};
}

constexpr auto JsonMembersOf(const SyncedOrgs*) {
  return std::tuple{http::Member("synced_orgs", &SyncedOrgs::synced_orgs)};
}

constexpr auto JsonMembersOf(const SyncConfigResponse*) {
  using R = SyncConfigResponse;
  return std::tuple{http::Member<http::Nanoseconds>("syncDelayNsec", &R::sync_delay),
                    http::Member("batchSizeByte", &R::batch_size_byte),
                    http::Member<http::Nanoseconds>("renewConfigDelayNsec", &R::renew_config_delay)};
}

constexpr auto JsonMembersOf(const SyncParameters*) {
  using R = SyncParameters;
  return std::tuple{http::Member<http::UuidText>("storage_id", &R::storage_id),
                    http::Member("billing_mode", &R::billing_mode)};
}

constexpr auto JsonMembersOf(const SyncObjectsRequest*) {
  using R = SyncObjectsRequest;
  return std::tuple{http::Member("items", &R::items), http::Member("bas_partner_tenant_id", &R::partner_tenant_id),
                    http::Member<http::UuidText>("vcd_id", &R::vcd_id),
                    http::Member("sync_parameters", &R::sync_parameters),
                    http::Member("org_backup_operator_right_id", &R::org_backup_operator_right_id)};
}

constexpr auto JsonMembersOf(const SyncObjectsResponse*) {
  using R = SyncObjectsResponse;
  return std::tuple{http::Member("notSynced", &R::not_synced_ids), http::Member("resync", &R::resync),
                    http::Member("needToRenewConfig", &R::need_to_renew_config),
                    http::Member("resync_org_id", &R::org_id)};
}

}  // namespace quillmark::management
