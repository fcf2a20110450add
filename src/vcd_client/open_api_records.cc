#include "vcd_client/open_api_records.h"

#include <stdexcept>

namespace quillmark::vcd_client {
namespace {

using http::Json;
using http::ReadMember;

// Negative or fractional numbers are refused rather than wrapped into huge values.
void ReadUnsigned(const Json& j, std::string_view key, std::optional<std::uint64_t>& out) {
  if (!j.is_object()) return ReadMember(j, key, out);  // throws the usual error
  const Json* value = http::FindMember(j, key);
  if (value == nullptr) return;
  if (value->is_null()) {
    out.reset();
    return;
  }
  if (!value->is_number_unsigned()) {
    throw std::invalid_argument("cannot unmarshal " + value->dump() + " into field \"" + std::string(key) +
                                "\" of type unsigned integer");
  }
  out = value->get<std::uint64_t>();
}

}  // namespace

void from_json(const Json& j, UIPlugin& v) {
  ReadMember(j, "description", v.Description);
  ReadMember(j, "enabled", v.Enabled);
  ReadMember(j, "license", v.License);
  ReadMember(j, "link", v.Link);
  ReadMember(j, "pluginName", v.Name);
  ReadMember(j, "provider_scoped", v.ProviderScoped);
  ReadMember(j, "tenant_scoped", v.TenantScoped);
  ReadMember(j, "vendor", v.Vendor);
  ReadMember(j, "version", v.Version);
  ReadMember(j, "id", v.ID);
  ReadMember(j, "plugin_status", v.PluginStatus);
  ReadMember(j, "resourcePath", v.ResourcePath);
}

void from_json(const Json& j, UIPluginTenant& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "name", v.Name);
}

void from_json(const Json& j, Association& v) {
  ReadMember(j, "associationId", v.AssociationID);
  ReadMember(j, "entityId", v.EntityID);
}

void from_json(const Json& j, UIPluginTenantsPage& v) {
  ReadMember(j, "associations", v.Associations);
  ReadMember(j, "values", v.UIPluginTenants);
  ReadMember(j, "page", v.Page);
  ReadMember(j, "pageCount", v.PageCount);
  ReadMember(j, "pageSize", v.PageSize);
  ReadMember(j, "resultTotal", v.ResultTotal);
}

void from_json(const Json& j, OrgVdcStoragePolicy& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "IsEnabled", v.IsEnabled);
}

void from_json(const Json& j, VdcComputePolicy& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "isSizingOnly", v.IsSizingOnly);
  ReadMember(j, "hasSizingInfo", v.HasSizingInfo);
  ReadMember(j, "isVgpuPolicy", v.IsVgpuPolicy);
  ReadUnsigned(j, "memory", v.Memory);
  ReadUnsigned(j, "cpuCount", v.CpuCount);
  ReadUnsigned(j, "coresPerSocket", v.CorePerSocket);
}

void to_json(Json& j, const ExtensionCreateRequest& v) {
  j = Json{{"name", v.Name},
           {"version", v.Version},
           {"vendor", v.Vendor},
           {"priority", v.Priority},
           {"enabled", v.Enabled},
           {"authorizationEnabled", v.AuthorizationEnabled}};
}

void from_json(const Json& j, MqttTopics& v) {
  ReadMember(j, "monitor", v.Monitor);
  ReadMember(j, "respond", v.Respond);
}

void from_json(const Json& j, ApiExtension& v) {
  ReadMember(j, "name", v.Name);
  ReadMember(j, "id", v.ID);
  ReadMember(j, "version", v.Version);
  ReadMember(j, "vendor", v.Vendor);
  ReadMember(j, "priority", v.Priority);
  ReadMember(j, "enabled", v.Enabled);
  ReadMember(j, "authorizationEnabled", v.AuthorizationEnabled);
  ReadMember(j, "description", v.Description);
  ReadMember(j, "mqttTopics", v.Topics);
}

void to_json(Json& j, const ExternalSystem& v) { j = Json{{"id", v.ID}, {"name", v.Name}}; }

void from_json(const Json& j, ExternalSystem& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "name", v.Name);
}

void to_json(Json& j, const URLMatcher& v) { j = Json{{"urlPattern", v.URLPattern}, {"urlScope", v.URLScope}}; }

void from_json(const Json& j, URLMatcher& v) {
  ReadMember(j, "urlPattern", v.URLPattern);
  ReadMember(j, "urlScope", v.URLScope);
}

void to_json(Json& j, const ApiFilterRequest& v) {
  j = Json{{"externalSystem", v.System}, {"urlMatcher", v.Matcher}};
}

void from_json(const Json& j, ApiFilter& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "externalSystem", v.System);
  ReadMember(j, "urlMatcher", v.Matcher);
}

void to_json(Json& j, const ExtensionTokenRequest& v) {
  j = Json{{"name", v.Name}, {"type", v.Type}, {"extensionId", v.ExtensionID}};
}

void from_json(const Json& j, TokenEntity& v) {
  ReadMember(j, "name", v.Name);
  ReadMember(j, "id", v.ID);
}

void from_json(const Json& j, ExtensionToken& v) {
  ReadMember(j, "id", v.ID);
  ReadMember(j, "name", v.Name);
  ReadMember(j, "token", v.Token);
  std::optional<std::string> expiration;
  ReadMember(j, "expirationTimeUtc", expiration);
  if (expiration && !expiration->empty()) {
    auto t = core::ParseRFC3339(*expiration);
    if (!t) throw std::invalid_argument("expirationTimeUtc: " + t.error().Text());
    v.ExpirationTimeUtc = *t;
  }
  ReadMember(j, "requireRotation", v.RequireRotation);
  ReadMember(j, "owner", v.Owner);
  ReadMember(j, "org", v.Org);
  ReadMember(j, "type", v.Type);
}

}  // namespace quillmark::vcd_client
