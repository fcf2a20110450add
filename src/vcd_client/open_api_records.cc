/*
 * Converts the cloud API's records to and from JSON through the from_json and to_json overloads
 * that the JSON library finds by argument type. Replies are read member by member through Read or
 * ReadUnsigned, which throw on a value that does not fit, so a record may be partly filled when
 * decoding fails. Requests are written as complete objects, and nested records use their own
 * overloads.
 */
#include "vcd_client/open_api_records.h"

#include <stdexcept>

namespace quillmark::vcd_client {
namespace {

using http::Json;
using http::PeerJson;

// from_json reports through exceptions; Unmarshal, the edge of this codec, turns them back into errors.
template <class T>
void Read(const PeerJson& j, std::string_view key, T& out) {
  // Exceptions are the only way out, because a from_json overload returns nothing.
  if (auto st = http::ReadMember(j, key, out); !st) throw std::invalid_argument(st.error().Text());
}

// Negative or fractional numbers are refused rather than wrapped into huge values.
void ReadUnsigned(const PeerJson& j, std::string_view key, std::optional<std::uint64_t>& out) {
  // The optional keeps "not stated" apart from 0. A missing member leaves `out` as it was, while
  // an explicit null clears it.
  if (!j.is_object()) return Read(j, key, out);  // throws the usual error
  const PeerJson* value = http::FindMember(j, key);
  if (value == nullptr) return;
  if (value->is_null()) {
    out.reset();
    return;
  }
  // The parser stores 4 as unsigned, -1 as signed and 2.5 as floating point, so only the first
  // passes. Without this test, get would turn -1 into 18446744073709551615.
  if (!value->is_number_unsigned()) {
    throw std::invalid_argument("cannot unmarshal " + value->dump() + " into field \"" + std::string(key) +
                                "\" of type unsigned integer");
  }
  out = value->get<std::uint64_t>();
}

}  // namespace

// The keys mix camel case and snake case, as in "pluginName" and "plugin_status", so they cannot
// be derived from the field names.
void from_json(const PeerJson& j, UIPlugin& v) {
  Read(j, "description", v.Description);
  Read(j, "enabled", v.Enabled);
  Read(j, "license", v.License);
  Read(j, "link", v.Link);
  Read(j, "pluginName", v.Name);
  Read(j, "provider_scoped", v.ProviderScoped);
  Read(j, "tenant_scoped", v.TenantScoped);
  Read(j, "vendor", v.Vendor);
  Read(j, "version", v.Version);
  Read(j, "id", v.ID);
  Read(j, "plugin_status", v.PluginStatus);
  Read(j, "resourcePath", v.ResourcePath);
}

void from_json(const PeerJson& j, UIPluginTenant& v) {
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
}

void from_json(const PeerJson& j, Association& v) {
  Read(j, "associationId", v.AssociationID);
  Read(j, "entityId", v.EntityID);
}

// GetAllPages relies on the page count, page size and result total read here, just as it does for
// the raw page type. The tenants themselves arrive under "values".
void from_json(const PeerJson& j, UIPluginTenantsPage& v) {
  Read(j, "associations", v.Associations);
  Read(j, "values", v.UIPluginTenants);
  Read(j, "page", v.Page);
  Read(j, "pageCount", v.PageCount);
  Read(j, "pageSize", v.PageSize);
  Read(j, "resultTotal", v.ResultTotal);
}

void from_json(const PeerJson& j, OrgVdcStoragePolicy& v) {
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "IsEnabled", v.IsEnabled);
}

void from_json(const PeerJson& j, VdcComputePolicy& v) {
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "isSizingOnly", v.IsSizingOnly);
  Read(j, "hasSizingInfo", v.HasSizingInfo);
  Read(j, "isVgpuPolicy", v.IsVgpuPolicy);
  // These three go through ReadUnsigned, so a negative or fractional size fails the whole policy.
  ReadUnsigned(j, "memory", v.Memory);
  ReadUnsigned(j, "cpuCount", v.CpuCount);
  ReadUnsigned(j, "coresPerSocket", v.CorePerSocket);
}

// Serves both creation and update. All six members are written each time, including empty strings
// and false flags. A list made only of pairs that start with a string becomes a JSON object, not
// an array.
void to_json(Json& j, const ExtensionCreateRequest& v) {
  j = Json{{"name", v.Name},
           {"version", v.Version},
           {"vendor", v.Vendor},
           {"priority", v.Priority},
           {"enabled", v.Enabled},
           {"authorizationEnabled", v.AuthorizationEnabled}};
}

void from_json(const PeerJson& j, MqttTopics& v) {
  Read(j, "monitor", v.Monitor);
  Read(j, "respond", v.Respond);
}

void from_json(const PeerJson& j, ApiExtension& v) {
  Read(j, "name", v.Name);
  Read(j, "id", v.ID);
  Read(j, "version", v.Version);
  Read(j, "vendor", v.Vendor);
  Read(j, "priority", v.Priority);
  Read(j, "enabled", v.Enabled);
  Read(j, "authorizationEnabled", v.AuthorizationEnabled);
  Read(j, "description", v.Description);
  Read(j, "mqttTopics", v.Topics);
}

// Needed in both directions: the system is sent inside an API filter request and comes back inside
// the created filter.
void to_json(Json& j, const ExternalSystem& v) { j = Json{{"id", v.ID}, {"name", v.Name}}; }

void from_json(const PeerJson& j, ExternalSystem& v) {
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
}

void to_json(Json& j, const URLMatcher& v) { j = Json{{"urlPattern", v.URLPattern}, {"urlScope", v.URLScope}}; }

void from_json(const PeerJson& j, URLMatcher& v) {
  Read(j, "urlPattern", v.URLPattern);
  Read(j, "urlScope", v.URLScope);
}

// The two members are converted by the to_json overloads above, so a change to their keys changes
// this request as well.
void to_json(Json& j, const ApiFilterRequest& v) {
  j = Json{{"externalSystem", v.System}, {"urlMatcher", v.Matcher}};
}

void from_json(const PeerJson& j, ApiFilter& v) {
  Read(j, "id", v.ID);
  Read(j, "externalSystem", v.System);
  Read(j, "urlMatcher", v.Matcher);
}

void to_json(Json& j, const ExtensionTokenRequest& v) {
  j = Json{{"name", v.Name}, {"type", v.Type}, {"extensionId", v.ExtensionID}};
}

void from_json(const PeerJson& j, TokenEntity& v) {
  Read(j, "name", v.Name);
  Read(j, "id", v.ID);
}

void from_json(const PeerJson& j, ExtensionToken& v) {
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "token", v.Token);
  // Read as text first, because the timestamp needs its own parser.
  std::optional<std::string> expiration;
  Read(j, "expirationTimeUtc", expiration);
  // An empty text counts as no expiration and leaves ExpirationTimeUtc at the value it had.
  if (expiration && !expiration->empty()) {
    auto t = core::ParseRFC3339(*expiration);
    // A malformed time fails the whole token. The key is put in front because the parser's message
    // is not given it.
    if (!t) throw std::invalid_argument("expirationTimeUtc: " + t.error().Text());
    v.ExpirationTimeUtc = *t;
  }
  Read(j, "requireRotation", v.RequireRotation);
  Read(j, "owner", v.Owner);
  Read(j, "org", v.Org);
  Read(j, "type", v.Type);
}

}  // namespace quillmark::vcd_client
