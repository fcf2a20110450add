// The cloud API under /cloudapi: UI plug-ins and their tenants, storage and
// compute policies of VDCs (paged, filtered), API extensions with their API
// filters, tokens and rights link.

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/vcd/internal.h"

namespace quillmark::fakes::vcd {

namespace {

using nlohmann::json;

// Builds a JSON reply whose content type repeats the API version of the call. The route is a fixed
// label with placeholders such as {id}, not the path actually requested.
Reply Json(const Call& call, int status, const json& body, std::string route) {
  Reply reply;
  reply.status = status;
  reply.content_type = fmt::format("application/json;version={}", call.version);
  reply.body = body.dump();
  reply.route = std::move(route);
  return reply;
}

// Reads the leading number, so "37.1" gives 37.1. Text that does not start with a number leaves 0,
// which ranks below any positive version.
double VersionNumber(std::string_view version) {
  double out = 0;
  std::from_chars(version.data(), version.data() + version.size(), out);
  return out;
}

// The defaults apply when the request leaves the parameter empty.
struct Page {
  int page = 1;
  int size = 25;
};

// Reads both paging parameters and refuses anything but whole numbers from 1 up. "10x" fails
// because parsing stops before the end of the text, and "0" fails the range check.
core::Result<Page> ParsePage(const Shared& s, const VcdRequest& req) {
  Page out;
  auto number = [](const std::string& text, int& into) {
    if (text.empty()) return true;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), into);
    return ec == std::errc() && ptr == text.data() + text.size() && into >= 1;
  };
  if (!number(req.Param("page"), out.page) || !number(req.Param("pageSize"), out.size)) {
    return core::Fail("page and pageSize must be positive integers");
  }
  // A size above the limit is lowered without an error: 500 with a limit of 128 becomes 128. The
  // inner max keeps the size at 1 or more even if the limit is set to 0, because PageOf divides by
  // it.
  out.size = std::min(out.size, std::max(1, s.options.max_page_size));
  return out;
}

// One page of `values`, in Cloud Director's page record.
json PageOf(const Shared& s, const Page& page, const std::vector<json>& values) {
  // Expects the complete filtered list, since the totals come from its length and only the slice
  // below is sent.
  const auto total = static_cast<int>(values.size());
  // Rounds up: 26 values at size 25 give (26 + 24) / 25 = 2 pages, and no values give 0 pages.
  const int count = (total + page.size - 1) / page.size;
  json out{{"resultTotal", total}, {"pageCount", count}, {"page", page.page}, {"pageSize", page.size},
           {"associations", nullptr}, {"values", json::array()}};
  // Makes the count a JSON fraction, for example 2.9 for 2 pages, so a client must cope with a
  // non-integer; cutting off the fraction gives the true count.
  if (s.options.fractional_numbers) out["pageCount"] = count + 0.9;
  // Page 3 of size 25 starts at index 50. A page past the end yields an empty list with the totals
  // still filled in. Widening before the multiplication keeps large page numbers from overflowing
  // int.
  const auto first = static_cast<std::size_t>(page.page - 1) * static_cast<std::size_t>(page.size);
  for (std::size_t i = first; i < values.size() && i < first + static_cast<std::size_t>(page.size); ++i) {
    out["values"].push_back(values[i]);
  }
  return out;
}

// Describes either the configured plug-in or a filler one. `other` counts from zero and matters
// only for fillers, where 0 gives "Plugin 1" and "plugin-1". The modulo needs a non-empty
// other_plugins, which UiPlugins ensures by its loop bounds. The caller holds the lock.
json PluginJson(const Shared& s, bool ours, std::size_t other) {
  const Inventory& inv = s.inventory;
  const VcdPluginSettings& p = s.plugin;
  if (!ours) {
    return {{"pluginName", fmt::format("Plugin {}", other + 1)}, {"vendor", "Other Vendor"},
            {"description", "Another plug-in"}, {"version", "1.0.0"}, {"license", "MIT"}, {"link", ""},
            {"tenant_scoped", true}, {"provider_scoped", true}, {"enabled", true},
            {"id", Urn(Kind::kPlugin, inv.other_plugins[other % inv.other_plugins.size()])},
            {"plugin_status", "ready"}, {"resourcePath", fmt::format("plugin-{}", other + 1)}};
  }
  return {{"pluginName", p.name}, {"vendor", "Corvane"}, {"description", "Backup and recovery"},
          {"version", "1.43.0"}, {"license", "Commercial"}, {"link", "https://example.invalid"},
          {"tenant_scoped", p.tenant_scoped}, {"provider_scoped", true}, {"enabled", p.enabled},
          {"id", Urn(Kind::kPlugin, inv.plugin)}, {"plugin_status", p.status},
          {"resourcePath", "halcyra-plugin"}};
}

Reply UiPlugins(const Shared& s, const Call& call, const std::vector<std::string>& seg) {
  // seg: cloudapi extensions ui [id [tenants]]
  if (call.request.method != "GET") return CloudError(405, "METHOD_NOT_ALLOWED", "only GET here");
  // Held until the reply is built, since the plug-in settings and the organisations are read all
  // the way down.
  std::shared_lock lock(s.mutex);
  const Inventory& inv = s.inventory;
  // The configured number is capped by the ids that exist, so indexing other_plugins below stays
  // in range.
  const int others = std::min<int>(s.plugin.other_plugins, static_cast<int>(inv.other_plugins.size()));
  if (seg.size() == 3) {
    json list = json::array();
    for (int i = 0; i < others; ++i) list.push_back(PluginJson(s, false, static_cast<std::size_t>(i)));
    if (s.plugin.installed) list.push_back(PluginJson(s, true, 0));
    return Json(call, 200, list, "GET /cloudapi/extensions/ui");
  }
  // When no id can be read from the segment, neither lookup below matches and the request ends as
  // 404.
  const auto id = TrailingUuid(seg[3]);
  std::optional<json> plugin;
  if (id && *id == inv.plugin && s.plugin.installed) plugin = PluginJson(s, true, 0);
  // Runs only while nothing has matched, so the installed plug-in takes precedence over the
  // fillers.
  for (int i = 0; i < others && !plugin; ++i) {
    if (id && *id == inv.other_plugins[static_cast<std::size_t>(i)]) plugin = PluginJson(s, false, static_cast<std::size_t>(i));
  }
  if (!plugin) return CloudError(404, "NOT_FOUND", fmt::format("UI plugin {} not found", seg[3]));
  if (seg.size() == 4) return Json(call, 200, *plugin, "GET /cloudapi/extensions/ui/{id}");
  if (seg.size() != 5 || seg[4] != "tenants") return CloudError(404, "NOT_FOUND", "no such resource");
  auto page = ParsePage(s, call.request);
  if (!page) return CloudError(400, "BAD_REQUEST", page.error().Text());
  std::vector<json> tenants;
  // A filler plug-in skips this block and answers with an empty page. Reading *id is valid because
  // a plug-in was found only through an id that had a value.
  if (*id == inv.plugin) {
    for (const auto& org : inv.orgs) {
      if (!org.deleted && org.published) tenants.push_back({{"name", org.name}, {"id", Urn(Kind::kOrg, org.id)}});
    }
  }
  return Json(call, 200, PageOf(s, *page, tenants), "GET /cloudapi/extensions/ui/{id}/tenants");
}

// The filter conditions of a request, each checked against `allowed`.
core::Result<std::vector<std::pair<std::string, std::string>>> Conditions(const VcdRequest& req,
                                                                          std::initializer_list<std::string_view> allowed) {
  auto conditions = ParseFilter(req.Param("filter"), req.Param("filterEncoded") == "true");
  if (!conditions) return conditions;
  // An unknown property is an error instead of being ignored, so a client with a misspelt filter
  // gets a 400 and not an unfiltered list.
  for (const auto& [key, value] : *conditions) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return core::Fail(fmt::format("unsupported filter property \"{}\"", key));
    }
    // Properties starting with "is" count as booleans. Without this check a value such as "yes"
    // would quietly match nothing.
    if ((key.starts_with("is")) && value != "true" && value != "false") {
      return core::Fail(fmt::format("filter property \"{}\" needs true or false, got \"{}\"", key, value));
    }
  }
  return conditions;
}

// Tells whether a record with this value for `key` passes the filter. A key without a condition
// passes, and two conditions on one key with different values can never both hold.
bool Holds(const std::vector<std::pair<std::string, std::string>>& conditions, std::string_view key, std::string_view value) {
  for (const auto& [k, v] : conditions) {
    if (k == key && v != value) return false;
  }
  return true;
}

constexpr std::string_view kVmEntityType = "urn:vcloud:type:vmware:vm";

// Lists the storage policies across all VDCs of live organisations. Filters are applied while the
// list is built and paging afterwards, so resultTotal counts the matches and not the whole
// inventory.
Reply StoragePolicies(const Shared& s, const Call& call) {
  auto page = ParsePage(s, call.request);
  if (!page) return CloudError(400, "BAD_REQUEST", page.error().Text());
  auto conditions = Conditions(call.request, {"isEnabled", "orgVdcRef.id", "entityTypeName"});
  if (!conditions) return CloudError(400, "BAD_REQUEST", conditions.error().Text());
  std::shared_lock lock(s.mutex);
  const Inventory& inv = s.inventory;
  const int vm_profiles = s.options.inventory.vm_storage_profiles_per_vdc;
  std::vector<json> values;
  for (const auto& vdc : inv.vdcs) {
    if (!inv.OrgLive(vdc.org)) continue;
    const std::string vdc_urn = Urn(Kind::kVdc, vdc.id);
    // Each policy here is reported as enabled, so a filter of isEnabled false gives an empty page.
    // Both conditions are the same for a whole VDC and are therefore tested before its profiles.
    if (!Holds(*conditions, "orgVdcRef.id", vdc_urn) || !Holds(*conditions, "isEnabled", "true")) continue;
    for (std::size_t i = 0; i < vdc.storage_profiles.size(); ++i) {
      // The first vm_profiles entries of a VDC serve VMs and the rest serve catalogs. With a
      // setting of 2 and three profiles, storage-1 and storage-2 are for VMs and storage-3 is for
      // catalogs.
      const bool for_vms = static_cast<int>(i) < vm_profiles;
      const std::string_view type = for_vms ? kVmEntityType : std::string_view("urn:vcloud:type:vmware:catalog");
      if (!Holds(*conditions, "entityTypeName", type)) continue;
      values.push_back({{"id", "urn:vcloud:vdcstoragePolicy:" + vdc.storage_profiles[i].String()},
                        {"name", fmt::format("storage-{}", i + 1)},
                        {"isEnabled", true},
                        {"isDefaultStoragePolicy", i == 0},
                        {"storageLimitMb", 0},
                        {"storageUsedMb", 1024},
                        {"orgVdcRef", {{"name", vdc.name}, {"id", vdc_urn}}}});
    }
  }
  return Json(call, 200, PageOf(s, *page, values), "GET /cloudapi/1.0.0/orgVdcStoragePolicies");
}

// Lists the placement policies of one VDC, then its sizing policies. Paging and filter errors are
// reported before the VDC is looked up, so a bad filter gives 400 even for an unknown VDC.
Reply ComputePolicies(const Shared& s, const Call& call, const std::string& vdc_id) {
  auto page = ParsePage(s, call.request);
  if (!page) return CloudError(400, "BAD_REQUEST", page.error().Text());
  auto conditions = Conditions(call.request, {"isSizingOnly", "isVgpuPolicy", "policyType"});
  if (!conditions) return CloudError(400, "BAD_REQUEST", conditions.error().Text());
  std::shared_lock lock(s.mutex);
  const Inventory& inv = s.inventory;
  auto v = inv.FindVdc(vdc_id);
  // An unknown VDC is answered with 403 and not 404, so clients see it as a lack of access.
  if (!v) return CloudError(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", v.error().Text());
  const Vdc& vdc = inv.vdcs[*v];
  std::vector<json> values;
  // The two values tested here are shared by every policy below, so one check decides for both
  // groups. Asking for vGPU policies gives an empty page.
  if (Holds(*conditions, "isVgpuPolicy", "false") && Holds(*conditions, "policyType", "VdcVmPolicy")) {
    // Without an isSizingOnly condition both this block and the next one run; with one, exactly
    // one of them does.
    if (Holds(*conditions, "isSizingOnly", "false")) {
      for (std::size_t i = 0; i < vdc.placement_policies.size(); ++i) {
        values.push_back({{"id", Urn(Kind::kPlacementPolicy, vdc.placement_policies[i])},
                          {"name", fmt::format("placement-{}", i + 1)},
                          {"description", "VM placement"},
                          {"isSizingOnly", false},
                          {"hasSizingInfo", false},
                          {"isVgpuPolicy", false},
                          {"policyType", "VdcVmPolicy"},
                          {"pvdcComputePolicy", {{"name", fmt::format("pvdc-placement-{}", i + 1)}}}});
      }
    }
    if (Holds(*conditions, "isSizingOnly", "true")) {
      for (std::size_t i = 0; i < vdc.sizing_policies.size(); ++i) {
        json p{{"id", Urn(Kind::kSizingPolicy, vdc.sizing_policies[i])},
               {"name", fmt::format("sizing-{}", i + 1)},
               {"description", "VM sizing"},
               {"isSizingOnly", true},
               {"hasSizingInfo", true},
               {"isVgpuPolicy", false},
               {"policyType", "VdcVmPolicy"}};
        // Not every sizing policy states every size, so optional values vary.
        if (i % 2 == 0) p["memory"] = 2048 * (i + 1);
        // Skips every third policy. Together with the memory rule, sizing-1 has memory and CPU,
        // sizing-2 only CPU, sizing-3 only memory (6144), and sizing-6 neither.
        if (i % 3 != 2) {
          p["cpuCount"] = i + 1;
          p["coresPerSocket"] = 1;
        }
        values.push_back(std::move(p));
      }
    }
  }
  return Json(call, 200, PageOf(s, *page, values), "GET /cloudapi/2.0.0/vdcs/{id}/computePolicies");
}

// ---- API extensions ----

const json* Member(const json& object, std::string_view key) {
  // Finds a key without regard to letter case. Anything but an object gives null, including the
  // discarded value left by a failed parse, so callers may pass that in directly. The result
  // points into `object` and lives only as long as it does.
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The lengths must be equal first, because std::equal reads key.size() characters from the
    // other key without checking its end.
    if (it.key().size() == key.size() &&
        std::equal(key.begin(), key.end(), it.key().begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &it.value();
    }
  }
  return nullptr;
}

// The topics are derived from vendor, name and version on each call, so they follow an update.
// Vendor acme, name backup and version 1.0 give "topic/extension/acme/backup/1.0/ext" for
// monitoring.
json ExtensionJson(const Service& svc) {
  const std::string topic = fmt::format("topic/extension/{}/{}/{}", svc.vendor, svc.name, svc.version);
  return {{"name", svc.name},
          {"id", CloudExtensionId(svc)},
          {"description", svc.description},
          {"version", svc.version},
          {"vendor", svc.vendor},
          {"priority", svc.priority},
          {"enabled", svc.enabled},
          {"authorizationEnabled", svc.authorization_enabled},
          {"mqttTopics", {{"monitor", topic + "/ext"}, {"respond", topic + "/vcd"}}}};
}

// The six keys of an extension request, each required.
core::Status ReadExtensionRequest(const std::string& body, Service& into) {
  // Parsing with exceptions off turns malformed text into a discarded value, which fails the
  // object check like any other wrong type.
  const json in = json::parse(body, nullptr, false);
  if (!in.is_object()) return core::Fail("the body is not a JSON object");
  const json* name = Member(in, "name");
  const json* version = Member(in, "version");
  const json* vendor = Member(in, "vendor");
  const json* priority = Member(in, "priority");
  const json* enabled = Member(in, "enabled");
  const json* auth = Member(in, "authorizationEnabled");
  // Types are checked before the conversions below, which would throw on a mismatch. A priority of
  // 1.5 is refused because only integers count.
  if (!name || !name->is_string() || !version || !version->is_string() || !vendor || !vendor->is_string() ||
      !priority || !priority->is_number_integer() || !enabled || !enabled->is_boolean() || !auth ||
      !auth->is_boolean()) {
    return core::Fail("name, version, vendor, priority, enabled and authorizationEnabled are required");
  }
  into.name = name->get<std::string>();
  into.version = version->get<std::string>();
  into.vendor = vendor->get<std::string>();
  into.priority = priority->get<std::int64_t>();
  into.enabled = enabled->get<bool>();
  into.authorization_enabled = auth->get<bool>();
  // By now `into` is already filled, so a caller must drop it on failure; both callers pass a
  // local object.
  if (into.name.empty() || into.vendor.empty() || into.version.empty()) return core::Fail("name, vendor and version must not be empty");
  return core::Ok();
}

// Finds an extension that is not deleted. Call it with the inventory lock held and use the pointer
// only under that lock, since adding a service can move the vector's elements.
Service* LiveExtension(Inventory& inv, std::string_view id) {
  const auto uuid = TrailingUuid(id);
  const Ref* ref = uuid ? inv.Find(*uuid) : nullptr;
  if (ref == nullptr || ref->kind != Kind::kService) return nullptr;
  Service& svc = inv.services[ref->index];
  // The whole id is compared, not just its UUID, so the same UUID behind a different prefix is not
  // accepted. Services not created through the cloud API are hidden as well.
  return svc.deleted || !svc.cloud || CloudExtensionId(svc) != id ? nullptr : &svc;
}

// Serves the list, creation and the single extension, chosen by path length and method. The
// version check comes first, so an older client gets 404 as if the resource did not exist.
Reply Extensions(Shared& s, const Call& call, const std::vector<std::string>& seg) {
  // seg: cloudapi extensions api [id]
  if (VersionNumber(call.version) < VersionNumber(kExtensionVersion)) {
    return CloudError(404, "NOT_FOUND", fmt::format("API extensions need API version {}", kExtensionVersion));
  }
  const std::string& method = call.request.method;
  if (seg.size() == 3 && method == "GET") {
    std::shared_lock lock(s.mutex);
    json values = json::array();
    for (const auto& svc : s.inventory.services) {
      if (svc.cloud && !svc.deleted) values.push_back(ExtensionJson(svc));
    }
    // The option decides whether page and pageSize are honoured. Otherwise they are ignored and
    // the full list goes out as one page.
    if (s.options.paged_extension_list) {
      auto page = ParsePage(s, call.request);
      if (!page) return CloudError(400, "BAD_REQUEST", page.error().Text());
      return Json(call, 200, PageOf(s, *page, std::vector<json>(values.begin(), values.end())),
                  "GET /cloudapi/extensions/api");
    }
    // An empty list still reports one page of size 1, as pageSize must not be 0.
    const auto n = static_cast<int>(values.size());
    return Json(call, 200, {{"resultTotal", n}, {"pageCount", 1}, {"page", 1}, {"pageSize", std::max(n, 1)},
                            {"associations", nullptr}, {"values", values}},
                "GET /cloudapi/extensions/api");
  }
  if (seg.size() == 3 && method == "POST") {
    Service svc;
    // The body is checked before the lock is taken, so a bad request never blocks others.
    if (auto ok = ReadExtensionRequest(call.request.body, svc); !ok) return CloudError(400, "BAD_REQUEST", ok.error().Text());
    std::unique_lock lock(s.mutex);
    Inventory& inv = s.inventory;
    // Vendor, name and version together must be unique among live extensions. A deleted one does
    // not count, so the same extension can be registered again. The exclusive lock spans this
    // check and the insertion, so two equal requests cannot both succeed.
    for (const auto& other : inv.services) {
      if (other.cloud && !other.deleted && other.name == svc.name && other.vendor == svc.vendor &&
          other.version == svc.version) {
        return CloudError(400, "DUPLICATE_NAME", fmt::format("extension {}/{}/{} already exists", svc.vendor, svc.name, svc.version));
      }
    }
    svc.cloud = true;
    svc.id = inv.NewId(Kind::kService);
    svc.namespace_ = svc.name;
    // The index entry takes the current size as position, so it must be written before push_back
    // for it to point at the new element.
    inv.index[svc.id] = {Kind::kService, static_cast<std::uint32_t>(inv.services.size())};
    inv.services.push_back(svc);
    return Json(call, 201, ExtensionJson(svc), "POST /cloudapi/extensions/api");
  }
  if (seg.size() != 4) return CloudError(405, "METHOD_NOT_ALLOWED", "not supported here");
  const std::string& id = seg[3];
  if (method == "GET") {
    std::shared_lock lock(s.mutex);
    const Service* svc = LiveExtension(s.inventory, id);
    if (svc == nullptr) return CloudError(404, "NOT_FOUND", fmt::format("extension {} not found", id));
    Reply reply = Json(call, 200, ExtensionJson(*svc), "GET /cloudapi/extensions/api/{id}");
    // The links tell the client where to edit, remove and find the rights of the extension. The
    // rights link leads to the older /api tree and uses the bare UUID instead of the full id.
    const std::string self = s.base + "/cloudapi/extensions/api/" + id;
    reply.headers.emplace_back("Link", fmt::format("<{}>;rel=\"edit\";type=\"application/json\"", self));
    reply.headers.emplace_back("Link", fmt::format("<{}>;rel=\"remove\"", self));
    reply.headers.emplace_back(
        "Link", fmt::format("<{}/api/admin/extension/service/{}/rights>;rel=\"down\";"
                            "type=\"application/vnd.vmware.admin.rights+xml application/vnd.vmware.admin.rights+json\"",
                            s.base, svc->id.String()));
    return reply;
  }
  if (method == "PUT") {
    // The request is read into a scratch object, so an invalid body leaves the stored extension
    // untouched. Only the six request fields are copied, which preserves the id and the
    // description.
    Service update;
    if (auto ok = ReadExtensionRequest(call.request.body, update); !ok) return CloudError(400, "BAD_REQUEST", ok.error().Text());
    std::unique_lock lock(s.mutex);
    Service* svc = LiveExtension(s.inventory, id);
    if (svc == nullptr) return CloudError(404, "NOT_FOUND", fmt::format("extension {} not found", id));
    svc->name = update.name;
    svc->version = update.version;
    svc->vendor = update.vendor;
    svc->priority = update.priority;
    svc->enabled = update.enabled;
    svc->authorization_enabled = update.authorization_enabled;
    return Json(call, 200, ExtensionJson(*svc), "PUT /cloudapi/extensions/api/{id}");
  }
  if (method == "DELETE") {
    std::unique_lock lock(s.mutex);
    Inventory& inv = s.inventory;
    Service* svc = LiveExtension(inv, id);
    if (svc == nullptr) return CloudError(404, "NOT_FOUND", fmt::format("extension {} not found", id));
    // Deletion takes two steps: a PUT with enabled set to false, then the DELETE.
    if (svc->enabled) return CloudError(400, "BAD_REQUEST", "An enabled extension cannot be deleted; disable it first");
    // Only marked, not erased: erasing would shift later services and make the positions held in
    // inv.index wrong.
    svc->deleted = true;
    // Filters and tokens refer to the extension by its full id, and they go with it so that none
    // outlives its extension.
    std::erase_if(inv.api_filters, [&](const ApiFilter& f) { return f.record.external_system_id == id; });
    std::erase_if(inv.tokens, [&](const VcdExtensionToken& t) { return t.extension_id == id; });
    // Built by hand and not through Json because a 204 reply carries no body.
    Reply reply;
    reply.status = 204;
    reply.route = "DELETE /cloudapi/extensions/api/{id}";
    return reply;
  }
  return CloudError(405, "METHOD_NOT_ALLOWED", "not supported here");
}

// Registers a URL pattern for an existing extension. The request is read and checked first, then
// the extension lookup and the insertion share one exclusive lock, so the extension cannot be
// deleted in between.
Reply CreateApiFilter(Shared& s, const Call& call) {
  if (VersionNumber(call.version) < VersionNumber(kExtensionVersion)) return CloudError(404, "NOT_FOUND", "no API filters here");
  const json in = json::parse(call.request.body, nullptr, false);
  const json* system = Member(in, "externalSystem");
  const json* matcher = Member(in, "urlMatcher");
  // Missing objects, missing keys and values that are not strings all become an empty string. This
  // way a malformed body needs no check of its own and fails the tests on pattern and scope.
  auto text = [](const json* object, std::string_view key) {
    const json* v = object != nullptr ? Member(*object, key) : nullptr;
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  VcdApiFilter f{"", text(system, "id"), text(system, "name"), text(matcher, "urlPattern"), text(matcher, "urlScope")};
  if (f.url_pattern.empty() || (f.url_scope != "API" && f.url_scope != "EXT_API")) {
    return CloudError(400, "BAD_REQUEST", "urlMatcher needs urlPattern and urlScope API or EXT_API");
  }
  std::unique_lock lock(s.mutex);
  Inventory& inv = s.inventory;
  if (LiveExtension(inv, f.external_system_id) == nullptr) {
    return CloudError(400, "BAD_REQUEST", fmt::format("no extension {}", f.external_system_id));
  }
  // The filter keeps its raw UUID beside the record, whose id is the URN made from that UUID on
  // the next line.
  ApiFilter filter{inv.NewId(Kind::kApiFilter), f};
  filter.record.id = Urn(Kind::kApiFilter, filter.id);
  inv.api_filters.push_back(filter);
  return Json(call, 201,
              {{"id", filter.record.id},
               {"externalSystem", {{"id", f.external_system_id}, {"name", f.external_system_name}}},
               {"urlMatcher", {{"urlPattern", f.url_pattern}, {"urlScope", f.url_scope}}}},
              "POST /cloudapi/1.0.0/apiFilters");
}

// Issues a token for a live extension, stores it, and reports it to the callback before replying.
Reply CreateToken(Shared& s, const Call& call) {
  if (VersionNumber(call.version) < VersionNumber(kExtensionVersion)) return CloudError(404, "NOT_FOUND", "no extension tokens here");
  const json in = json::parse(call.request.body, nullptr, false);
  auto text = [&](std::string_view key) {
    const json* v = Member(in, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  VcdExtensionToken token{"", text("name"), text("type"), text("extensionId"), ""};
  if (token.type != "EXTENSION") return CloudError(400, "BAD_REQUEST", "type must be EXTENSION");
  // Drawn before the lock and before anything is stored, so a failure leaves no half-made token
  // behind.
  auto secret = core::Uuid::Random();
  if (!secret) return CloudError(500, "INTERNAL_SERVER_ERROR", "no random bytes for the token");
  // Declared outside the locked block because both are needed after the lock is released.
  Reply reply;
  VcdCloudExtension extension;
  {
    std::unique_lock lock(s.mutex);
    Inventory& inv = s.inventory;
    const Service* svc = LiveExtension(inv, token.extension_id);
    if (svc == nullptr) return CloudError(400, "BAD_REQUEST", fmt::format("no extension {}", token.extension_id));
    // A copy of the values, so the callback does not depend on a pointer into the inventory once
    // other requests may change it.
    extension = {CloudExtensionId(*svc), svc->name, svc->vendor, svc->version, static_cast<int>(svc->priority),
                 svc->enabled, svc->authorization_enabled, {}};
    const core::Uuid id = inv.NewId(Kind::kToken);
    token.id = Urn(Kind::kToken, id);
    token.token = secret->String();
    inv.tokens.push_back(token);
    // Without a system organisation the owner and organisation ids are sent as empty strings. With
    // one, it must have at least one user, since its first user becomes the owner.
    const Org* system = nullptr;
    for (const auto& org : inv.orgs) {
      if (org.system) system = &org;
    }
    reply = Json(call, 200,
                 {{"id", token.id},
                  {"name", token.name},
                  {"token", token.token},
                  {"expirationTimeUtc", "2099-12-31T00:00:00.000Z"},
                  {"requireRotation", false},
                  {"owner",
                   {{"name", s.options.login}, {"id", system ? Urn(Kind::kUser, inv.users[system->users[0]].id) : ""}}},
                  {"org", {{"name", "System"}, {"id", system ? Urn(Kind::kOrg, system->id) : ""}}},
                  {"type", token.type}},
                 "POST /cloudapi/1.0.0/tokens");
  }
  // The token must be good on the broker before the agent can use it.
  if (s.options.on_extension_token) s.options.on_extension_token(extension, token);
  return reply;
}

}  // namespace

// Picks the handler by path and takes no lock itself, as each handler locks for its own needs. The
// ui and api handlers judge the method themselves and answer 405, while for the other routes the
// method is part of the match, so a wrong one falls through to 404.
Reply HandleCloudApi(Shared& s, const Call& call) {
  const auto& seg = call.segments;  // seg[0] == "cloudapi"
  const std::string& method = call.request.method;
  if (seg.size() >= 3 && seg[1] == "extensions" && seg[2] == "ui") return UiPlugins(s, call, seg);
  if (seg.size() >= 3 && seg[1] == "extensions" && seg[2] == "api") return Extensions(s, call, seg);
  if (seg.size() == 3 && seg[1] == "1.0.0" && seg[2] == "orgVdcStoragePolicies" && method == "GET") {
    return StoragePolicies(s, call);
  }
  if (seg.size() == 5 && seg[1] == "2.0.0" && seg[2] == "vdcs" && seg[4] == "computePolicies" && method == "GET") {
    return ComputePolicies(s, call, seg[3]);
  }
  if (seg.size() == 3 && seg[1] == "1.0.0" && seg[2] == "apiFilters" && method == "POST") return CreateApiFilter(s, call);
  if (seg.size() == 3 && seg[1] == "1.0.0" && seg[2] == "tokens" && method == "POST") return CreateToken(s, call);
  Reply reply = CloudError(404, "NOT_FOUND", fmt::format("No resource at {} {}", method, call.request.path));
  return reply;
}

// Builds the error body shared by all handlers here. Unlike Json it puts no version in the content
// type, and its route label names only the status, so errors from different resources share a
// label.
Reply CloudError(int status, std::string_view minor_code, std::string_view message) {
  Reply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.body = json{{"minorErrorCode", minor_code}, {"message", message}, {"stackTrace", nullptr}}.dump();
  reply.route = fmt::format("cloudapi error {}", status);
  return reply;
}

// The one place that forms this id. LiveExtension compares against it and stored filters and
// tokens hold it, so a change of format takes effect in all of them together.
std::string CloudExtensionId(const Service& service) { return "urn:vcloud:extension-api:" + service.id.String(); }

}  // namespace quillmark::fakes::vcd
