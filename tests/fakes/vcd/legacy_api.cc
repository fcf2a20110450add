// The legacy REST API: the hypermedia graph of the inventory, the entity
// resolver, extension services and rights, in XML or JSON as the caller asks.

#include <algorithm>
#include <mutex>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/format.h"
#include "fakes/vcd/internal.h"

namespace quillmark::fakes::vcd {

namespace {

using core::Uuid;
using nlohmann::json;

// These media types carry no +xml or +json ending. Typed and ContentType append the suffix for the
// call's format, and BodyFormat tries both endings on a request. Names such as kOrg and kVdc do
// not clash with the Kind enumerators, because Kind is a scoped enum and its values are written
// Kind::kOrg.
constexpr std::string_view kSession = "application/vnd.vmware.vcloud.session";
constexpr std::string_view kVCloud = "application/vnd.vmware.admin.vcloud";
constexpr std::string_view kOrg = "application/vnd.vmware.admin.organization";
constexpr std::string_view kTenantOrg = "application/vnd.vmware.vcloud.org";
constexpr std::string_view kVdc = "application/vnd.vmware.admin.vdc";
constexpr std::string_view kVApp = "application/vnd.vmware.vcloud.vApp";
constexpr std::string_view kVAppTemplate = "application/vnd.vmware.vcloud.vAppTemplate";
constexpr std::string_view kVm = "application/vnd.vmware.vcloud.vm";
constexpr std::string_view kUser = "application/vnd.vmware.admin.user";
constexpr std::string_view kRole = "application/vnd.vmware.admin.role";
constexpr std::string_view kExtension = "application/vnd.vmware.admin.vmwExtension";
constexpr std::string_view kVimRefs = "application/vnd.vmware.admin.vmwVimServerReferences";
constexpr std::string_view kVimServer = "application/vnd.vmware.admin.vmwvirtualcenter";
constexpr std::string_view kSettings = "application/vnd.vmware.admin.systemSettings";
constexpr std::string_view kServices = "application/vnd.vmware.admin.extensionServices";
constexpr std::string_view kService = "application/vnd.vmware.admin.service";
constexpr std::string_view kRights = "application/vnd.vmware.admin.rights";
constexpr std::string_view kRight = "application/vnd.vmware.admin.right";
constexpr std::string_view kOrgRights = "application/vnd.vmware.admin.org.rights";
constexpr std::string_view kEntity = "application/vnd.vmware.vcloud.entity";
constexpr std::string_view kQueryRecords = "application/vnd.vmware.vcloud.query.records";
constexpr std::string_view kStorageProfile = "application/vnd.vmware.vcloud.vdcStorageProfile";
constexpr std::string_view kNetwork = "application/vnd.vmware.admin.network";
constexpr std::string_view kProviderVdc = "application/vnd.vmware.admin.providervdc";

// Copies the media type and appends the suffix of the call's format, so one constant serves both
// the XML and the JSON document.
std::string Typed(const Call& call, std::string_view media) { return std::string(media) + std::string(Suffix(call.format)); }

// Writes documents for one call: hrefs under the base address, types in the call's format.
class Doc {
 public:
  // The writer takes its format from the call. The base address and the call are held by
  // reference, so a Doc must not outlive either; the renderers below build one on the stack and
  // let it go when they return.
  Doc(const Shared& shared, const Call& call)
      : w(call.format, 2048, shared.options.rebound_prefixes),
        base(shared.base),
        call_(call),
        nulls_(shared.options.json_nulls) {}

  std::string Href(std::string_view path) const { return base + std::string(path); }
  std::string Type(std::string_view media) const { return Typed(call_, media); }

  // Expects the complete type, suffix included, unlike RootOf. An empty type or name means the
  // link has none: the attribute is left out, or written as an explicit null when json_nulls is
  // set. That option also gives the link a null id, which is otherwise absent.
  void Link(std::string_view rel, const std::string& href, std::string_view full_type, std::string_view name = {}) {
    w.Begin("Link");
    w.Attr("rel", rel);
    w.Attr("href", href);
    if (!full_type.empty()) {
      w.Attr("type", full_type);
    } else if (nulls_) {
      w.AttrNull("type");
    }
    if (!name.empty()) {
      w.Attr("name", name);
    } else if (nulls_) {
      w.AttrNull("name");
    }
    if (nulls_) w.AttrNull("id");
    w.End();
  }
  // A reference element with the usual attributes.
  void Reference(std::string_view element, const std::string& href, const std::string& id, std::string_view type,
                 std::string_view name) {
    // An empty id drops the attribute altogether, with no null variant as in Link; several lists
    // here pass "" for that reason. The type and name are written even when empty.
    w.Begin(element);
    w.Attr("href", href);
    if (!id.empty()) w.Attr("id", id);
    w.Attr("type", type);
    w.Attr("name", name);
    w.End();
  }
  // Opens the document and writes the root's common attributes. It takes the bare media type and
  // adds the suffix itself, so passing an already typed string would double the suffix. Callers
  // with further root attributes, such as status in AdminVdc, must add them straight after this
  // call, before the first child element.
  void RootOf(std::string_view element, std::string_view media, std::string_view name, const std::string& id,
              const std::string& href) {
    w.Root(element);
    if (!name.empty()) w.Attr("name", name);
    if (!id.empty()) w.Attr("id", id);
    w.Attr("href", href);
    w.Attr("type", Type(media));
  }

  // Closes the document and packs it into a reply. The status keeps the default of Reply, so
  // callers that need another one, such as ServiceDoc with 201, set it on the result. The route is
  // a fixed label with placeholders and not the path that was requested.
  Reply Done(std::string_view media, std::string route) {
    Reply reply;
    reply.content_type = ContentType(call_, media);
    reply.body = w.Finish();
    reply.route = std::move(route);
    return reply;
  }

  DocWriter w;
  // Refers to the address in Shared; Href puts it in front of a path that begins with a slash.
  const std::string& base;

 private:
  const Call& call_;
  // Copy of the json_nulls option, which decides whether Link spells out missing attributes as
  // null.
  bool nulls_;
};

// The path helpers are the one place where links to inventory entities are spelled, and
// HandleLegacy must accept what they produce. A changed path here needs the matching segment test
// there, or clients following links would get a 404.
std::string OrgPath(const Org& org) { return "/api/admin/org/" + org.id.String(); }
std::string VdcPath(const Vdc& vdc) { return "/api/admin/vdc/" + vdc.id.String(); }
// vApps and VMs share the /api/vApp/ path. HandleLegacy tells them apart by the "vapp-" and "vm-"
// prefixes, then looks the entity up by the whole segment.
std::string VAppPath(const VApp& vapp) { return "/api/vApp/vapp-" + vapp.id.String(); }
std::string VmPath(const Vm& vm) { return "/api/vApp/vm-" + vm.id.String(); }
std::string UserPath(const User& user) { return "/api/admin/user/" + user.id.String(); }
std::string RolePath(const Role& role) { return "/api/admin/role/" + role.id.String(); }
std::string VimPath(const VimServer& vim) { return "/api/admin/extension/vimServer/" + vim.id.String(); }
std::string ServicePath(const Service& s) { return "/api/admin/extension/service/" + s.id.String(); }
std::string RightPath(const Right& r) { return "/api/admin/right/" + r.id.String(); }
// Templates have no struct of their own, just an identifier, so this helper takes the UUID
// directly.
std::string TemplatePath(const Uuid& t) { return "/api/vAppTemplate/vappTemplate-" + t.String(); }

// Takes indices into inv.rights, not identifiers, and does not check them. The two spellings
// matter to clients: ParseOrgRightHrefs reads the same names back, a "rightReference" array in
// JSON and RightReference elements in XML.
void RightRefs(Doc& d, const Inventory& inv, const std::vector<std::uint32_t>& rights) {
  d.w.BeginList("rightReference");
  for (auto r : rights) {
    d.Reference("RightReference", d.Href(RightPath(inv.rights[r])), "", d.Type(kRight), inv.rights[r].name);
  }
  d.w.EndList();
}

// Renders a fixed administrator session of the System organisation. Only the login, the user id,
// the site and the base address vary, so the answer does not depend on who is asking.
Reply Session(const Shared& s, const Call& call) {
  Doc d(s, call);
  const Inventory& inv = s.inventory;
  d.w.Root("Session");
  d.w.Attr("org", "System");
  d.w.Attr("user", s.options.login);
  // The first user of the inventory lends its id to the session. An inventory without users falls
  // back to a default-constructed UUID instead of reading past the end of the vector.
  d.w.Attr("userId", Urn(Kind::kUser, inv.users.empty() ? Uuid() : inv.users[0].id));
  d.w.Attr("roles", "System Administrator");
  d.w.Attr("locationId", "System@" + inv.site.String());
  d.w.Attr("href", d.Href("/api/session"));
  d.w.Attr("type", d.Type(kSession));
  d.w.BeginList("link");
  d.Link("down", d.Href("/api/org/"), d.Type("application/vnd.vmware.vcloud.orgList"));
  // The empty type marks a link whose request returns no document; Link then omits the attribute
  // or writes null.
  d.Link("remove", d.Href("/api/session"), "");
  d.Link("down", d.Href("/api/admin/"), d.Type(kVCloud));
  d.Link("down", d.Href("/api/admin/extension"), d.Type(kExtension));
  d.Link("entityResolver", d.Href("/api/entity/"), d.Type(kEntity));
  d.Link("down:extensibility", d.Href("/api/extensibility"), d.Type("application/vnd.vmware.vcloud.apiextensibility"));
  d.Link("down", d.Href("/cloudapi"), "application/json", "openapi");
  d.w.EndList();
  d.w.Begin("AuthorizedLocations");
  d.w.Begin("Location");
  d.w.Text("LocationId", "System@" + inv.site.String());
  d.w.Text("SiteName", "fake-site");
  d.w.Text("OrgName", "System");
  d.w.Text("RestApiEndpoint", s.base);
  d.w.Text("UIEndpoint", s.base);
  d.w.Text("AuthContext", "System");
  d.w.End();
  d.w.End();
  return d.Done(kSession, "GET /api/session");
}

// The top of the admin graph, from which a client reaches the organisations, rights and system
// roles by following references.
Reply VCloud(const Shared& s, const Call& call) {
  Doc d(s, call);
  const Inventory& inv = s.inventory;
  d.RootOf("VCloud", kVCloud, "Fake Cloud", "", d.Href("/api/admin/"));
  d.w.BeginList("link");
  d.Link("down", d.Href("/api/admin/extension"), d.Type(kExtension));
  d.Link("add", d.Href("/api/admin/orgs"), d.Type(kOrg));
  d.w.EndList();
  d.w.Text("Description", "A Cloud Director for tests");
  d.w.Begin("OrganizationReferences");
  d.w.BeginList("organizationReference");
  for (const auto& org : inv.orgs) {
    // Deleted organisations stay in the vector, because other entities refer to them by index, so
    // listings have to skip them here.
    if (!org.deleted) d.Reference("OrganizationReference", d.Href(OrgPath(org)), "", d.Type(kOrg), org.name);
  }
  d.w.EndList();
  d.w.End();
  d.w.Begin("ProviderVdcReferences");
  d.w.BeginList("providerVdcReference");
  d.w.Begin("ProviderVdcReference");
  // The provider VDC has no entry in an inventory vector. Its identifier is computed again on each
  // use, and since MakeId is deterministic for a seed, kind and number, AdminVdc arrives at the
  // same one by also asking for number 0.
  d.w.Attr("href", d.Href("/api/admin/providervdc/" + MakeId(inv.seed, Kind::kProviderVdc, 0).String()));
  d.w.Attr("id", Urn(Kind::kProviderVdc, MakeId(inv.seed, Kind::kProviderVdc, 0)));
  d.w.Attr("type", d.Type(kProviderVdc));
  d.w.Attr("name", "pvdc-1");
  d.w.End();
  d.w.EndList();
  d.w.End();
  d.w.Begin("Networks");
  d.w.BeginList("network");
  const Uuid net = MakeId(inv.seed, Kind::kNetwork, 0);
  d.w.Begin("Network");
  d.w.Attr("href", d.Href("/api/admin/network/" + net.String()));
  d.w.Attr("id", Urn(Kind::kNetwork, net));
  d.w.Attr("type", d.Type(kNetwork));
  d.w.Attr("name", "external-net");
  d.w.End();
  d.w.EndList();
  d.w.End();
  d.w.Begin("RightReferences");
  // RightRefs wants indices, so listing all rights means building the sequence 0 to n-1. With
  // three rights the vector is {0, 1, 2}; with none it is empty and the list has no entries.
  std::vector<std::uint32_t> all(inv.rights.size());
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  RightRefs(d, inv, all);
  d.w.End();
  d.w.Begin("RoleReferences");
  d.w.BeginList("roleReference");
  for (const auto& role : inv.roles) {
    // Only roles of system organisations appear at this level. Roles of the other organisations
    // are listed by AdminOrg through org.roles.
    if (inv.orgs[role.org].system) d.Reference("RoleReference", d.Href(RolePath(role)), "", d.Type(kRole), role.name);
  }
  d.w.EndList();
  d.w.End();
  return d.Done(kVCloud, "GET /api/admin");
}

// Writes the children shared by the rights document and the RightReferences section of AdminOrg.
// The caller must have opened the element and written its href and type already, since attributes
// cannot follow child elements.
void OrgRightsBody(Doc& d, const Inventory& inv, const Org& org) {
  d.w.BeginList("link");
  // The add link keeps its XML type in both forms.
  d.Link("add", d.Href(OrgPath(org) + "/rights"), std::string(kOrgRights) + "+xml");
  d.w.EndList();
  RightRefs(d, inv, org.rights);
}

// Expects the index of a live organisation, which HandleLegacy gets from FindOrg. Users, VDCs,
// roles and rights are stored in the organisation as indices and resolved against the inventory
// while writing; the settings are the same for every organisation.
Reply AdminOrg(const Shared& s, const Call& call, std::uint32_t o) {
  Doc d(s, call);
  const Inventory& inv = s.inventory;
  const Org& org = inv.orgs[o];
  d.RootOf("AdminOrg", kOrg, org.name, Urn(Kind::kOrg, org.id), d.Href(OrgPath(org)));
  d.w.BeginList("link");
  d.Link("alternate", d.Href("/api/org/" + org.id.String()), d.Type(kTenantOrg));
  d.Link("edit", d.Href(OrgPath(org)), d.Type(kOrg));
  d.Link("down", d.Href(OrgPath(org) + "/rights"), d.Type(kOrgRights));
  d.w.EndList();
  d.w.Text("Description", "Organisation " + org.name);
  d.w.Text("FullName", org.name + " Ltd");
  d.w.Bool("IsEnabled", true);
  d.w.Begin("Settings");
  d.w.Attr("type", d.Type("application/vnd.vmware.admin.orgSettings"));
  d.w.Begin("OrgGeneralSettings");
  d.w.Bool("CanPublishCatalogs", false);
  d.w.Int("DeployedVMQuota", 0);
  d.w.Int("StoredVmQuota", 0);
  d.w.Bool("UseServerBootSequence", false);
  d.w.Int("DelayAfterPowerOnSeconds", 0);
  d.w.End();
  d.w.Begin("VAppLeaseSettings");
  d.w.Bool("DeleteOnStorageLeaseExpiration", false);
  // The deployment lease is 7 days, 7 * 86400 = 604800 seconds, and the storage leases are 30
  // days, 30 * 86400 = 2592000 seconds.
  d.w.Int("DeploymentLeaseSeconds", 604800);
  d.w.Int("StorageLeaseSeconds", 2592000);
  d.w.End();
  d.w.Begin("VAppTemplateLeaseSettings");
  d.w.Bool("DeleteOnStorageLeaseExpiration", false);
  d.w.Int("StorageLeaseSeconds", 2592000);
  d.w.End();
  d.w.Begin("OrgLdapSettings");
  d.w.Text("OrgLdapMode", "NONE");
  d.w.End();
  d.w.Begin("OrgEmailSettings");
  d.w.Bool("IsDefaultSmtpServer", true);
  d.w.Bool("IsDefaultOrgEmail", true);
  d.w.Text("FromEmailAddress", "");
  d.w.Text("DefaultSubjectPrefix", "");
  d.w.Bool("IsAlertEmailToAllAdmins", true);
  d.w.End();
  d.w.Begin("OrgPasswordPolicySettings");
  d.w.Bool("AccountLockoutEnabled", false);
  d.w.Int("InvalidLoginsBeforeLockout", 5);
  d.w.Int("AccountLockoutIntervalMinutes", 10);
  d.w.End();
  d.w.End();
  d.w.Begin("Users");
  d.w.BeginList("userReference");
  for (auto u : org.users) {
    d.Reference("UserReference", d.Href(UserPath(inv.users[u])), Urn(Kind::kUser, inv.users[u].id), d.Type(kUser),
                inv.users[u].name);
  }
  d.w.EndList();
  d.w.End();
  // Groups, Catalogs and Networks are opened and closed without children, so the sections are
  // present but empty for each organisation.
  d.w.Begin("Groups");
  d.w.End();
  d.w.Begin("Catalogs");
  d.w.End();
  d.w.Begin("Vdcs");
  d.w.BeginList("vdc");
  for (auto v : org.vdcs) {
    d.Reference("Vdc", d.Href(VdcPath(inv.vdcs[v])), Urn(Kind::kVdc, inv.vdcs[v].id), d.Type(kVdc), inv.vdcs[v].name);
  }
  d.w.EndList();
  d.w.End();
  d.w.Begin("Networks");
  d.w.End();
  d.w.Begin("RightReferences");
  // These attributes have to precede OrgRightsBody, which starts with the link list. They match
  // the ones OrgRightsDoc puts on its root, so the embedded section and the separate document
  // describe the same resource.
  d.w.Attr("href", d.Href(OrgPath(org) + "/rights"));
  d.w.Attr("type", d.Type(kOrgRights));
  OrgRightsBody(d, inv, org);
  d.w.End();
  d.w.Begin("RoleReferences");
  d.w.BeginList("roleReference");
  for (auto r : org.roles) d.Reference("RoleReference", d.Href(RolePath(inv.roles[r])), "", d.Type(kRole), inv.roles[r].name);
  d.w.EndList();
  d.w.End();
  return d.Done(kOrg, "GET /api/admin/org/{id}");
}

// Answers both the GET and the POST on an organisation's rights, so the caller supplies the route
// label. After a POST it renders the rights as they stand with the additions.
Reply OrgRightsDoc(const Shared& s, const Call& call, std::uint32_t o, std::string route) {
  Doc d(s, call);
  const Org& org = s.inventory.orgs[o];
  d.w.Root("OrgRights");
  d.w.Attr("href", d.Href(OrgPath(org) + "/rights"));
  d.w.Attr("type", d.Type(kOrgRights));
  OrgRightsBody(d, s.inventory, org);
  return d.Done(kOrgRights, std::move(route));
}

// Describes one VDC with references to its vApps, templates and storage profiles. The VMs are not
// included; a client has to follow a vApp's link to reach them.
Reply AdminVdc(const Shared& s, const Call& call, std::uint32_t v) {
  Doc d(s, call);
  const Inventory& inv = s.inventory;
  const Vdc& vdc = inv.vdcs[v];
  d.RootOf("AdminVdc", kVdc, vdc.name, Urn(Kind::kVdc, vdc.id), d.Href(VdcPath(vdc)));
  // Written directly after RootOf while the root element still accepts attributes; moving it below
  // the link list would put it after a child.
  d.w.AttrInt("status", 1);
  d.w.BeginList("link");
  d.Link("up", d.Href(OrgPath(inv.orgs[vdc.org])), d.Type(kOrg));
  d.Link("edit", d.Href(VdcPath(vdc)), d.Type(kVdc));
  d.Link("down", d.Href(VdcPath(vdc) + "/vdcStorageProfiles"), d.Type("application/vnd.vmware.admin.vdcStorageProfiles"));
  d.w.EndList();
  d.w.Text("Description", "VDC " + vdc.name);
  d.w.Text("AllocationModel", "AllocationVApp");
  d.w.Begin("ComputeCapacity");
  for (std::string_view part : {std::string_view("Cpu"), std::string_view("Memory")}) {
    d.w.Begin(part);
    d.w.Text("Units", part == "Cpu" ? "MHz" : "MB");
    d.w.Int("Allocated", 0);
    d.w.Int("Limit", 0);
    d.w.Int("Reserved", 0);
    // Usage grows with the number of vApps and ignores the sizes of their VMs: three vApps give
    // 6000, as MHz in the Cpu part and as MB in the Memory part.
    d.w.Int("Used", static_cast<std::int64_t>(vdc.vapps.size()) * 2000);
    d.w.Int("Overhead", 0);
    d.w.End();
  }
  d.w.End();
  d.w.Begin("ResourceEntities");
  d.w.BeginList("resourceEntity");
  // Both forms name resource entities by their XML media types.
  for (const auto& t : vdc.templates) {
    d.w.Begin("ResourceEntity");
    d.w.Attr("href", d.Href(TemplatePath(t)));
    d.w.Attr("id", Urn(Kind::kTemplate, t));
    d.w.Attr("type", std::string(kVAppTemplate) + "+xml");
    // The name is made from the first eight characters of the UUID, as no name is stored.
    // TemplateDoc builds it in the same way, and the two must stay alike for a template to keep
    // one name in both documents.
    d.w.Attr("name", "template-" + t.String().substr(0, 8));
    d.w.End();
  }
  for (auto a : vdc.vapps) {
    const VApp& vapp = inv.vapps[a];
    d.w.Begin("ResourceEntity");
    d.w.Attr("href", d.Href(VAppPath(vapp)));
    d.w.Attr("id", Urn(Kind::kVApp, vapp.id));
    d.w.Attr("type", std::string(kVApp) + "+xml");
    d.w.Attr("name", vapp.name);
    d.w.End();
  }
  d.w.EndList();
  d.w.End();
  d.w.Begin("AvailableNetworks");
  d.w.End();
  d.w.Begin("Capabilities");
  d.w.Begin("SupportedHardwareVersions");
  d.w.BeginList("supportedHardwareVersion");
  for (std::string_view hw : {"vmx-14", "vmx-19"}) {
    d.w.Begin("SupportedHardwareVersion");
    d.w.Attr("name", hw);
    d.w.Attr("type", "application/vnd.vmware.vcloud.virtualHardwareVersion+xml");
    // Exactly one of the two hardware versions is the default, vmx-19, which is also the version
    // VmBody reports for its VMs.
    d.w.AttrBool("default", hw == "vmx-19");
    d.w.End();
  }
  d.w.EndList();
  d.w.End();
  d.w.End();
  d.w.Int("NicQuota", 0);
  d.w.Int("NetworkQuota", 20);
  d.w.Int("VmQuota", 0);
  d.w.Bool("IsEnabled", true);
  d.w.Begin("VdcStorageProfiles");
  d.w.BeginList("vdcStorageProfile");
  for (std::size_t i = 0; i < vdc.storage_profiles.size(); ++i) {
    const Uuid& p = vdc.storage_profiles[i];
    // Profile names are made from the position, counting from 1, so the first profile is
    // "storage-1". VmBody uses the same numbering over the same vector, so a VM's profile name
    // agrees with the one listed here.
    d.Reference("VdcStorageProfile", d.Href("/api/admin/vdcStorageProfile/" + p.String()), Urn(Kind::kStorageProfile, p),
                d.Type(kStorageProfile), fmt::format("storage-{}", i + 1));
  }
  d.w.EndList();
  d.w.End();
  // The element is left out when the VDC has neither kind of policy. This test is also what makes
  // the [0] below valid: if the sizing list is empty, the placement list must have an entry.
  if (!vdc.placement_policies.empty() || !vdc.sizing_policies.empty()) {
    // The first sizing policy is preferred, and the first placement policy is taken only when
    // there is no sizing policy.
    const Uuid& def = vdc.sizing_policies.empty() ? vdc.placement_policies[0] : vdc.sizing_policies[0];
    d.w.Begin("DefaultComputePolicy");
    d.w.Attr("href", d.Href("/cloudapi/2.0.0/vdcComputePolicies/" + Urn(Kind::kSizingPolicy, def)));
    d.w.Attr("id", Urn(Kind::kSizingPolicy, def));
    d.w.Attr("type", "application/json");
    d.w.Attr("name", "default");
    d.w.End();
  }
  d.w.Text("ResourceGuaranteedMemory", "1");
  d.w.Text("ResourceGuaranteedCpu", "0");
  d.w.Int("VCpuInMhz", 2000);
  d.w.Bool("IsThinProvision", true);
  d.w.Begin("NetworkPoolReference");
  // Number 1 of the network kind, because VCloud already uses number 0 for the external network;
  // the pool therefore gets an identifier of its own.
  d.w.Attr("href", d.Href("/api/admin/extension/networkPool/" + MakeId(inv.seed, Kind::kNetwork, 1).String()));
  d.w.Attr("id", Urn(Kind::kNetwork, MakeId(inv.seed, Kind::kNetwork, 1)));
  d.w.Attr("type", d.Type("application/vnd.vmware.admin.networkPool"));
  d.w.Attr("name", "pool-1");
  d.w.End();
  d.w.Begin("ProviderVdcReference");
  d.w.Attr("href", d.Href("/api/admin/providervdc/" + MakeId(inv.seed, Kind::kProviderVdc, 0).String()));
  d.w.Attr("id", Urn(Kind::kProviderVdc, MakeId(inv.seed, Kind::kProviderVdc, 0)));
  d.w.Attr("type", d.Type(kProviderVdc));
  d.w.Attr("name", "pvdc-1");
  d.w.End();
  d.w.Bool("UsesFastProvisioning", false);
  return d.Done(kVdc, "GET /api/admin/vdc/{id}");
}

// Writes the attributes and children of a VM into an element the caller has just opened: the root
// in VmDoc, a list entry in VAppDoc. Both documents thus show the same content for a VM. Fields
// that vary are computed from vm.serial, so repeated requests give the same answer without any
// stored state.
void VmBody(Doc& d, const Inventory& inv, const VApp& vapp, const Vm& vm) {
  const Vdc& vdc = inv.vdcs[vapp.vdc];
  d.w.Attr("needsCustomization", "false");
  d.w.Attr("nestedHypervisorEnabled", "false");
  // Every third VM is not deployed, and the status on the next line uses the same test so that the
  // two agree. Serial 6 gives 6 % 3 = 0, so deployed is false and the status 8; serial 7 gives
  // true and 4.
  d.w.AttrBool("deployed", vm.serial % 3 != 0);
  d.w.AttrInt("status", vm.serial % 3 != 0 ? 4 : 8);
  d.w.Attr("name", vm.name);
  d.w.Attr("id", Urn(Kind::kVm, vm.id));
  d.w.Attr("href", d.Href(VmPath(vm)));
  d.w.Attr("type", d.Type(kVm));
  d.w.BeginList("link");
  d.Link("up", d.Href(VAppPath(vapp)), d.Type(kVApp));
  d.Link("edit", d.Href(VmPath(vm)), d.Type(kVm));
  d.Link("power:powerOff", d.Href(VmPath(vm) + "/power/action/powerOff"), "");
  d.w.EndList();
  d.w.Text("Description", "");
  d.w.Begin("VmSpecSection");
  d.w.Attr("Modified", "false");
  d.w.Text("ovf:Info", "The configuration parameters for logical VM");
  d.w.Text("OsType", "ubuntu64Guest");
  d.w.Int("NumCpus", vm.cpus);
  d.w.Int("NumCoresPerSocket", 1);
  d.w.Begin("CpuResourceMhz");
  d.w.Int("Configured", 0);
  d.w.Int("Reservation", 0);
  d.w.Int("Limit", -1);
  d.w.Text("SharesLevel", "NORMAL");
  // Shares scale with the configured size. The default of 2 CPUs gives 2000 shares, and the
  // default 4096 MB of memory gives 40960 further down.
  d.w.Int("Shares", 1000 * vm.cpus);
  d.w.End();
  d.w.Begin("MemoryResourceMb");
  d.w.Int("Configured", vm.memory_mb);
  d.w.Int("Reservation", 0);
  d.w.Int("Limit", -1);
  d.w.Text("SharesLevel", "NORMAL");
  d.w.Int("Shares", 10 * vm.memory_mb);
  d.w.End();
  d.w.Begin("DiskSection");
  d.w.BeginList("diskSettings");
  d.w.Begin("DiskSettings");
  d.w.Text("DiskId", "2000");
  d.w.Int("SizeMb", 16384);
  d.w.Int("UnitNumber", 0);
  d.w.Int("BusNumber", 0);
  d.w.Text("AdapterType", "5");
  d.w.Bool("ThinProvisioned", true);
  d.w.Bool("overrideVmDefault", false);
  d.w.Int("iops", 0);
  // The same size as SizeMb above, in bytes: 16384 * 1048576 = 17179869184. The two must change
  // together, and so must the 16384 in the hardware section. The value does not fit in 32 bits.
  d.w.Int("VirtualQuantity", 17179869184);
  d.w.Text("VirtualQuantityUnit", "byte");
  d.w.End();
  d.w.EndList();
  d.w.End();
  d.w.Text("HardwareVersion", "vmx-19");
  d.w.Text("VmToolsVersion", "12352");
  d.w.Text("VirtualCpuType", "VM64");
  d.w.Bool("TimeSyncWithHost", false);
  d.w.End();
  d.w.Text("DateCreated", "2024-03-01T10:00:00.000Z");
  d.w.Text("VAppScopedLocalId", vm.id.String().substr(0, 8));
  d.w.Begin("NetworkConnectionSection");
  d.w.Text("ovf:Info", "Specifies the available VM network connections");
  d.w.Int("PrimaryNetworkConnectionIndex", 0);
  d.w.BeginList("networkConnection");
  d.w.Begin("NetworkConnection");
  d.w.Attr("network", "vapp-net");
  d.w.Int("NetworkConnectionIndex", 0);
  d.w.Text("IpAddress", fmt::format("10.{}.{}.{}", (vm.serial >> 16) & 0xff, (vm.serial >> 8) & 0xff, vm.serial & 0xff));
  d.w.Bool("IsConnected", true);
  d.w.Text("MACAddress", fmt::format("00:50:56:{:02x}:{:02x}:{:02x}", (vm.serial >> 16) & 0xff, (vm.serial >> 8) & 0xff,
                                     vm.serial & 0xff));
  d.w.Text("IpAddressAllocationMode", "POOL");
  d.w.Text("NetworkAdapterType", "VMXNET3");
  d.w.End();
  d.w.EndList();
  d.w.End();
  // The whole VCloudExtension block depends on the VM's flag, so clients meet VMs with and without
  // vCenter details.
  if (vm.extension_data) {
    // VMs are spread over the vCenter servers by serial: with two servers, serial 5 belongs to
    // index 1. The empty case is tested first because a remainder by zero is undefined; the
    // pointer is then null and both VimServerRef elements are skipped, while the rest of the block
    // is still written.
    const VimServer* vim = inv.vim_servers.empty() ? nullptr : &inv.vim_servers[vm.serial % inv.vim_servers.size()];
    d.w.Begin("VCloudExtension");
    d.w.Attr("required", "false");
    d.w.Begin("vmext:VmVimInfo");
    d.w.Begin("vmext:VmVimObjectRef");
    if (vim != nullptr) {
      d.w.Begin("vmext:VimServerRef");
      d.w.Attr("href", d.Href(VimPath(*vim)));
      d.w.Attr("id", Urn(Kind::kVimServer, vim->id));
      d.w.Attr("type", d.Type(kVimServer));
      d.w.Attr("name", vim->name);
      d.w.End();
    }
    // The object reference uses the serial itself, so it is as unique as the serial. The host
    // reference below wraps at 16: serials 4 and 20 both sit on host-4.
    d.w.Text("vmext:MoRef", fmt::format("vm-{}", vm.serial));
    d.w.Text("vmext:VimObjectType", "VIRTUAL_MACHINE");
    d.w.End();
    d.w.Text("vmext:DatastoreVimObjectRef", "");
    d.w.Begin("vmext:HostVimObjectRef");
    if (vim != nullptr) {
      d.w.Begin("vmext:VimServerRef");
      d.w.Attr("href", d.Href(VimPath(*vim)));
      d.w.Attr("id", Urn(Kind::kVimServer, vim->id));
      d.w.Attr("type", d.Type(kVimServer));
      d.w.Attr("name", vim->name);
      d.w.End();
    }
    d.w.Text("vmext:MoRef", fmt::format("host-{}", vm.serial % 16));
    d.w.Text("vmext:VimObjectType", "HOST");
    d.w.End();
    d.w.Text("vmext:VirtualDisksMaxChainLength", "1");
    d.w.End();
    d.w.End();
  }
  d.w.Begin("ovf:OperatingSystemSection");
  d.w.Attr("ovf:id", "94");
  d.w.Attr("vmw:osType", "ubuntu64Guest");
  d.w.Text("ovf:Info", "Specifies the operating system installed");
  d.w.Text("ovf:Description", "Ubuntu Linux (64-bit)");
  d.w.End();
  d.w.Begin("ovf:VirtualHardwareSection");
  d.w.Text("ovf:Info", "Virtual hardware requirements");
  d.w.Begin("ovf:System");
  d.w.Text("vssd:ElementName", "Virtual Hardware Family");
  d.w.Text("vssd:InstanceID", "0");
  d.w.Text("vssd:VirtualSystemIdentifier", vm.name);
  d.w.Text("vssd:VirtualSystemType", "vmx-19");
  d.w.End();
  d.w.BeginList("item");
  // One row per hardware item, which lets the loop below write CPU, memory and disk alike. The
  // type is kept as text because it is both compared and written as text.
  struct Item {
    std::string_view name, unit, type;
    std::int64_t quantity;
  };
  // The disk row has an empty unit and a quantity of 0, and the loop leaves out both elements for
  // such values. Its size is given as the capacity attribute of HostResource instead.
  const Item items[] = {{"Number of Virtual CPUs", "hertz * 10^6", "3", vm.cpus},
                        {"Memory Size", "byte * 2^20", "4", vm.memory_mb},
                        {"Hard disk 1", "", "17", 0}};
  int instance = 1;
  for (const auto& item : items) {
    d.w.Begin("ovf:Item");
    if (!item.unit.empty()) d.w.Text("rasd:AllocationUnits", item.unit);
    d.w.Text("rasd:Description", item.name);
    d.w.Text("rasd:ElementName", item.name);
    // Only the disk row has type "17", so the address and host resource elements appear for that
    // item alone.
    if (item.type == "17") {
      d.w.Text("rasd:AddressOnParent", "0");
      d.w.Begin("rasd:HostResource");
      d.w.Attr("vcloud:capacity", "16384");
      d.w.Attr("vcloud:busSubType", "lsilogic");
      d.w.Attr("vcloud:busType", "6");
      d.w.End();
    }
    // Instance numbers follow the order of the table: 1 for the CPUs, 2 for memory and 3 for the
    // disk. Inserting a row in the middle renumbers those after it.
    d.w.Text("rasd:InstanceID", fmt::format("{}", instance++));
    d.w.Text("rasd:ResourceType", item.type);
    if (item.quantity != 0) d.w.Int("rasd:VirtualQuantity", item.quantity);
    d.w.End();
  }
  d.w.EndList();
  d.w.End();
  // Picks a profile of the VM's own VDC by serial: serial 5 with three profiles gives index 2,
  // named "storage-3". The conditional avoids a remainder by zero, and the 0 it yields for an
  // empty list is never used as an index, since the block below tests for that again.
  const std::size_t profile = vdc.storage_profiles.empty() ? 0 : vm.serial % vdc.storage_profiles.size();
  if (!vdc.storage_profiles.empty()) {
    const Uuid& p = vdc.storage_profiles[profile];
    d.Reference("StorageProfile", d.Href("/api/vdcStorageProfile/" + p.String()), Urn(Kind::kStorageProfile, p),
                d.Type(kStorageProfile), fmt::format("storage-{}", profile + 1));
  }
  // Without sizing policies the ComputePolicy element is absent. Otherwise the serial selects one,
  // so the VMs of a VDC are spread over its policies.
  if (!vdc.sizing_policies.empty()) {
    const Uuid& sp = vdc.sizing_policies[vm.serial % vdc.sizing_policies.size()];
    d.w.Begin("ComputePolicy");
    d.w.Begin("VmSizingPolicy");
    d.w.Attr("href", d.Href("/cloudapi/2.0.0/vdcComputePolicies/" + Urn(Kind::kSizingPolicy, sp)));
    d.w.Attr("id", Urn(Kind::kSizingPolicy, sp));
    d.w.Attr("type", "application/json");
    d.w.Attr("name", "sizing");
    d.w.End();
    d.w.Bool("VmSizingPolicyFinal", false);
    d.w.End();
  }
  d.w.Begin("BootOptions");
  d.w.Int("BootDelay", 0);
  d.w.Bool("EnterBIOSSetup", false);
  d.w.End();
  d.w.Begin("GuestCustomizationSection");
  d.w.Text("ovf:Info", "Specifies Guest OS Customization Settings");
  d.w.Bool("Enabled", false);
  d.w.Bool("ChangeSid", false);
  d.w.Text("VirtualMachineId", vm.id.String());
  d.w.Bool("JoinDomainEnabled", false);
  d.w.Bool("UseOrgSettings", false);
  d.w.Bool("AdminPasswordEnabled", false);
  d.w.Bool("AdminPasswordAuto", true);
  d.w.Bool("AdminAutoLogonEnabled", false);
  d.w.Int("AdminAutoLogonCount", 0);
  d.w.Bool("ResetPasswordRequired", false);
  d.w.Text("ComputerName", vm.name);
  d.w.End();
  d.w.Begin("VmCapabilities");
  d.w.Bool("MemoryHotAddEnabled", false);
  d.w.Bool("CpuHotAddEnabled", false);
  d.w.End();
}

// Renders a vApp with its VMs embedded in full, so the size of the reply grows with the number of
// VMs. The index must come from FindVApp, as it is used on the vector unchecked.
Reply VAppDoc(const Shared& s, const Call& call, std::uint32_t a) {
  Doc d(s, call);
  const Inventory& inv = s.inventory;
  const VApp& vapp = inv.vapps[a];
  d.RootOf("VApp", kVApp, vapp.name, Urn(Kind::kVApp, vapp.id), d.Href(VAppPath(vapp)));
  d.w.AttrInt("status", 4);
  d.w.AttrBool("deployed", true);
  d.w.AttrBool("ovfDescriptorUploaded", true);
  d.w.BeginList("link");
  d.Link("up", d.Href("/api/vdc/" + inv.vdcs[vapp.vdc].id.String()), d.Type("application/vnd.vmware.vcloud.vdc"));
  d.Link("edit", d.Href(VAppPath(vapp)), d.Type(kVApp));
  d.Link("remove", d.Href(VAppPath(vapp)), "");
  d.w.EndList();
  d.w.Text("Description", "");
  d.w.Begin("LeaseSettingsSection");
  d.w.Text("ovf:Info", "Lease settings section");
  d.w.Int("DeploymentLeaseInSeconds", 0);
  d.w.Int("StorageLeaseInSeconds", 0);
  // Only vApps at even indices have an expiry, so clients see the optional element both present
  // and absent. The value has fractional seconds and a +02:00 offset, whereas DateCreated below is
  // given in UTC with a Z.
  if (a % 2 == 0) d.w.Text("DeploymentLeaseExpiration", "2030-05-01T10:00:00.500+02:00");
  d.w.End();
  d.w.Begin("NetworkConfigSection");
  d.w.Text("ovf:Info", "The configuration parameters for logical networks");
  d.w.BeginList("networkConfig");
  d.w.Begin("NetworkConfig");
  d.w.Attr("networkName", "vapp-net");
  d.w.Text("Description", "");
  d.w.Begin("Configuration");
  d.w.Begin("IpScopes");
  d.w.BeginList("ipScope");
  d.w.Begin("IpScope");
  d.w.Bool("IsInherited", false);
  d.w.Text("Gateway", "10.0.0.1");
  d.w.Text("Netmask", "255.0.0.0");
  d.w.Text("Dns1", "10.0.0.2");
  d.w.End();
  d.w.EndList();
  d.w.End();
  d.w.Text("FenceMode", "isolated");
  d.w.Bool("RetainNetInfoAcrossDeployments", false);
  d.w.End();
  d.w.Bool("IsDeployed", true);
  d.w.End();
  d.w.EndList();
  d.w.End();
  d.w.Begin("SnapshotSection");
  d.w.Text("ovf:Info", "Snapshot information section");
  d.w.End();
  d.w.Text("DateCreated", "2024-03-01T10:00:00.000Z");
  d.w.Begin("Owner");
  d.w.Attr("type", d.Type("application/vnd.vmware.vcloud.owner"));
  // A vApp stores just its VDC, so the organisation is found in two steps. Its first user is shown
  // as the owner; for an organisation without users the Owner element holds nothing but its type.
  const Org& org = inv.orgs[inv.vdcs[vapp.vdc].org];
  if (!org.users.empty()) {
    const User& owner = inv.users[org.users[0]];
    d.Reference("User", d.Href(UserPath(owner)), "", d.Type(kUser), owner.name);
  }
  d.w.End();
  d.w.Bool("InMaintenanceMode", false);
  d.w.Begin("Children");
  d.w.BeginList("vm");
  for (const auto& vm : vapp.vms) {
    d.w.Begin("Vm");
    // VmBody begins with attributes, so nothing may be written between opening the Vm element and
    // this call.
    VmBody(d, inv, vapp, vm);
    d.w.End();
  }
  d.w.EndList();
  d.w.End();
  return d.Done(kVApp, "GET /api/vApp/{id}");
}

// Takes the vApp index together with the position inside that vApp, the pair FindVm returns. It
// opens the root with a plain Root and not RootOf, because VmBody writes name, id, href and type
// itself. The route label differs from that of a vApp although both share one path.
Reply VmDoc(const Shared& s, const Call& call, std::uint32_t a, std::size_t m) {
  Doc d(s, call);
  d.w.Root("Vm");
  VmBody(d, s.inventory, s.inventory.vapps[a], s.inventory.vapps[a].vms[m]);
  return d.Done(kVm, "GET /api/vApp/{vm}");
}

// Everything shown derives from the UUID, so the caller must have checked that it belongs to a
// template of a live organisation; nothing here looks it up.
Reply TemplateDoc(const Shared& s, const Call& call, const Uuid& t) {
  Doc d(s, call);
  d.RootOf("VAppTemplate", kVAppTemplate, "template-" + t.String().substr(0, 8), Urn(Kind::kTemplate, t),
           d.Href(TemplatePath(t)));
  d.w.AttrInt("status", 8);
  d.w.Text("Description", "");
  return d.Done(kVAppTemplate, "GET /api/vAppTemplate/{id}");
}

// The index must refer to a user whose organisation is live, which HandleLegacy checks beforehand.
// The mail address and full name are built from the user name, and the address uses the reserved
// .invalid domain, which cannot resolve.
Reply UserDoc(const Shared& s, const Call& call, std::uint32_t u) {
  Doc d(s, call);
  const Inventory& inv = s.inventory;
  const User& user = inv.users[u];
  d.RootOf("User", kUser, user.name, Urn(Kind::kUser, user.id), d.Href(UserPath(user)));
  d.w.BeginList("link");
  d.Link("edit", d.Href(UserPath(user)), d.Type(kUser));
  d.Link("up", d.Href(OrgPath(inv.orgs[user.org])), d.Type(kOrg));
  d.w.EndList();
  d.w.Text("FullName", "User " + user.name);
  d.w.Text("EmailAddress", user.name + "@example.invalid");
  d.w.Text("Telephone", "");
  d.w.Bool("IsEnabled", true);
  d.w.Bool("IsLocked", false);
  d.w.Text("IM", "");
  d.w.Text("NameInSource", user.name);
  d.w.Bool("IsAlertEnabled", false);
  d.w.Text("AlertEmailPrefix", "");
  d.w.Text("AlertEmail", "");
  d.w.Bool("IsExternal", false);
  d.w.Text("ProviderType", "INTEGRATED");
  d.w.Bool("IsDefaultCached", false);
  d.w.Bool("IsGroupRole", false);
  d.w.Int("StoredVmQuota", 0);
  d.w.Int("DeployedVmQuota", 0);
  // User.role indexes the inventory's global role vector, not the role list of the user's
  // organisation.
  const Role& role = inv.roles[user.role];
  d.Reference("Role", d.Href(RolePath(role)), Urn(Kind::kRole, role.id), d.Type(kRole), role.name);
  d.w.Begin("GroupReferences");
  d.w.End();
  return d.Done(kUser, "GET /api/admin/user/{id}");
}

Reply RoleDoc(const Shared& s, const Call& call, std::uint32_t r) {
  Doc d(s, call);
  const Inventory& inv = s.inventory;
  const Role& role = inv.roles[r];
  d.RootOf("Role", kRole, role.name, Urn(Kind::kRole, role.id), d.Href(RolePath(role)));
  d.w.BeginList("link");
  d.Link("edit", d.Href(RolePath(role)), d.Type(kRole));
  d.w.EndList();
  d.w.Text("Description", "Role " + role.name);
  d.w.Begin("RightReferences");
  // Each role shows the first three rights of the inventory, whatever the role is. RightRefs does
  // not check indices, so the inventory must hold at least three rights.
  RightRefs(d, inv, {0, 1, 2});
  d.w.End();
  return d.Done(kRole, "GET /api/admin/role/{id}");
}

// Holds links only: it is the step from the admin root to the vCenter servers, the system settings
// and the extension services.
Reply ExtensionDoc(const Shared& s, const Call& call) {
  Doc d(s, call);
  d.w.Root("vmext:VMWExtension");
  d.w.Attr("href", d.Href("/api/admin/extension"));
  d.w.Attr("type", d.Type(kExtension));
  d.w.BeginList("link");
  d.Link("down", d.Href("/api/admin/extension/providerVdcReferences"),
         d.Type("application/vnd.vmware.admin.vmwProviderVdcReferences"));
  d.Link("down", d.Href("/api/admin/extension/vimServerReferences"), d.Type(kVimRefs));
  d.Link("down", d.Href("/api/admin/extension/settings"), d.Type(kSettings));
  d.Link("down", d.Href("/api/admin/extension/service"), d.Type(kServices));
  d.w.EndList();
  return d.Done(kExtension, "GET /api/admin/extension");
}

Reply VimRefsDoc(const Shared& s, const Call& call) {
  Doc d(s, call);
  d.w.Root("vmext:VMWVimServerReferences");
  d.w.Attr("href", d.Href("/api/admin/extension/vimServerReferences"));
  d.w.Attr("type", d.Type(kVimRefs));
  d.w.BeginList("link");
  d.Link("up", d.Href("/api/admin/extension"), d.Type(kExtension));
  d.w.EndList();
  d.w.BeginList("vimServerReference");
  for (const auto& vim : s.inventory.vim_servers) {
    d.Reference("vmext:VimServerReference", d.Href(VimPath(vim)), Urn(Kind::kVimServer, vim.id), d.Type(kVimServer),
                vim.name);
  }
  d.w.EndList();
  return d.Done(kVimRefs, "GET /api/admin/extension/vimServerReferences");
}

// The host in the URL is formed from the server's name under the reserved .invalid domain. One
// identifier serves as the entity id, the Uuid and the InstanceUuid.
Reply VimServerDoc(const Shared& s, const Call& call, std::uint32_t i) {
  Doc d(s, call);
  const VimServer& vim = s.inventory.vim_servers[i];
  d.RootOf("vmext:VimServer", kVimServer, vim.name, Urn(Kind::kVimServer, vim.id), d.Href(VimPath(vim)));
  d.w.BeginList("link");
  d.Link("edit", d.Href(VimPath(vim)), d.Type(kVimServer));
  d.w.EndList();
  d.w.Text("Description", "");
  d.w.Text("vmext:Username", "administrator@vsphere.local");
  d.w.Text("vmext:Url", fmt::format("https://{}.example.invalid:443", vim.name));
  d.w.Bool("vmext:IsEnabled", true);
  d.w.Bool("vmext:IsConnected", true);
  d.w.Text("vmext:ShieldManagerHost", "");
  d.w.Text("vmext:Uuid", vim.id.String());
  d.w.Text("vmext:VcVersion", "8.0.2");
  d.w.Text("vmext:InstanceUuid", vim.id.String());
  return d.Done(kVimServer, "GET /api/admin/extension/vimServer/{id}");
}

Reply SettingsDoc(const Shared& s, const Call& call) {
  Doc d(s, call);
  // The broker's host, port, exchange, virtual host and TLS flag come from the options of the fake
  // server, so a client that reads the settings is sent to the broker the test configured.
  const auto& o = s.options;
  d.w.Root("vmext:SystemSettings");
  d.w.Attr("href", d.Href("/api/admin/extension/settings"));
  d.w.Attr("type", d.Type(kSettings));
  d.w.BeginList("link");
  d.Link("down", d.Href("/api/admin/extension/settings/amqp"), d.Type("application/vnd.vmware.admin.amqpSettings"));
  d.w.EndList();
  d.w.Begin("vmext:GeneralSettings");
  d.w.Bool("vmext:AllowOverlappingExtNets", false);
  d.w.Text("vmext:InstallationId", "1");
  d.w.End();
  d.w.Begin("vmext:AmqpSettings");
  d.w.Text("vmext:AmqpHost", o.amqp_host);
  d.w.Int("vmext:AmqpPort", o.amqp_port);
  d.w.Text("vmext:AmqpUsername", "guest");
  d.w.Text("vmext:AmqpExchange", o.amqp_exchange);
  d.w.Text("vmext:AmqpVHost", o.amqp_vhost);
  d.w.Bool("vmext:AmqpUseSSL", o.amqp_use_ssl);
  d.w.Text("vmext:AmqpPrefix", "vcd");
  d.w.End();
  return d.Done(kSettings, "GET /api/admin/extension/settings");
}

// Alternate links of one entity, by kind.
Reply EntityDoc(const Shared& s, const Call& call, std::string_view urn) {
  // Resolves a URN to the documents that describe the entity: take the UUID from the end, look it
  // up in the index, check the owner, then collect links by kind. The kind comes from the index
  // and not from the text of the URN.
  const Inventory& inv = s.inventory;
  const auto id = TrailingUuid(urn);
  const Ref* ref = id ? inv.Find(*id) : nullptr;
  const auto owner = ref ? inv.OwnerOrg(*ref) : std::nullopt;
  // Unknown identifiers, entities of a deleted organisation and rights all get the same 403, so a
  // client cannot tell them apart. The null test must stay first because the later conditions read
  // ref. An entity without an owning organisation passes the owner test.
  if (ref == nullptr || (owner && inv.orgs[*owner].deleted) || ref->kind == Kind::kRight) {
    return LegacyError(call, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN",
                       fmt::format("[ {} ] No access to entity \"{}\".", id ? id->String() : "", urn));
  }
  Doc d(s, call);
  std::string name;
  std::string entity_type;
  d.w.Root("Entity");
  // The links are collected first and written after the switch, because the name attribute, which
  // also depends on the kind, must come before them.
  std::vector<std::pair<std::string, std::string>> alternates;  // href, full type
  switch (ref->kind) {
    case Kind::kOrg: {
      const Org& org = inv.orgs[ref->index];
      name = org.name;
      entity_type = "org";
      // An organisation is the one kind with two alternates, the admin view and the tenant view.
      // Clients have to choose by type and not take the first link blindly.
      alternates = {{d.Href(OrgPath(org)), d.Type(kOrg)}, {d.Href("/api/org/" + org.id.String()), d.Type(kTenantOrg)}};
      break;
    }
    case Kind::kVdc: {
      const Vdc& vdc = inv.vdcs[ref->index];
      name = vdc.name;
      entity_type = "vdc";
      alternates = {{d.Href(VdcPath(vdc)), d.Type(kVdc)}};
      break;
    }
    case Kind::kVApp: {
      const VApp& vapp = inv.vapps[ref->index];
      name = vapp.name;
      entity_type = "vapp";
      alternates = {{d.Href(VAppPath(vapp)), d.Type(kVApp)}};
      break;
    }
    // The index entry of a VM holds the index of its vApp, so ref->index must not be used to reach
    // the VM. The link is built from the identifier, and the name is a fixed word.
    case Kind::kVm:
      name = "vm";
      entity_type = "vm";
      alternates = {{d.Href("/api/vApp/vm-" + id->String()), d.Type(kVm)}};
      break;
    case Kind::kUser:
      name = inv.users[ref->index].name;
      entity_type = "user";
      alternates = {{d.Href(UserPath(inv.users[ref->index])), d.Type(kUser)}};
      break;
    case Kind::kRole:
      name = inv.roles[ref->index].name;
      entity_type = "role";
      alternates = {{d.Href(RolePath(inv.roles[ref->index])), d.Type(kRole)}};
      break;
    // Kinds without a document of their own here still resolve, but with an empty name and an
    // empty link list.
    default:
      entity_type = "entity";
      break;
  }
  d.w.Attr("name", name);
  // Repeats the identifier as the client wrote it, as does the href, without normalising it to the
  // URN form of the kind.
  d.w.Attr("id", urn);
  d.w.Attr("href", d.Href("/api/entity/" + std::string(urn)));
  d.w.Attr("type", d.Type(kEntity));
  d.w.BeginList("link");
  for (const auto& [href, type] : alternates) d.Link("alternate", href, type);
  d.w.EndList();
  d.w.Text("Description", entity_type);
  return d.Done(kEntity, "GET /api/entity/{id}");
}

// ---- extension services and rights ----

Reply ServicesDoc(const Shared& s, const Call& call) {
  // Lists no services itself. Clients find existing ones through the query link and register new
  // ones through the add link.
  Doc d(s, call);
  d.w.Root("vmext:ExtensionServices");
  d.w.Attr("href", d.Href("/api/admin/extension/service"));
  d.w.Attr("type", d.Type(kServices));
  d.w.BeginList("link");
  d.Link("up", d.Href("/api/admin/extension"), d.Type(kExtension));
  d.Link("down:services", d.Href("/api/admin/extension/service/query"), d.Type(kQueryRecords));
  d.Link("add", d.Href("/api/admin/extension/service"), d.Type(kService));
  d.w.EndList();
  return d.Done(kServices, "GET /api/admin/extension/service");
}

// Writes the children of a service after the caller has written the root attributes. The names of
// the routing, exchange and filter elements are those ParseService reads, so a client can send an
// edited copy of this document back with PUT.
void ServiceBody(Doc& d, const Service& svc) {
  d.w.BeginList("link");
  // The edit link keeps its XML type in both forms.
  d.Link("edit", d.Href(ServicePath(svc)), std::string(kService) + "+xml");
  d.Link("remove", d.Href(ServicePath(svc)), "");
  d.Link("rights", d.Href(ServicePath(svc) + "/rights"), d.Type(kRights));
  d.Link("down", d.Href(ServicePath(svc) + "/apifilters"), d.Type("application/vnd.vmware.admin.apiFilters"));
  d.w.EndList();
  d.w.Text("vmext:Namespace", svc.namespace_);
  d.w.Bool("vmext:Enabled", svc.enabled);
  d.w.Bool("vmext:AuthorizationEnabled", false);
  d.w.Text("vmext:RoutingKey", svc.routing_key);
  d.w.Text("vmext:Exchange", svc.exchange);
  d.w.Begin("vmext:ApiFilters");
  d.w.BeginList("apiFilter");
  for (const auto& pattern : svc.url_patterns) {
    d.w.Begin("vmext:ApiFilter");
    d.w.Text("vmext:UrlPattern", pattern);
    d.w.End();
  }
  d.w.EndList();
  d.w.End();
}

// Shared by GET, POST and PUT, which differ in status and route label. The service is passed by
// reference and must stay valid during the call, so callers hold the lock or pass a local copy.
Reply ServiceDoc(const Shared& s, const Call& call, const Service& svc, int status, std::string route) {
  Doc d(s, call);
  d.RootOf("vmext:Service", kService, svc.name, Urn(Kind::kService, svc.id), d.Href(ServicePath(svc)));
  ServiceBody(d, svc);
  Reply reply = d.Done(kService, std::move(route));
  reply.status = status;
  return reply;
}

// Used for reading a right and for answering its creation, hence the status parameter. The name is
// the stored one, which for a right added through a service includes the namespace prefix.
Reply RightDoc(const Shared& s, const Call& call, const Right& right, int status, std::string route) {
  Doc d(s, call);
  d.RootOf("Right", kRight, right.name, Urn(Kind::kRight, right.id), d.Href(RightPath(right)));
  d.w.BeginList("link");
  d.Link("edit", d.Href(RightPath(right)), d.Type(kRight));
  d.w.EndList();
  d.w.Text("Description", right.description);
  d.w.Text("Category", right.category);
  d.w.Text("BundleKey", right.bundle_key);
  d.w.Text("RightType", "MODIFY");
  d.w.Text("ServiceNamespace", right.service_namespace);
  Reply reply = d.Done(kRight, std::move(route));
  reply.status = status;
  return reply;
}

Reply ServiceRightsDoc(const Shared& s, const Call& call, const Service& svc) {
  Doc d(s, call);
  d.w.Root("RightRefs");
  d.w.Attr("href", d.Href(ServicePath(svc) + "/rights"));
  d.w.Attr("type", d.Type(kRights));
  d.w.BeginList("link");
  d.Link("up", d.Href(ServicePath(svc)), d.Type(kService));
  d.Link("add", d.Href(ServicePath(svc) + "/rights"), d.Type(kRight));
  d.w.EndList();
  d.w.BeginList("right");
  // Rights are tied to a service by namespace and not by its identifier. If a PUT changes the
  // namespace, this list changes with it, and rights left by an earlier service of that namespace
  // appear too.
  for (auto r : s.inventory.RightsOf(svc.namespace_)) {
    const Right& right = s.inventory.rights[r];
    d.Reference("Right", d.Href(RightPath(right)), Urn(Kind::kRight, right.id), d.Type(kRight), right.name);
  }
  d.w.EndList();
  return d.Done(kRights, "GET /api/admin/extension/service/{id}/rights");
}

// Answers the query with the live legacy services that meet all conditions of the filter. An empty
// filter gives no conditions, so all of them match. The caller holds the lock, which keeps the
// collected pointers valid until the records are written.
Reply ServiceQuery(const Shared& s, const Call& call) {
  const VcdRequest& req = call.request;
  auto conditions = ParseFilter(req.Param("filter"), req.Param("filterEncoded") == "true");
  if (!conditions) return LegacyError(call, 400, "BAD_REQUEST", conditions.error().Text());
  std::vector<const Service*> found;
  for (const auto& svc : s.inventory.services) {
    // Services behind cloud API extensions live in the same vector but are no part of the legacy
    // view.
    if (svc.deleted || svc.cloud) continue;
    bool match = true;
    for (const auto& [key, value] : *conditions) {
      if (key == "name") {
        // Conditions are combined with "and". The loop goes on after a mismatch, so an unknown
        // property later in the filter is still reported as an error and not hidden by the earlier
        // failure.
        match = match && svc.name == value;
      } else if (key == "namespace") {
        match = match && svc.namespace_ == value;
      } else {
        return LegacyError(call, 400, "BAD_REQUEST", fmt::format("unknown filter property \"{}\"", key));
      }
    }
    if (match) found.push_back(&svc);
  }
  Doc d(s, call);
  d.w.Root("QueryResultRecords");
  d.w.Attr("name", "adminService");
  d.w.AttrInt("page", 1);
  d.w.AttrInt("pageSize", 25);
  d.w.AttrInt("total", static_cast<std::int64_t>(found.size()));
  d.w.Attr("href", d.Href("/api/admin/extension/service/query"));
  d.w.Attr("type", d.Type(kQueryRecords));
  d.w.BeginList("link");
  d.Link("alternate", d.Href("/api/admin/extension/service/query?format=references"),
         d.Type("application/vnd.vmware.vcloud.query.references"));
  d.w.EndList();
  d.w.BeginList("record");
  for (const Service* svc : found) {
    d.w.Begin("AdminServiceRecord");
    d.w.Attr("name", svc->name);
    d.w.Attr("namespace", svc->namespace_);
    d.w.AttrBool("enabled", svc->enabled);
    d.w.Attr("vendor", "");
    d.w.Attr("href", d.Href(ServicePath(*svc)));
    d.w.End();
  }
  d.w.EndList();
  return d.Done(kQueryRecords, "GET /api/admin/extension/service/query");
}

// ---- request bodies ----

// Body format from its Content-Type, which must be `media` with either suffix.
core::Result<Format> BodyFormat(const VcdRequest& req, std::string_view media) {
  // BareMediaType drops parameters such as a charset and lowers the case. The media argument is
  // compared as it stands, so it must be written in lower case; a constant like kVApp, with its
  // capital A, could not match.
  const std::string type = BareMediaType(req.Header("Content-Type"));
  if (type == std::string(media) + "+xml") return Format::kXml;
  if (type == std::string(media) + "+json") return Format::kJson;
  return core::Fail(fmt::format("unsupported content type \"{}\", expected {}+xml or {}+json", type, media, media));
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: tolower has undefined behaviour for negative values,
  // which bytes above 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Local name of an XML node: "vmext:Namespace" -> "Namespace".
std::string_view Local(const char* name) {
  // The result is a view into the argument, so the XML document must stay alive while it is used.
  // A name without a colon is returned whole, which lets prefixed and unprefixed elements match
  // alike.
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node Child(pugi::xml_node node, std::string_view local) {
  for (auto c : node.children()) {
    // Skips text and comment nodes and returns the first element that fits. When none does, the
    // result is a null node, on which pugixml permits further calls: its text is empty and it has
    // no children, so callers chain without testing.
    if (c.type() == pugi::node_element && Local(c.name()) == local) return c;
  }
  return {};
}

// A missing element and an empty one both give an empty string, so callers cannot tell the two
// apart.
std::string ChildText(pugi::xml_node node, std::string_view local) { return Child(node, local).text().as_string(); }

std::string Attr(pugi::xml_node node, std::string_view local) {
  for (auto a : node.attributes()) {
    if (Local(a.name()) == local) return a.value();
  }
  return {};
}

// Key lookup without regard to case, as Cloud Director reads JSON.
const json* Member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // Compares lowered copies of both keys, so "RoutingKey" and "routingKey" are the same. If an
  // object has two keys that differ only in case, the first in the object's sorted order wins;
  // "Name" sorts before "name".
  const std::string wanted = Lower(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (Lower(it.key()) == wanted) return &it.value();
  }
  return nullptr;
}

std::string MemberText(const json& object, std::string_view key) {
  const json* v = Member(object, key);
  // A value of another type, such as a number or null, counts as missing and gives an empty
  // string, not an exception.
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A request body in either form, its format chosen by the Content-Type, which
// must be `media` with either suffix. Fields are read by local XML names or JSON keys.
class Body {
 public:
  // Checks in order the content type, the syntax and, for XML, the root element's local name. JSON
  // has no root name, so there it is only required to be an object. A failure of any step becomes
  // an error result that the routes answer with 400.
  static core::Result<Body> Parse(const VcdRequest& req, std::string_view media, std::string_view root) {
    auto format = BodyFormat(req, media);
    if (!format) return core::Fail(format.error());
    Body body;
    body.format_ = *format;
    if (body.format_ == Format::kXml) {
      body.xml_ = std::make_shared<pugi::xml_document>();
      if (!body.xml_->load_string(req.body.c_str())) return core::Fail("request body is not XML");
      if (Local(body.Root().name()) != root) return core::Fail(fmt::format("unexpected root element {}", body.Root().name()));
    } else {
      // With exceptions turned off, malformed input yields a discarded value, which is not an
      // object, so the test below catches both bad syntax and a wrong top-level type.
      body.json_ = json::parse(req.body, nullptr, false);
      if (!body.json_.is_object()) return core::Fail("request body is not a JSON object");
    }
    return body;
  }

  bool Xml() const { return format_ == Format::kXml; }
  // Valid only for an XML body; for JSON the document pointer is null. Callers test Xml() first,
  // as the two accessors below do.
  pugi::xml_node Root() const { return xml_->document_element(); }
  const json& Json() const { return json_; }
  // An attribute of the XML root, or a key of the JSON object.
  std::string Attribute(std::string_view xml, std::string_view key) const {
    return Xml() ? Attr(Root(), xml) : MemberText(json_, key);
  }
  // A child element's text of the XML root, or a key of the JSON object.
  std::string Element(std::string_view xml, std::string_view key) const {
    return Xml() ? ChildText(Root(), xml) : MemberText(json_, key);
  }

 private:
  Format format_ = Format::kXml;
  // pugi::xml_document cannot be copied, so it is held by shared pointer. Copies of a Body share
  // one document, and the nodes handed out by Root stay valid as long as one of them lives.
  std::shared_ptr<pugi::xml_document> xml_;
  json json_;
};

// Turns either form into one record, so the routes need not know the format. Text fields that are
// missing come out empty; only the name and the namespace are required, and that is checked at the
// end for both forms.
core::Result<VcdExtensionService> ParseService(const VcdRequest& req) {
  auto body = Body::Parse(req, kService, "Service");
  if (!body) return core::Fail(body.error());
  VcdExtensionService in;
  in.id = body->Attribute("id", "id");
  in.name = body->Attribute("name", "name");
  in.namespace_ = body->Element("Namespace", "namespace");
  in.routing_key = body->Element("RoutingKey", "routingKey");
  in.exchange = body->Element("Exchange", "exchange");
  if (body->Xml()) {
    // A missing Enabled element reads as false, and the JSON branch does the same for a missing or
    // non-boolean value. A client that wants the service enabled has to say so.
    in.enabled = Child(body->Root(), "Enabled").text().as_bool();
    for (auto f : Child(body->Root(), "ApiFilters").children()) {
      if (Local(f.name()) == "ApiFilter") in.url_patterns.push_back(ChildText(f, "UrlPattern"));
    }
  } else {
    const json* enabled = Member(body->Json(), "enabled");
    in.enabled = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
    // In JSON the patterns sit two levels deep, under apiFilters and then apiFilter. If either
    // level is missing or is not of the expected type, the service simply gets no patterns; the
    // order of those given is kept.
    if (const json* filters = Member(body->Json(), "apiFilters")) {
      if (const json* list = Member(*filters, "apiFilter"); list != nullptr && list->is_array()) {
        for (const auto& f : *list) in.url_patterns.push_back(MemberText(f, "urlPattern"));
      }
    }
  }
  if (in.name.empty() || in.namespace_.empty()) return core::Fail("a service needs a name and a namespace");
  return in;
}

// Returns the name without a namespace prefix and leaves the id unset; ServiceRoutes fills in both
// before storing the right. Only the name is mandatory.
core::Result<Right> ParseRight(const VcdRequest& req) {
  auto body = Body::Parse(req, kRight, "Right");
  if (!body) return core::Fail(body.error());
  Right in;
  in.name = body->Attribute("name", "name");
  in.description = body->Element("Description", "description");
  in.category = body->Element("Category", "category");
  in.bundle_key = body->Element("BundleKey", "bundleKey");
  in.service_namespace = body->Element("ServiceNamespace", "serviceNamespace");
  if (in.name.empty()) return core::Fail("a right needs a name");
  return in;
}

// Collects the href of each reference without judging it; OrgRightsRoutes resolves them under the
// lock. An entry without an href becomes an empty string, which then fails to resolve. An empty
// list is refused, so a POST always names something to add.
core::Result<std::vector<std::string>> ParseOrgRightHrefs(const VcdRequest& req) {
  auto body = Body::Parse(req, kOrgRights, "OrgRights");
  if (!body) return core::Fail(body.error());
  std::vector<std::string> hrefs;
  if (body->Xml()) {
    for (auto r : body->Root().children()) {
      if (Local(r.name()) == "RightReference") hrefs.push_back(Attr(r, "href"));
    }
  } else {
    const json* list = Member(body->Json(), "rightReference");
    if (list == nullptr || !list->is_array()) return core::Fail("rightReference missing");
    for (const auto& r : *list) hrefs.push_back(MemberText(r, "href"));
  }
  if (hrefs.empty()) return core::Fail("no right reference given");
  return hrefs;
}

// Finds a service by the UUID at the end of a path segment and returns null if it is unknown, of
// another kind or deleted. The pointer leads into inv.services, so the caller must hold the lock
// while using it and must not append to the vector in between.
Service* LiveService(Inventory& inv, std::string_view segment) {
  const auto id = TrailingUuid(segment);
  const Ref* ref = id ? inv.Find(*id) : nullptr;
  if (ref == nullptr || ref->kind != Kind::kService || inv.services[ref->index].deleted) return nullptr;
  return &inv.services[ref->index];
}

// Dispatches on the number of segments and the method. Each branch takes its own lock, shared for
// reading and exclusive for changes, and bodies are parsed before locking so that malformed ones
// never hold it. A combination that no branch handles drops through to the 405 at the end.
Reply ServiceRoutes(Shared& s, const Call& call, const std::vector<std::string>& seg) {
  // seg: api admin extension service [id|query] [rights]
  const std::string& method = call.request.method;
  if (seg.size() == 4) {
    if (method == "GET") {
      std::shared_lock lock(s.mutex);
      return ServicesDoc(s, call);
    }
    if (method == "POST") {
      auto in = ParseService(call.request);
      if (!in) return LegacyError(call, 400, "BAD_REQUEST", in.error().Text());
      std::unique_lock lock(s.mutex);
      Inventory& inv = s.inventory;
      for (const auto& svc : inv.services) {
        // The pair of name and namespace must be unique among live legacy services. Either alone
        // may repeat, and deleting a service frees its pair. The check runs under the same
        // exclusive lock as the insertion, so two equal requests cannot both pass.
        if (!svc.deleted && !svc.cloud && svc.name == in->name && svc.namespace_ == in->namespace_) {
          return LegacyError(call, 400, "DUPLICATE_NAME",
                             fmt::format("An extension service with name {} and namespace {} already exists", in->name,
                                         in->namespace_));
        }
      }
      Service svc;
      // An id sent in the body is ignored on creation; the service always gets a fresh one.
      svc.id = inv.NewId(Kind::kService);
      svc.name = in->name;
      svc.namespace_ = in->namespace_;
      svc.enabled = in->enabled;
      svc.routing_key = in->routing_key;
      svc.exchange = in->exchange;
      svc.url_patterns = in->url_patterns;
      // Must run before the push_back, as the current size is the index the new service is about
      // to take: with two services stored, the new one is recorded as 2.
      inv.index[svc.id] = {Kind::kService, static_cast<std::uint32_t>(inv.services.size())};
      inv.services.push_back(svc);
      return ServiceDoc(s, call, svc, 201, "POST /api/admin/extension/service");
    }
  }
  // Has to come before the general five-segment case, which would otherwise take the word "query"
  // for a service identifier.
  if (seg.size() == 5 && seg[4] == "query" && method == "GET") {
    std::shared_lock lock(s.mutex);
    return ServiceQuery(s, call);
  }
  if (seg.size() == 5) {
    if (method == "GET") {
      std::shared_lock lock(s.mutex);
      Service* svc = LiveService(s.inventory, seg[4]);
      if (svc == nullptr) return LegacyError(call, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to the service");
      return ServiceDoc(s, call, *svc, 200, "GET /api/admin/extension/service/{id}");
    }
    if (method == "PUT") {
      auto in = ParseService(call.request);
      if (!in) return LegacyError(call, 400, "BAD_REQUEST", in.error().Text());
      std::unique_lock lock(s.mutex);
      Service* svc = LiveService(s.inventory, seg[4]);
      if (svc == nullptr) return LegacyError(call, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to the service");
      // The id in the body is optional, but if given it must be the full URN of the service in the
      // path; a bare UUID is refused.
      if (!in->id.empty() && in->id != Urn(Kind::kService, svc->id)) {
        return LegacyError(call, 400, "BAD_REQUEST", "the body's id names another service");
      }
      // The update replaces the fields as a whole. Whatever the body omits is cleared, and a
      // missing enabled flag disables the service, so clients should send back the complete
      // document they read.
      svc->name = in->name;
      svc->namespace_ = in->namespace_;
      svc->enabled = in->enabled;
      svc->routing_key = in->routing_key;
      svc->exchange = in->exchange;
      svc->url_patterns = in->url_patterns;
      return ServiceDoc(s, call, *svc, 200, "PUT /api/admin/extension/service/{id}");
    }
    if (method == "DELETE") {
      std::unique_lock lock(s.mutex);
      Service* svc = LiveService(s.inventory, seg[4]);
      if (svc == nullptr) return LegacyError(call, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to the service");
      // Deletion takes two steps: a PUT that disables the service, then the DELETE.
      if (svc->enabled) {
        return LegacyError(call, 400, "BAD_REQUEST", "An enabled extension service cannot be deleted; disable it first");
      }
      // The entry is only marked. Erasing it would shift the services behind it and break the
      // positions stored in the index. Its rights are left in place.
      svc->deleted = true;
      Reply reply;
      reply.status = 204;
      reply.route = "DELETE /api/admin/extension/service/{id}";
      return reply;
    }
  }
  if (seg.size() == 6 && seg[5] == "rights") {
    if (method == "GET") {
      std::shared_lock lock(s.mutex);
      Service* svc = LiveService(s.inventory, seg[4]);
      if (svc == nullptr) return LegacyError(call, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to the service");
      return ServiceRightsDoc(s, call, *svc);
    }
    if (method == "POST") {
      auto in = ParseRight(call.request);
      if (!in) return LegacyError(call, 400, "BAD_REQUEST", in.error().Text());
      std::unique_lock lock(s.mutex);
      Inventory& inv = s.inventory;
      Service* svc = LiveService(inv, seg[4]);
      if (svc == nullptr) return LegacyError(call, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to the service");
      // Doubled braces are literal in a fmt format string, so namespace "acme" and name "view"
      // give "{acme}:view". This is the form by which rights are assigned to a namespace.
      const std::string full = fmt::format("{{{}}}:{}", svc->namespace_, in->name);
      // Uniqueness is tested on the full name, so two namespaces may each have a right called
      // "view".
      if (inv.RightByName(full)) {
        return LegacyError(call, 400, "DUPLICATE_NAME", fmt::format("A right named {} already exists", full));
      }
      in->id = inv.NewId(Kind::kRight);
      in->name = full;
      // The right is moved into the inventory, so from here on it must be read through the
      // returned index and no longer through in.
      const auto r = inv.AddRight(std::move(*in));
      return RightDoc(s, call, inv.rights[r], 201, "POST /api/admin/extension/service/{id}/rights");
    }
  }
  return LegacyError(call, 405, "METHOD_NOT_ALLOWED", fmt::format("{} is not supported here", method));
}

// Adding rights is all or nothing: the references are first resolved and checked, and the
// organisation is changed only after the last one has passed. An error on the third of three
// references leaves the first two unassigned as well.
Reply OrgRightsRoutes(Shared& s, const Call& call, std::string_view org_segment) {
  if (call.request.method == "GET") {
    std::shared_lock lock(s.mutex);
    auto o = s.inventory.FindOrg(org_segment);
    if (!o) return LegacyError(call, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", o.error().Text());
    return OrgRightsDoc(s, call, *o, "GET /api/admin/org/{id}/rights");
  }
  if (call.request.method != "POST") return LegacyError(call, 405, "METHOD_NOT_ALLOWED", "use GET or POST");
  auto hrefs = ParseOrgRightHrefs(call.request);
  if (!hrefs) return LegacyError(call, 400, "BAD_REQUEST", hrefs.error().Text());
  std::unique_lock lock(s.mutex);
  Inventory& inv = s.inventory;
  auto o = inv.FindOrg(org_segment);
  if (!o) return LegacyError(call, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", o.error().Text());
  std::vector<std::uint32_t> adding;
  for (const auto& href : *hrefs) {
    // Only the UUID at the end of the href counts; host and path are not compared. The kind check
    // then refuses identifiers that exist but belong to something other than a right.
    const auto id = TrailingUuid(href);
    const Ref* ref = id ? inv.Find(*id) : nullptr;
    if (ref == nullptr || ref->kind != Kind::kRight) {
      return LegacyError(call, 400, "BAD_REQUEST", fmt::format("no right at {}", href));
    }
    auto& have = inv.orgs[*o].rights;
    if (std::find(have.begin(), have.end(), ref->index) != have.end()) {
      // What Cloud Director's database reports for a right the organisation already has.
      Reply reply;
      reply.status = 500;
      reply.content_type = ContentType(call, "application/vnd.vmware.vcloud.error");
      reply.body = FakeVcd::DuplicateKeyErrorDocument();
      reply.route = "POST /api/admin/org/{id}/rights";
      return reply;
    }
    adding.push_back(ref->index);
  }
  // Appending waits until here so that the early returns above leave the organisation untouched.
  for (auto r : adding) inv.orgs[*o].rights.push_back(r);
  return OrgRightsDoc(s, call, *o, "POST /api/admin/org/{id}/rights");
}

}  // namespace

// Entry point of the legacy API. The two route groups that can change state are tried first,
// because they handle methods and locking themselves. Everything after them is read-only and runs
// under one shared lock.
Reply HandleLegacy(Shared& s, const Call& call) {
  const auto& seg = call.segments;  // seg[0] == "api"
  const std::string& method = call.request.method;
  auto forbidden = [&](const std::string& why) { return LegacyError(call, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", why); };
  const bool admin = seg.size() >= 2 && seg[1] == "admin";
  // Comes before the GET check below, which would reject the POST, PUT and DELETE requests these
  // routes accept.
  if (seg.size() >= 4 && admin && seg[2] == "extension" && seg[3] == "service") return ServiceRoutes(s, call, seg);
  if (seg.size() == 5 && admin && seg[2] == "org" && seg[4] == "rights") return OrgRightsRoutes(s, call, seg[3]);
  if (method != "GET") return LegacyError(call, 405, "METHOD_NOT_ALLOWED", fmt::format("{} is not supported here", method));

  // Taken only after the delegated routes have returned. They lock the same mutex themselves, and
  // a thread that locks a std::shared_mutex it already holds has undefined behaviour. The replies
  // own their text, so they may be returned once the lock is released.
  std::shared_lock lock(s.mutex);
  const Inventory& inv = s.inventory;
  if (seg.size() == 2 && seg[1] == "session") return Session(s, call);
  if (seg.size() == 2 && admin) return VCloud(s, call);
  if (seg.size() >= 3 && seg[1] == "entity") {
    // The identifier is everything after "/api/entity/".
    const std::string& path = call.request.path;
    // "/entity/" is 8 characters long. In "/api/entity/urn:vcloud:org:..." it is found at 4, so
    // the identifier starts at 12. Working on the path and not on the segments keeps an identifier
    // whole even if it contains a slash.
    return EntityDoc(s, call, std::string_view(path).substr(path.find("/entity/") + 8));
  }
  // Paths of this length that match none of the inner cases, such as
  // /api/admin/extension/settings, fall out of the block and are tried against the ones below.
  if (seg.size() == 4 && admin) {
    if (seg[2] == "org") {
      auto o = inv.FindOrg(seg[3]);
      return o ? AdminOrg(s, call, *o) : forbidden(o.error().Text());
    }
    if (seg[2] == "vdc") {
      auto v = inv.FindVdc(seg[3]);
      return v ? AdminVdc(s, call, *v) : forbidden(v.error().Text());
    }
    if (seg[2] == "user" || seg[2] == "role") {
      const auto id = TrailingUuid(seg[3]);
      const Ref* ref = id ? inv.Find(*id) : nullptr;
      const Kind want = seg[2] == "user" ? Kind::kUser : Kind::kRole;
      // The order matters: the owner is dereferenced only once the entity is known to be a user or
      // a role, kinds that belong to an organisation. Users and roles of a deleted organisation
      // are treated as unknown.
      if (ref == nullptr || ref->kind != want || !inv.OrgLive(*inv.OwnerOrg(*ref))) return forbidden("unknown " + seg[2]);
      return want == Kind::kUser ? UserDoc(s, call, ref->index) : RoleDoc(s, call, ref->index);
    }
    if (seg[2] == "right") {
      const auto id = TrailingUuid(seg[3]);
      const Ref* ref = id ? inv.Find(*id) : nullptr;
      if (ref == nullptr || ref->kind != Kind::kRight) return forbidden("unknown right");
      return RightDoc(s, call, inv.rights[ref->index], 200, "GET /api/admin/right/{id}");
    }
  }
  if (admin && seg.size() >= 3 && seg[2] == "extension") {
    if (seg.size() == 3) return ExtensionDoc(s, call);
    if (seg.size() == 4 && seg[3] == "vimServerReferences") return VimRefsDoc(s, call);
    if (seg.size() == 4 && seg[3] == "settings") return SettingsDoc(s, call);
    if (seg.size() == 5 && seg[3] == "vimServer") {
      const auto id = TrailingUuid(seg[4]);
      const Ref* ref = id ? inv.Find(*id) : nullptr;
      if (ref == nullptr || ref->kind != Kind::kVimServer) return forbidden("unknown vim server");
      return VimServerDoc(s, call, ref->index);
    }
  }
  if (seg.size() == 3 && seg[1] == "vApp") {
    // The prefix selects the lookup, so a VM's identifier behind "vapp-" is searched among the
    // vApps. Other prefixes continue to the 404 at the end.
    if (seg[2].starts_with("vapp-")) {
      auto a = inv.FindVApp(seg[2]);
      return a ? VAppDoc(s, call, *a) : forbidden(a.error().Text());
    }
    if (seg[2].starts_with("vm-")) {
      auto m = inv.FindVm(seg[2]);
      return m ? VmDoc(s, call, m->first, m->second) : forbidden(m.error().Text());
    }
  }
  if (seg.size() == 3 && seg[1] == "vAppTemplate") {
    const auto id = TrailingUuid(seg[2]);
    const Ref* ref = id ? inv.Find(*id) : nullptr;
    // For a template the index entry holds the position of its VDC, through which the owning
    // organisation is checked. The kind test before it keeps indices with another meaning from
    // being used on vdcs.
    if (ref == nullptr || ref->kind != Kind::kTemplate || !inv.OrgLive(inv.vdcs[ref->index].org)) {
      return forbidden("unknown vApp template");
    }
    return TemplateDoc(s, call, *id);
  }
  Reply reply = LegacyError(call, 404, "RESOURCE_NOT_FOUND", fmt::format("No resource at {}", call.request.path));
  return reply;
}

// Splits a filter such as "name==a;namespace==b" into the pairs (name, a) and (namespace, b), in
// order and with repeated keys kept. An empty filter gives an empty list and a trailing semicolon
// is accepted, but an empty clause between two semicolons is an error.
core::Result<std::vector<std::pair<std::string, std::string>>> ParseFilter(std::string_view filter, bool encoded) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!filter.empty()) {
    const auto semi = filter.find(';');
    const std::string_view clause = filter.substr(0, semi);
    // The first "==" divides the clause, so a value may itself contain "==".
    const auto eq = clause.find("==");
    if (eq == std::string_view::npos) return core::Fail(fmt::format("bad filter condition \"{}\"", clause));
    std::string value(clause.substr(eq + 2));
    // Decoding happens after the split, so an escaped semicolon (%3B) in a value does not end the
    // clause. Only the value is decoded; the key is taken as written.
    if (encoded) {
      auto decoded = core::QueryUnescape(value, false);
      if (!decoded) return core::Fail(decoded.error());
      value = *decoded;
    }
    out.emplace_back(std::string(clause.substr(0, eq)), std::move(value));
    if (semi == std::string_view::npos) break;
    filter.remove_prefix(semi + 1);
  }
  return out;
}

// Builds an error in the format the client asked for. The status is used both for the HTTP reply
// and for majorErrorCode, so the two cannot disagree.
Reply LegacyError(const Call& call, int status, std::string_view minor_code, std::string_view message) {
  Reply reply;
  reply.status = status;
  reply.content_type = ContentType(call, "application/vnd.vmware.vcloud.error");
  if (call.format == Format::kXml) {
    reply.body = ErrorXml(status, minor_code, message);
  } else {
    // Each inner brace is a pair that begins with a string, which nlohmann::json turns into an
    // object and not an array of arrays. The stack trace is null here and an empty attribute in
    // the XML form.
    reply.body = json{{"minorErrorCode", minor_code},
                      {"message", message},
                      {"majorErrorCode", status},
                      {"stackTrace", nullptr}}
                     .dump();
  }
  reply.route = fmt::format("{} error {}", call.request.method, status);
  return reply;
}

// Assembles the document by hand. Code and message go through the escaper because they stand
// inside quoted attributes, and the message may repeat text from the request, such as a path with
// a quote or an ampersand.
std::string ErrorXml(int status, std::string_view minor_code, std::string_view message) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error xmlns=\"http://www.vmware.com/vcloud/v1.5\" "
      "minorErrorCode=\"";
  AppendXmlEscaped(out, minor_code);
  out += "\" message=\"";
  AppendXmlEscaped(out, message);
  out += fmt::format("\" majorErrorCode=\"{}\" stackTrace=\"\"></Error>\n", status);
  return out;
}

// Joins the media type, the suffix of the call's format and the API version of the call, so the
// reply names the version it was asked for.
std::string ContentType(const Call& call, std::string_view media) {
  return fmt::format("{}{};version={}", media, Suffix(call.format), call.version);
}

// Cuts the value at the first semicolon, trims spaces and lowers the case: "Application/XML ;
// charset=utf-8" becomes "application/xml". Without a semicolon, find returns npos and substr
// takes the whole value; an empty header stays empty.
std::string BareMediaType(std::string_view value) {
  const auto semi = value.find(';');
  std::string_view bare = value.substr(0, semi);
  while (!bare.empty() && bare.back() == ' ') bare.remove_suffix(1);
  while (!bare.empty() && bare.front() == ' ') bare.remove_prefix(1);
  return Lower(bare);
}

}  // namespace quillmark::fakes::vcd
