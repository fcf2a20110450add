#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time_format.h"
#include "http/json_codec.h"

// Records of the cloud API (/cloudapi). Keys are read without regard to letter
// case and written exactly as listed beside each field.
namespace quillmark::vcd_client {

struct UIPlugin {
  std::string Description;     // "description"
  bool Enabled = false;        // "enabled"
  std::string License;         // "license"
  std::string Link;            // "link"
  std::string Name;            // "pluginName"
  bool ProviderScoped = false;  // "provider_scoped"
  bool TenantScoped = false;   // "tenant_scoped"
  std::string Vendor;          // "vendor"
  std::string Version;         // "version"
  std::string ID;              // "id"
  std::string PluginStatus;    // "plugin_status"; "ready" when usable
  std::string ResourcePath;    // "resourcePath"
};

// An organisation a UI plug-in is published to.
struct UIPluginTenant {
  std::string ID;    // "id"
  std::string Name;  // "name"

  bool operator==(const UIPluginTenant&) const = default;
};

struct Association {
  std::string AssociationID;  // "associationId"
  std::string EntityID;       // "entityId"
};

struct UIPluginTenantsPage {
  std::vector<Association> Associations;        // "associations"
  std::vector<UIPluginTenant> UIPluginTenants;  // "values"
  std::int64_t Page = 0;                        // "page"
  std::int64_t PageCount = 0;                   // "pageCount"
  std::int64_t PageSize = 0;                    // "pageSize"
  std::optional<std::int64_t> ResultTotal;      // "resultTotal"
};

struct OrgVdcStoragePolicy {
  std::string ID;          // "id"
  std::string Name;        // "name"
  bool IsEnabled = false;  // "IsEnabled"
};

struct VdcComputePolicy {
  std::string ID;                              // "id"
  std::string Name;                            // "name"
  bool IsSizingOnly = false;                   // "isSizingOnly"
  bool HasSizingInfo = false;                  // "hasSizingInfo"
  bool IsVgpuPolicy = false;                   // "isVgpuPolicy"
  std::optional<std::uint64_t> Memory;         // "memory"
  std::optional<std::uint64_t> CpuCount;       // "cpuCount"
  std::optional<std::uint64_t> CorePerSocket;  // "coresPerSocket"
};

// Body of creating and updating an API extension; all six keys are always sent.
struct ExtensionCreateRequest {
  std::string Name;                   // "name"
  std::string Version;                // "version"
  std::string Vendor;                 // "vendor"
  std::int64_t Priority = 0;          // "priority"
  bool Enabled = false;               // "enabled"
  bool AuthorizationEnabled = false;  // "authorizationEnabled"
};

struct MqttTopics {
  std::string Monitor;  // "monitor"
  std::string Respond;  // "respond"
};

// An API extension as Cloud Director describes it.
struct ApiExtension {
  std::string Name;                   // "name"
  std::string ID;                     // "id"
  std::string Version;                // "version"
  std::string Vendor;                 // "vendor"
  std::int64_t Priority = 0;          // "priority"
  bool Enabled = false;               // "enabled"
  bool AuthorizationEnabled = false;  // "authorizationEnabled"
  std::string Description;            // "description"
  MqttTopics Topics;                  // "mqttTopics"
};

struct ExternalSystem {
  std::string ID;    // "id"
  std::string Name;  // "name"
};

struct URLMatcher {
  std::string URLPattern;  // "urlPattern"
  std::string URLScope;    // "urlScope"
};

struct ApiFilterRequest {
  ExternalSystem System;  // "externalSystem"
  URLMatcher Matcher;     // "urlMatcher"
};

struct ApiFilter {
  std::string ID;         // "id"
  ExternalSystem System;  // "externalSystem"
  URLMatcher Matcher;     // "urlMatcher"
};

struct ExtensionTokenRequest {
  std::string Name;         // "name"
  std::string Type;         // "type"
  std::string ExtensionID;  // "extensionId"
};

// Owner or organisation of a token.
struct TokenEntity {
  std::string Name;  // "name"
  std::string ID;    // "id"
};

// An extension token. `Token` is a credential: it is never logged, never put into
// an error text, and the record has no encoder.
struct ExtensionToken {
  std::string ID;                                    // "id"
  std::string Name;                                  // "name"
  std::string Token;                                 // "token"
  std::optional<core::TimePoint> ExpirationTimeUtc;  // "expirationTimeUtc", RFC 3339
  bool RequireRotation = false;                      // "requireRotation"
  TokenEntity Owner;                                 // "owner"
  TokenEntity Org;                                   // "org"
  std::string Type;                                  // "type"
};

void from_json(const http::PeerJson& j, UIPlugin& v);
void from_json(const http::PeerJson& j, UIPluginTenant& v);
void from_json(const http::PeerJson& j, Association& v);
void from_json(const http::PeerJson& j, UIPluginTenantsPage& v);
void from_json(const http::PeerJson& j, OrgVdcStoragePolicy& v);
void from_json(const http::PeerJson& j, VdcComputePolicy& v);
void to_json(http::Json& j, const ExtensionCreateRequest& v);
void from_json(const http::PeerJson& j, MqttTopics& v);
void from_json(const http::PeerJson& j, ApiExtension& v);
void to_json(http::Json& j, const ExternalSystem& v);
void from_json(const http::PeerJson& j, ExternalSystem& v);
void to_json(http::Json& j, const URLMatcher& v);
void from_json(const http::PeerJson& j, URLMatcher& v);
void to_json(http::Json& j, const ApiFilterRequest& v);
void from_json(const http::PeerJson& j, ApiFilter& v);
void to_json(http::Json& j, const ExtensionTokenRequest& v);
void from_json(const http::PeerJson& j, TokenEntity& v);
void from_json(const http::PeerJson& j, ExtensionToken& v);

}  // namespace quillmark::vcd_client
