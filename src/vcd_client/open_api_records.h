/*
 * Describes the bodies of cloud API requests and replies as plain structs, each paired with a
 * constexpr JsonMembersOf overload that ties JSON keys to pointers to members. The overload's
 * parameter is an unnamed pointer, so the type alone selects the table and no record is read
 * through it. Nested records, such as MqttTopics inside ApiExtension, have a table of their own,
 * declared ahead of the record that holds them. A new field takes two edits, the struct member and
 * its entry in the tuple: a member left out of the tuple is tied to no key.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time_format.h"
#include "http/json_fields.h"

// Records of the cloud API (/cloudapi). Keys are read without regard to letter
// case and written exactly as listed in each record's members.
namespace quillmark::vcd_client {

struct UIPlugin {
  std::string Description;
  bool Enabled = false;
  std::string License;
  std::string Link;
  std::string Name;
  bool ProviderScoped = false;
  bool TenantScoped = false;
  std::string Vendor;
  std::string Version;
  std::string ID;
  std::string PluginStatus;  // "ready" when usable
  std::string ResourcePath;
};

// The key spellings are mixed on purpose of the wire format: "pluginName" fills Name, the two
// scope flags use underscores, and "resourcePath" is camel case. Making them uniform would change
// what is written and break reading, since ignoring letter case does not bridge an underscore.
constexpr auto JsonMembersOf(const UIPlugin*) {
  using R = UIPlugin;
  return std::tuple{http::Member("description", &R::Description),
                    http::Member("enabled", &R::Enabled),
                    http::Member("license", &R::License),
                    http::Member("link", &R::Link),
                    http::Member("pluginName", &R::Name),
                    http::Member("provider_scoped", &R::ProviderScoped),
                    http::Member("tenant_scoped", &R::TenantScoped),
                    http::Member("vendor", &R::Vendor),
                    http::Member("version", &R::Version),
                    http::Member("id", &R::ID),
                    http::Member("plugin_status", &R::PluginStatus),
                    http::Member("resourcePath", &R::ResourcePath)};
}

// An organisation a UI plug-in is published to.
struct UIPluginTenant {
  std::string ID;
  std::string Name;

  // Compares both members, so two entries with the same ID but different names are unequal. Code
  // that looks for a tenant by ID alone has to compare ID itself.
  bool operator==(const UIPluginTenant&) const = default;
};

constexpr auto JsonMembersOf(const UIPluginTenant*) {
  using R = UIPluginTenant;
  return std::tuple{http::Member("id", &R::ID), http::Member("name", &R::Name)};
}

struct Association {
  std::string AssociationID;
  std::string EntityID;
};

constexpr auto JsonMembersOf(const Association*) {
  using R = Association;
  return std::tuple{http::Member("associationId", &R::AssociationID), http::Member("entityId", &R::EntityID)};
}

// One page of a paged listing. The counters are signed and start at 0, so a record that was not
// filled reads as page 0 of 0 rather than holding indeterminate values.
struct UIPluginTenantsPage {
  std::vector<Association> Associations;
  std::vector<UIPluginTenant> UIPluginTenants;
  std::int64_t Page = 0;
  std::int64_t PageCount = 0;
  std::int64_t PageSize = 0;
  // Empty until a total is stored, which lets a caller tell a reply without a total from one that
  // reports 0 results.
  std::optional<std::int64_t> ResultTotal;
};

constexpr auto JsonMembersOf(const UIPluginTenantsPage*) {
  using R = UIPluginTenantsPage;
  // The tenants arrive under the generic key "values", not under a key that resembles the member's
  // name; "associations" is a separate list beside it.
  return std::tuple{http::Member("associations", &R::Associations),
                    http::Member("values", &R::UIPluginTenants),
                    http::Member("page", &R::Page),
                    http::Member("pageCount", &R::PageCount),
                    http::Member("pageSize", &R::PageSize),
                    http::Member("resultTotal", &R::ResultTotal)};
}

struct OrgVdcStoragePolicy {
  std::string ID;
  std::string Name;
  bool IsEnabled = false;
};

constexpr auto JsonMembersOf(const OrgVdcStoragePolicy*) {
  using R = OrgVdcStoragePolicy;
  // "IsEnabled" starts with a capital, unlike its neighbours. Reading accepts either case, but the
  // key is written just as it stands here.
  return std::tuple{http::Member("id", &R::ID), http::Member("name", &R::Name),
                    http::Member("IsEnabled", &R::IsEnabled)};
}

struct VdcComputePolicy {
  std::string ID;
  std::string Name;
  bool IsSizingOnly = false;
  bool HasSizingInfo = false;
  bool IsVgpuPolicy = false;
  // The three sizes are optional so that an unset value stays distinct from an explicit 0. Test
  // each for a value before using it; one may be set while the others are empty.
  std::optional<std::uint64_t> Memory;
  std::optional<std::uint64_t> CpuCount;
  std::optional<std::uint64_t> CorePerSocket;
};

constexpr auto JsonMembersOf(const VdcComputePolicy*) {
  using R = VdcComputePolicy;
  // The sizes name http::StrictUnsigned as their format while the strings and flags use the
  // default one. Note the plural in "coresPerSocket", which fills CorePerSocket.
  return std::tuple{http::Member("id", &R::ID),
                    http::Member("name", &R::Name),
                    http::Member("isSizingOnly", &R::IsSizingOnly),
                    http::Member("hasSizingInfo", &R::HasSizingInfo),
                    http::Member("isVgpuPolicy", &R::IsVgpuPolicy),
                    http::Member<http::StrictUnsigned>("memory", &R::Memory),
                    http::Member<http::StrictUnsigned>("cpuCount", &R::CpuCount),
                    http::Member<http::StrictUnsigned>("coresPerSocket", &R::CorePerSocket)};
}

// Body of creating and updating an API extension; all six keys are always sent.
struct ExtensionCreateRequest {
  // Because the defaults are sent like chosen values, an update that means to change one setting
  // must fill in the other five as well. Leaving Enabled untouched, for instance, sends false.
  std::string Name;
  std::string Version;
  std::string Vendor;
  std::int64_t Priority = 0;
  bool Enabled = false;
  bool AuthorizationEnabled = false;
};

constexpr auto JsonMembersOf(const ExtensionCreateRequest*) {
  using R = ExtensionCreateRequest;
  return std::tuple{
      http::Member("name", &R::Name),       http::Member("version", &R::Version),
      http::Member("vendor", &R::Vendor),   http::Member("priority", &R::Priority),
      http::Member("enabled", &R::Enabled), http::Member("authorizationEnabled", &R::AuthorizationEnabled)};
}

struct MqttTopics {
  std::string Monitor;
  std::string Respond;
};

constexpr auto JsonMembersOf(const MqttTopics*) {
  using R = MqttTopics;
  return std::tuple{http::Member("monitor", &R::Monitor), http::Member("respond", &R::Respond)};
}

// An API extension as Cloud Director describes it.
struct ApiExtension {
  std::string Name;
  std::string ID;
  std::string Version;
  std::string Vendor;
  std::int64_t Priority = 0;
  bool Enabled = false;
  bool AuthorizationEnabled = false;
  std::string Description;
  MqttTopics Topics;
};

// The six settings use the same keys as in ExtensionCreateRequest, so a value read here can be
// copied into an update body member by member. ID, Description and Topics have no counterpart
// there.
constexpr auto JsonMembersOf(const ApiExtension*) {
  using R = ApiExtension;
  return std::tuple{http::Member("name", &R::Name),
                    http::Member("id", &R::ID),
                    http::Member("version", &R::Version),
                    http::Member("vendor", &R::Vendor),
                    http::Member("priority", &R::Priority),
                    http::Member("enabled", &R::Enabled),
                    http::Member("authorizationEnabled", &R::AuthorizationEnabled),
                    http::Member("description", &R::Description),
                    http::Member("mqttTopics", &R::Topics)};
}

struct ExternalSystem {
  std::string ID;
  std::string Name;
};

constexpr auto JsonMembersOf(const ExternalSystem*) {
  using R = ExternalSystem;
  return std::tuple{http::Member("id", &R::ID), http::Member("name", &R::Name)};
}

struct URLMatcher {
  std::string URLPattern;
  std::string URLScope;
};

constexpr auto JsonMembersOf(const URLMatcher*) {
  using R = URLMatcher;
  return std::tuple{http::Member("urlPattern", &R::URLPattern), http::Member("urlScope", &R::URLScope)};
}

struct ApiFilterRequest {
  ExternalSystem System;
  URLMatcher Matcher;
};

// Both members are records, so the body holds two nested objects, "externalSystem" and
// "urlMatcher", rather than four flat keys.
constexpr auto JsonMembersOf(const ApiFilterRequest*) {
  using R = ApiFilterRequest;
  return std::tuple{http::Member("externalSystem", &R::System), http::Member("urlMatcher", &R::Matcher)};
}

// The same two parts as ApiFilterRequest, under the same keys, plus the filter's own ID. A key
// changed in one table has to be changed in the other.
struct ApiFilter {
  std::string ID;
  ExternalSystem System;
  URLMatcher Matcher;
};

constexpr auto JsonMembersOf(const ApiFilter*) {
  using R = ApiFilter;
  return std::tuple{http::Member("id", &R::ID), http::Member("externalSystem", &R::System),
                    http::Member("urlMatcher", &R::Matcher)};
}

struct ExtensionTokenRequest {
  std::string Name;
  std::string Type;
  std::string ExtensionID;
};

constexpr auto JsonMembersOf(const ExtensionTokenRequest*) {
  using R = ExtensionTokenRequest;
  return std::tuple{http::Member("name", &R::Name), http::Member("type", &R::Type),
                    http::Member("extensionId", &R::ExtensionID)};
}

// Owner or organisation of a token.
struct TokenEntity {
  std::string Name;
  std::string ID;
};

constexpr auto JsonMembersOf(const TokenEntity*) {
  using R = TokenEntity;
  return std::tuple{http::Member("name", &R::Name), http::Member("id", &R::ID)};
}

// An extension token. `Token` is a credential: it is never logged, never put into
// an error text, and the record has no encoder (its time has no written form).
struct ExtensionToken {
  std::string ID;
  std::string Name;
  std::string Token;
  // Empty when no expiry has been stored; callers must handle that case before comparing it with
  // the current time.
  std::optional<core::TimePoint> ExpirationTimeUtc;
  bool RequireRotation = false;
  TokenEntity Owner;
  TokenEntity Org;
  std::string Type;
};

constexpr auto JsonMembersOf(const ExtensionToken*) {
  using R = ExtensionToken;
  // The expiry names http::Rfc3339 as its format because a time point has to be parsed from text.
  // Owner and Org share the TokenEntity layout and differ in their key alone.
  return std::tuple{http::Member("id", &R::ID),
                    http::Member("name", &R::Name),
                    http::Member("token", &R::Token),
                    http::Member<http::Rfc3339>("expirationTimeUtc", &R::ExpirationTimeUtc),
                    http::Member("requireRotation", &R::RequireRotation),
                    http::Member("owner", &R::Owner),
                    http::Member("org", &R::Org),
                    http::Member("type", &R::Type)};
}

}  // namespace quillmark::vcd_client
