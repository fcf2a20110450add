#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/uuid.h"
#include "http/http_types.h"
#include "object/object.h"

namespace quillmark::management {

inline constexpr std::string_view kBasePath = "/api/vmware_cloud_director/v1";

// Sync tuning. Wire forms of these records: wire_format.h.
struct SyncConfigResponse {
  core::Duration sync_delay{};          // minimum time between two pushes
  std::int64_t batch_size_byte = 0;     // batch size budget in bytes
  core::Duration renew_config_delay{};  // when to fetch this configuration again
};

struct SyncParameters {
  core::Uuid storage_id;
  std::string billing_mode;
};

// An empty batch is sent as an empty list.
struct SyncObjectsRequest {
  std::vector<object::Object> items;
  std::string partner_tenant_id;
  core::Uuid vcd_id;
  SyncParameters sync_parameters;
  std::string org_backup_operator_right_id;
};

using ResyncMode = std::string;

struct SyncObjectsResponse {
  std::vector<std::string> not_synced_ids;  // pushed objects the service did not take
  std::optional<ResyncMode> resync;         // a resynchronisation request
  bool need_to_renew_config = false;
  std::optional<std::string> org_id;        // organisation the resynchronisation concerns
};

struct SyncedOrg {
  std::string id;
  std::string name;

  bool operator==(const SyncedOrg&) const = default;
};

using SSOErrorCode = std::uint32_t;
inline constexpr SSOErrorCode kSSOErrorNotOrgAdmin = 2;

// A refusal of a single-sign-on link; the error's text is the message alone.
// Not produced by this client; the sign-on extension recognises it with Find<SSOError>().
class SSOError final : public core::ErrorKind {
 public:
  SSOError(SSOErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
  SSOErrorCode Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  SSOErrorCode code_;
  std::string message_;
};

core::Error MakeSSOError(SSOErrorCode code, std::string message);

// The management service, reached through a Doer that resolves paths under the
// base path (the agent-core client). No operation retries by itself. Every failure
// wraps the REST layer's error, so HTTPError and DomainError stay reachable.
// Thread-safe when the Doer is.
class ManagementService {
 public:
  virtual ~ManagementService() = default;

  // POST /sync/config. Error: "sync config failed: ...".
  virtual core::Result<SyncConfigResponse> SyncConfig(const core::Context& ctx) = 0;
  // POST /sync/objects. Error: "sync objects failed: ...".
  virtual core::Result<SyncObjectsResponse> SyncObjects(const core::Context& ctx,
                                                        const SyncObjectsRequest& request) = 0;
  // GET /vcds/{vcd}/synced_orgs?is_enabled=true|false with the VCD id as a JSON
  // string body. Error: "get synced orgs failed: ...".
  virtual core::Result<std::vector<SyncedOrg>> GetSyncedOrgs(const core::Context& ctx, const core::Uuid& vcd_id,
                                                             bool enabled) = 0;
  // POST /vcds/{vcd}/synced_orgs/{org} with {"action": "disable"}; the answer is not
  // read. Error: "disable organization with id <org> failed: ...".
  virtual core::Status DisableOrg(const core::Context& ctx, const core::Uuid& vcd_id, std::string_view org_id) = 0;
  // POST /sso_link; absent language and embedded flag are sent as null.
  // Error: "failed to issue SSO link for user: ...".
  virtual core::Result<std::string> IssueSSOLinkForUser(const core::Context& ctx, std::string_view user_vcd_id,
                                                        const std::optional<std::string>& lang,
                                                        const std::optional<std::string>& embedded) = 0;
};

// Requests go to `base_path` + operation path through `doer`.
std::shared_ptr<ManagementService> NewManagementService(std::shared_ptr<http::Doer> doer,
                                                        std::string base_path = std::string(kBasePath));

}  // namespace quillmark::management
