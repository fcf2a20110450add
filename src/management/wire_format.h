#pragma once

// JSON forms of the management service records, shared by the client and by
// anything that plays the service (fakes, benchmarks). Brings in nlohmann/json.

#include "http/json_codec.h"
#include "management/management_service.h"
#include "object/object.h"

namespace quillmark::management {

// SSO link request and answer.
struct SSOLinkRequest {
  std::string user_vcd_id;              // "user_vcd_id"
  std::optional<std::string> lang;      // "lang", null when absent
  std::optional<std::string> embedded;  // "embedded", null when absent
};
struct SSOLinkResponse {
  std::string link;  // "link"
};

// "action": the only value sent is "disable".
struct OrgStatusUpdate {
  std::string action;
};
inline constexpr std::string_view kActionDisable = "disable";

// "synced_orgs"
struct SyncedOrgs {
  std::vector<SyncedOrg> synced_orgs;
};

// Object: "id", "version", "type", "OrgId" (null for none), "created_at",
// "updated_at", "deleted_at" (null for none), "data", "raw_data" (embedded as is,
// null when empty). Encoding fails (throws) when raw_data is not valid JSON.
void to_json(http::Json& j, const object::Object& o);
void from_json(const http::PeerJson& j, object::Object& o);

// The push body in the form MarshalIndent gives http::Json(request), written
// directly: raw data is re-indented, not parsed into a document. Fails when an
// object's raw data is not valid JSON.
core::Result<std::string> EncodeSyncObjectsRequest(const SyncObjectsRequest& request);

void to_json(http::Json& j, const SyncConfigResponse& r);
void from_json(const http::PeerJson& j, SyncConfigResponse& r);
void to_json(http::Json& j, const SyncParameters& p);
void from_json(const http::PeerJson& j, SyncParameters& p);
void to_json(http::Json& j, const SyncObjectsRequest& r);
void from_json(const http::PeerJson& j, SyncObjectsRequest& r);
void to_json(http::Json& j, const SyncObjectsResponse& r);
void from_json(const http::PeerJson& j, SyncObjectsResponse& r);
void to_json(http::Json& j, const SyncedOrg& o);
void from_json(const http::PeerJson& j, SyncedOrg& o);
void to_json(http::Json& j, const SyncedOrgs& o);
void from_json(const http::PeerJson& j, SyncedOrgs& o);
void to_json(http::Json& j, const OrgStatusUpdate& u);
void from_json(const http::PeerJson& j, OrgStatusUpdate& u);
void to_json(http::Json& j, const SSOLinkRequest& r);
void from_json(const http::PeerJson& j, SSOLinkRequest& r);
void to_json(http::Json& j, const SSOLinkResponse& r);
void from_json(const http::PeerJson& j, SSOLinkResponse& r);

}  // namespace quillmark::management

// The record lives in its own namespace, so argument lookup would not find its wire form.
template <>
struct nlohmann::adl_serializer<quillmark::object::Object> {
  static void to_json(quillmark::http::Json& j, const quillmark::object::Object& o) {
    quillmark::management::to_json(j, o);
  }
  static void from_json(const quillmark::http::PeerJson& j, quillmark::object::Object& o) {
    quillmark::management::from_json(j, o);
  }
};
