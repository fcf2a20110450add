// The inventory side of FakeVcd: identifiers for tests, mutations between
// walks, and snapshots of what the agent registered.

#include <utility>  // first: Boost.Asio needs it under C++23

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "fakes/vcd/fake_vcd_impl.h"

namespace quillmark::fakes {

using vcd::Inventory;
using vcd::Kind;
using vcd::Urn;

namespace {

// Runs a callback on the inventory under a shared lock, so several readers can proceed while
// writers wait. The plain auto return type strips references, so callers get a value that stays
// valid once the lock is released. The query methods below pass their work here and the inventory
// mutations go through Write, which gives each call one consistent view. Callbacks use the
// Inventory directly instead of calling other FakeVcd accessors, because those would lock the same
// mutex a second time.
template <class F>
auto Read(const vcd::Shared& shared, F&& f) {
  std::shared_lock lock(shared.mutex);
  return f(shared.inventory);
}

// Exclusive counterpart of Read. A callback checks its identifiers before it changes anything, so
// a call that returns an error leaves the inventory as it was.
template <class F>
auto Write(vcd::Shared& shared, F&& f) {
  std::unique_lock lock(shared.mutex);
  return f(shared.inventory);
}

// Resolves indexes into inv.rights to names, keeping their order and any duplicates. The indexes
// are not range-checked, so they must come from the same inventory, read under the same lock.
std::vector<std::string> RightNames(const Inventory& inv, const std::vector<std::uint32_t>& rights) {
  std::vector<std::string> out;
  for (auto r : rights) out.push_back(inv.rights[r].name);
  return out;
}

// Looks up by the UUID at the end of the identifier, then compares the kind stored in the index. A
// user's URN given to RenameRole is therefore found but still rejected as "unknown role ...". The
// result is a position in the vector for that kind, such as inv.roles or inv.users.
core::Result<std::uint32_t> FindEntity(const Inventory& inv, const std::string& id, Kind kind, const char* what) {
  const auto uuid = vcd::TrailingUuid(id);
  const vcd::Ref* ref = uuid ? inv.Find(*uuid) : nullptr;
  if (ref == nullptr || ref->kind != kind) return core::Fail(fmt::format("unknown {} {}", what, id));
  return ref->index;
}

}  // namespace

std::vector<std::string> FakeVcd::OrgIds() const {
  return Read(impl_->shared, [](const Inventory& inv) {
    std::vector<std::string> out;
    for (const auto& org : inv.orgs) {
      // Deleted organisations keep their slot in inv.orgs, so they have to be filtered out here.
      if (!org.deleted) out.push_back(Urn(Kind::kOrg, org.id));
    }
    return out;
  });
}

std::vector<std::string> FakeVcd::TenantOrgIds() const {
  return Read(impl_->shared, [](const Inventory& inv) {
    std::vector<std::string> out;
    for (const auto& org : inv.orgs) {
      if (!org.deleted && !org.system) out.push_back(Urn(Kind::kOrg, org.id));
    }
    return out;
  });
}

// An unknown identifier gives an empty string, not an error.
std::string FakeVcd::OrgName(const std::string& org_id) const {
  return Read(impl_->shared, [&](const Inventory& inv) {
    auto o = inv.FindOrg(org_id);
    return o ? inv.orgs[*o].name : std::string();
  });
}

// Follows the organisation's own list of indexes instead of scanning inv.vdcs. An unknown
// organisation gives an empty list, the same as one without VDCs; the other child listings below
// behave alike.
std::vector<std::string> FakeVcd::VdcIds(const std::string& org_id) const {
  return Read(impl_->shared, [&](const Inventory& inv) {
    std::vector<std::string> out;
    if (auto o = inv.FindOrg(org_id)) {
      for (auto v : inv.orgs[*o].vdcs) out.push_back(Urn(Kind::kVdc, inv.vdcs[v].id));
    }
    return out;
  });
}

std::vector<std::string> FakeVcd::VAppIds(const std::string& vdc_id) const {
  return Read(impl_->shared, [&](const Inventory& inv) {
    std::vector<std::string> out;
    if (auto v = inv.FindVdc(vdc_id)) {
      for (auto a : inv.vdcs[*v].vapps) out.push_back(Urn(Kind::kVApp, inv.vapps[a].id));
    }
    return out;
  });
}

std::vector<std::string> FakeVcd::VmIds(const std::string& vapp_id) const {
  return Read(impl_->shared, [&](const Inventory& inv) {
    std::vector<std::string> out;
    if (auto a = inv.FindVApp(vapp_id)) {
      // VMs are stored by value inside their vApp, so there is no index to resolve here, unlike
      // VDCs, vApps, users and roles.
      for (const auto& vm : inv.vapps[*a].vms) out.push_back(Urn(Kind::kVm, vm.id));
    }
    return out;
  });
}

std::vector<std::string> FakeVcd::UserIds(const std::string& org_id) const {
  return Read(impl_->shared, [&](const Inventory& inv) {
    std::vector<std::string> out;
    if (auto o = inv.FindOrg(org_id)) {
      for (auto u : inv.orgs[*o].users) out.push_back(Urn(Kind::kUser, inv.users[u].id));
    }
    return out;
  });
}

std::vector<std::string> FakeVcd::RoleIds(const std::string& org_id) const {
  return Read(impl_->shared, [&](const Inventory& inv) {
    std::vector<std::string> out;
    if (auto o = inv.FindOrg(org_id)) {
      for (auto r : inv.orgs[*o].roles) out.push_back(Urn(Kind::kRole, inv.roles[r].id));
    }
    return out;
  });
}

std::vector<std::string> FakeVcd::VimServerIds() const {
  return Read(impl_->shared, [](const Inventory& inv) {
    std::vector<std::string> out;
    for (const auto& vim : inv.vim_servers) out.push_back(Urn(Kind::kVimServer, vim.id));
    return out;
  });
}

std::string FakeVcd::PluginId() const {
  return Read(impl_->shared, [](const Inventory& inv) { return Urn(Kind::kPlugin, inv.plugin); });
}

// False for an unknown organisation as well as for one without the plug-in.
bool FakeVcd::PluginPublished(const std::string& org_id) const {
  return Read(impl_->shared, [&](const Inventory& inv) {
    auto o = inv.FindOrg(org_id);
    return o && inv.orgs[*o].published;
  });
}

// Counts VMs with and without an extension section, whether or not the plug-in is published, so
// the number can exceed the VMs that Walked lists. Slots left behind by DeleteVApp are visited
// too, but add 0 because their VM lists were cleared.
std::size_t FakeVcd::VmCount() const {
  return Read(impl_->shared, [](const Inventory& inv) {
    std::size_t n = 0;
    for (const auto& vapp : inv.vapps) {
      if (inv.OrgLive(inv.vdcs[vapp.vdc].org)) n += vapp.vms.size();
    }
    return n;
  });
}

core::Result<std::string> FakeVcd::AddVm(const std::string& vapp_id, const VcdVmShape& shape) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Result<std::string> {
    auto a = inv.FindVApp(vapp_id);
    if (!a) return core::Fail(a.error());
    vcd::Vm vm;
    vm.id = inv.NewId(Kind::kVm);
    // An unnamed VM gets "vm-" plus the first eight characters of its new identifier, so the
    // identifier must be assigned first.
    vm.name = shape.name.empty() ? "vm-" + vm.id.String().substr(0, 8) : shape.name;
    vm.cpus = shape.cpus;
    vm.memory_mb = shape.memory_mb;
    vm.extension_data = shape.extension_data;
    vm.serial = static_cast<std::uint32_t>(inv.serial);
    // The index entry of a VM holds the position of its vApp, not its own position in the vApp's
    // list. Positions within the list can then shift without making the entry stale.
    inv.index[vm.id] = {Kind::kVm, *a};
    inv.vapps[*a].vms.push_back(vm);
    return Urn(Kind::kVm, vm.id);
  });
}

// An empty name keeps the current one, but the other fields are overwritten regardless. A shape
// with just a name set therefore resets the VM to 2 CPUs, 4096 MB and an extension section, the
// defaults of VcdVmShape.
core::Status FakeVcd::ChangeVm(const std::string& vm_id, const VcdVmShape& shape) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto m = inv.FindVm(vm_id);
    if (!m) return core::Fail(m.error());
    // FindVm yields a pair: the vApp's position in inv.vapps, then the VM's position within that
    // vApp.
    vcd::Vm& vm = inv.vapps[m->first].vms[m->second];
    if (!shape.name.empty()) vm.name = shape.name;
    vm.cpus = shape.cpus;
    vm.memory_mb = shape.memory_mb;
    vm.extension_data = shape.extension_data;
    return core::Ok();
  });
}

core::Status FakeVcd::DeleteVm(const std::string& vm_id) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto m = inv.FindVm(vm_id);
    if (!m) return core::Fail(m.error());
    auto& vms = inv.vapps[m->first].vms;
    // The index entry goes first, since its key is read from the element erased next. Erasing
    // position 0 of three VMs moves the others to 0 and 1; their index entries name just the vApp
    // and stay correct.
    inv.index.erase(vms[m->second].id);
    vms.erase(vms.begin() + static_cast<std::ptrdiff_t>(m->second));
    return core::Ok();
  });
}

// Both identifiers are resolved before anything changes, so an unknown target leaves the vApp in
// place. The vApp keeps its position in inv.vapps, which is why the index entries of its VMs need
// no update. Moving it to the VDC it is already in puts it last in that VDC's list.
core::Status FakeVcd::MoveVApp(const std::string& vapp_id, const std::string& to_vdc_id) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto a = inv.FindVApp(vapp_id);
    if (!a) return core::Fail(a.error());
    auto to = inv.FindVdc(to_vdc_id);
    if (!to) return core::Fail(to.error());
    // The old VDC is read from the vApp itself, so this must happen before vdc is overwritten
    // below.
    auto& from_list = inv.vdcs[inv.vapps[*a].vdc].vapps;
    from_list.erase(std::remove(from_list.begin(), from_list.end(), *a), from_list.end());
    inv.vdcs[*to].vapps.push_back(*a);
    inv.vapps[*a].vdc = *to;
    return core::Ok();
  });
}

core::Status FakeVcd::RenameRole(const std::string& role_id, const std::string& name) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto r = FindEntity(inv, role_id, Kind::kRole, "role");
    if (!r) return core::Fail(r.error());
    // Users refer to roles by position, so Walked shows the new name for the role's holders as
    // well.
    inv.roles[*r].name = name;
    return core::Ok();
  });
}

core::Status FakeVcd::SetPluginPublished(const std::string& org_id, bool published) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto o = inv.FindOrg(org_id);
    if (!o) return core::Fail(o.error());
    inv.orgs[*o].published = published;
    return core::Ok();
  });
}

// Marks the organisation instead of erasing it, because VDCs, users and roles refer to
// organisations by position and erasing one would shift those after it. Its child lists are left
// untouched.
core::Status FakeVcd::DeleteOrg(const std::string& org_id) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto o = inv.FindOrg(org_id);
    if (!o) return core::Fail(o.error());
    inv.orgs[*o].deleted = true;
    inv.orgs[*o].published = false;
    return core::Ok();
  });
}

core::Result<std::string> FakeVcd::AddVApp(const std::string& vdc_id, const std::string& name) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Result<std::string> {
    auto v = inv.FindVdc(vdc_id);
    if (!v) return core::Fail(v.error());
    vcd::VApp vapp;
    vapp.id = inv.NewId(Kind::kVApp);
    vapp.name = name;
    vapp.vdc = *v;
    // The size before the append is the position the new vApp will take: with 4 slots in use it
    // gets index 4. Slots of deleted vApps count too, so a position is not reused.
    const auto index = static_cast<std::uint32_t>(inv.vapps.size());
    inv.index[vapp.id] = {Kind::kVApp, index};
    inv.vdcs[*v].vapps.push_back(index);
    inv.vapps.push_back(std::move(vapp));
    // The identifier is read from the stored element because the local vapp has been moved from.
    return Urn(Kind::kVApp, inv.vapps.back().id);
  });
}

// The emptied slot stays in inv.vapps so that positions held elsewhere remain valid. Removing the
// index entries makes later lookups fail, and removing the position from the VDC's list hides the
// vApp from listings and walks.
core::Status FakeVcd::DeleteVApp(const std::string& vapp_id) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto a = inv.FindVApp(vapp_id);
    if (!a) return core::Fail(a.error());
    vcd::VApp& vapp = inv.vapps[*a];
    // Must run before the list is cleared, as the identifiers to remove are read from it.
    for (const auto& vm : vapp.vms) inv.index.erase(vm.id);
    vapp.vms.clear();
    inv.index.erase(vapp.id);
    std::erase(inv.vdcs[vapp.vdc].vapps, *a);
    return core::Ok();
  });
}

core::Result<std::string> FakeVcd::AddUser(const std::string& org_id, const std::string& name) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Result<std::string> {
    auto o = inv.FindOrg(org_id);
    if (!o) return core::Fail(o.error());
    // Checked before an identifier is drawn, since each user must refer to an existing role:
    // Walked resolves user.role without a check.
    if (inv.orgs[*o].roles.empty()) return core::Fail("organisation " + org_id + " has no role to give");
    vcd::User user;
    user.id = inv.NewId(Kind::kUser);
    user.name = name;
    user.org = *o;
    user.role = inv.orgs[*o].roles.front();
    const auto index = static_cast<std::uint32_t>(inv.users.size());
    inv.index[user.id] = {Kind::kUser, index};
    inv.orgs[*o].users.push_back(index);
    inv.users.push_back(std::move(user));
    return Urn(Kind::kUser, inv.users.back().id);
  });
}

core::Status FakeVcd::RenameUser(const std::string& user_id, const std::string& name) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto u = FindEntity(inv, user_id, Kind::kUser, "user");
    if (!u) return core::Fail(u.error());
    inv.users[*u].name = name;
    return core::Ok();
  });
}

core::Status FakeVcd::DeleteUser(const std::string& user_id) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto u = FindEntity(inv, user_id, Kind::kUser, "user");
    if (!u) return core::Fail(u.error());
    inv.index.erase(inv.users[*u].id);
    // Taking the user off the organisation's list also frees the role, because DeleteRole looks at
    // that list. The record itself stays in inv.users to keep other positions stable.
    std::erase(inv.orgs[inv.users[*u].org].users, *u);
    return core::Ok();
  });
}

// New roles go to the end of the list, so the role AddUser hands out stays the same unless the
// organisation had none.
core::Result<std::string> FakeVcd::AddRole(const std::string& org_id, const std::string& name) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Result<std::string> {
    auto o = inv.FindOrg(org_id);
    if (!o) return core::Fail(o.error());
    vcd::Role role;
    role.id = inv.NewId(Kind::kRole);
    role.name = name;
    role.org = *o;
    const auto index = static_cast<std::uint32_t>(inv.roles.size());
    inv.index[role.id] = {Kind::kRole, index};
    inv.orgs[*o].roles.push_back(index);
    inv.roles.push_back(std::move(role));
    return Urn(Kind::kRole, inv.roles.back().id);
  });
}

core::Status FakeVcd::DeleteRole(const std::string& role_id) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto r = FindEntity(inv, role_id, Kind::kRole, "role");
    if (!r) return core::Fail(r.error());
    vcd::Org& org = inv.orgs[inv.roles[*r].org];
    // Users are compared by role position, within the role's own organisation. The error names the
    // first holder found. Once the first role is deleted, AddUser gives new users the next one in
    // the list.
    for (auto u : org.users) {
      if (inv.users[u].role == *r) return core::Fail("role " + role_id + " is held by " + inv.users[u].name);
    }
    inv.index.erase(inv.roles[*r].id);
    std::erase(org.roles, *r);
    return core::Ok();
  });
}

// The order is vCenter servers, then for each published organisation its own entry, roles, users,
// and per VDC the vApps with their VMs followed by the VDC itself. The filter looks at the
// organisation's flags alone; values given to SetPluginSettings are not consulted.
std::vector<VcdEntity> FakeVcd::Walked() const {
  return Read(impl_->shared, [](const Inventory& inv) {
    using K = VcdEntity::Kind;
    std::vector<VcdEntity> out;
    for (const auto& vim : inv.vim_servers) out.push_back({K::kVimServer, Urn(Kind::kVimServer, vim.id), "", vim.name});
    for (const auto& org : inv.orgs) {
      if (org.deleted || !org.published) continue;
      const std::string org_id = Urn(Kind::kOrg, org.id);
      out.push_back({K::kOrg, org_id, "", org.name});
      for (auto r : org.roles) out.push_back({K::kRole, Urn(Kind::kRole, inv.roles[r].id), org_id, inv.roles[r].name});
      for (auto u : org.users) {
        const vcd::User& user = inv.users[u];
        out.push_back({K::kUser, Urn(Kind::kUser, user.id), org_id, user.name, inv.roles[user.role].name});
      }
      for (auto v : org.vdcs) {
        const vcd::Vdc& vdc = inv.vdcs[v];
        // Created before the loop but appended after it, because vapp_ids fills up while the vApps
        // are emitted.
        VcdEntity entity{K::kVdc, Urn(Kind::kVdc, vdc.id), org_id, vdc.name};
        for (auto a : vdc.vapps) {
          const vcd::VApp& vapp = inv.vapps[a];
          entity.vapp_ids.push_back(Urn(Kind::kVApp, vapp.id));
          out.push_back({K::kVApp, entity.vapp_ids.back(), org_id, vapp.name});
          for (const auto& vm : vapp.vms) {
            // Skips just the VM; its vApp is still listed, even when no VM in it qualifies.
            if (!vm.extension_data) continue;
            // The empty string fills the role member, so that the CPU count and memory land in
            // their own fields of the positional initialiser.
            out.push_back({K::kVm, Urn(Kind::kVm, vm.id), org_id, vm.name, "", vm.cpus, vm.memory_mb});
          }
        }
        out.push_back(std::move(entity));
      }
    }
    return out;
  });
}

// Locks by hand because the settings sit beside the inventory in Shared, and Write passes on the
// inventory alone. The whole struct is replaced, so a caller changing one field must fill in the
// others or they return to their defaults.
void FakeVcd::SetPluginSettings(const VcdPluginSettings& settings) {
  std::unique_lock lock(impl_->shared.mutex);
  impl_->shared.plugin = settings;
}

// Legacy services and cloud API extensions share inv.services; the cloud flag decides whether an
// entry appears here or in CloudExtensions. Rights are not stored as names but looked up through
// the service's namespace.
std::vector<VcdExtensionService> FakeVcd::ExtensionServices() const {
  return Read(impl_->shared, [](const Inventory& inv) {
    std::vector<VcdExtensionService> out;
    for (const auto& s : inv.services) {
      if (s.deleted || s.cloud) continue;
      out.push_back({Urn(Kind::kService, s.id), s.name, s.namespace_, s.enabled, s.routing_key, s.exchange,
                     s.url_patterns, RightNames(inv, inv.RightsOf(s.namespace_))});
    }
    return out;
  });
}

std::vector<VcdCloudExtension> FakeVcd::CloudExtensions() const {
  return Read(impl_->shared, [](const Inventory& inv) {
    std::vector<VcdCloudExtension> out;
    for (const auto& s : inv.services) {
      if (s.deleted || !s.cloud) continue;
      // Values are matched to VcdCloudExtension by position, so reordering its members means
      // reordering this list. The identifier comes from CloudExtensionId, not from Urn as for
      // legacy services.
      out.push_back({vcd::CloudExtensionId(s), s.name, s.vendor, s.version, static_cast<int>(s.priority), s.enabled,
                     s.authorization_enabled, RightNames(inv, inv.RightsOf(s.namespace_))});
    }
    return out;
  });
}

std::vector<VcdApiFilter> FakeVcd::ApiFilters() const {
  return Read(impl_->shared, [](const Inventory& inv) {
    std::vector<VcdApiFilter> out;
    for (const auto& f : inv.api_filters) out.push_back(f.record);
    return out;
  });
}

std::vector<VcdExtensionToken> FakeVcd::ExtensionTokens() const {
  // The lambda returns by value, so the token list is copied while the lock is still held.
  return Read(impl_->shared, [](const Inventory& inv) { return inv.tokens; });
}

std::vector<std::string> FakeVcd::OrgRights(const std::string& org_id) const {
  return Read(impl_->shared, [&](const Inventory& inv) {
    auto o = inv.FindOrg(org_id);
    // An unknown organisation gives an empty list, which a caller cannot tell from an organisation
    // without rights.
    return o ? RightNames(inv, inv.orgs[*o].rights) : std::vector<std::string>{};
  });
}

}  // namespace quillmark::fakes
