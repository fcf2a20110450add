/*
 * Builds a repeatable model of organisations, VDCs, vApps, VMs and users from a description and a
 * seed, and answers lookups in it. Objects sit in vectors and refer to one another by position,
 * while index maps a UUID to a kind and a position. Removing or reordering vector elements would
 * therefore break both; a deleted organisation is flagged and stays where it is. The Find methods
 * take text ending in a UUID, go through index and then check that the owning organisation is
 * live. Nothing here locks, so callers must hold the mutex in Shared.
 */
#include "fakes/vcd/inventory.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace quillmark::fakes::vcd {

namespace {

// One step of the SplitMix64 generator. It advances the caller's state, so two calls in a row give
// different values; the unsigned arithmetic wraps by definition.
std::uint64_t SplitMix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Order matters: the constructor adds these first, so a position here is also the position in
// rights. New organisations start with 0, 2 and 3, which are "vApp: Create / Reconfigure a vApp",
// "VDC: View" and "Organization: View".
constexpr std::array<std::string_view, 6> kBuiltInRights = {
    "vApp: Create / Reconfigure a vApp", "vApp: Delete", "VDC: View", "Organization: View",
    "Role: Create, Edit, Delete, or Copy", "General: Administrator View",
};

}  // namespace

// The same seed, kind and n give the same UUID on each run. The kind fills the top byte of the
// mixed-in value, so n must stay below 2^56 to keep kinds apart.
core::Uuid MakeId(std::uint64_t seed, Kind kind, std::uint64_t n) {
  std::uint64_t state = seed * 0x100000001b3ULL ^ (static_cast<std::uint64_t>(kind) << 56) ^ n;
  const std::uint64_t hi = SplitMix(state);
  const std::uint64_t lo = SplitMix(state);
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    // Writes the high byte first: i = 0 shifts by 56 and i = 7 by 0.
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // looks like version 4
  // Sets the two variant bits to 10 and keeps the other six, so 0xff becomes 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return core::Uuid(bytes);
}

// Uses the last eight bytes as they are, since MakeId has already mixed them well.
std::size_t UuidHash::operator()(const core::Uuid& id) const noexcept {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < 8; ++i) h = (h << 8) | id.Bytes()[i + 8];
  return static_cast<std::size_t>(h);
}

std::string_view UrnPrefix(Kind kind) {
  switch (kind) {
    case Kind::kSite: return "urn:vcloud:site:";
    case Kind::kOrg: return "urn:vcloud:org:";
    case Kind::kVdc: return "urn:vcloud:vdc:";
    case Kind::kVApp: return "urn:vcloud:vapp:";
    case Kind::kVm: return "urn:vcloud:vm:";
    case Kind::kUser: return "urn:vcloud:user:";
    case Kind::kRole: return "urn:vcloud:role:";
    case Kind::kVimServer: return "urn:vcloud:vimserver:";
    case Kind::kTemplate: return "urn:vcloud:vapptemplate:";
    case Kind::kStorageProfile: return "urn:vcloud:vdcstorageProfile:";
    // Both policy kinds share one prefix, so a URN does not tell placement from sizing.
    case Kind::kPlacementPolicy:
    case Kind::kSizingPolicy: return "urn:vcloud:vdcComputePolicy:";
    case Kind::kPlugin: return "urn:vcloud:uiPlugin:";
    case Kind::kRight: return "urn:vcloud:right:";
    case Kind::kService: return "urn:vcloud:service:";
    case Kind::kApiFilter: return "urn:vcloud:apiFilter:";
    case Kind::kToken: return "urn:vcloud:token:";
    case Kind::kNetwork: return "urn:vcloud:network:";
    case Kind::kProviderVdc: return "urn:vcloud:providervdc:";
    case Kind::kCatalog: return "urn:vcloud:catalog:";
  }
  return "urn:vcloud:unknown:";
}

std::string Urn(Kind kind, const core::Uuid& id) { return std::string(UrnPrefix(kind)) + id.String(); }

// Accepts a bare UUID, a URN or an href that ends in one, because just the last 36 characters are
// parsed. The prefix is not compared; FindKind checks the kind through index instead.
std::optional<core::Uuid> TrailingUuid(std::string_view text) {
  if (text.size() < 36) return std::nullopt;
  auto parsed = core::Uuid::Parse(text.substr(text.size() - 36));
  if (!parsed) return std::nullopt;
  return *parsed;
}

Inventory::Inventory(const VcdDescription& d) : seed(d.seed) {
  site = MakeId(seed, Kind::kSite, 0);
  for (std::size_t i = 0; i < kBuiltInRights.size(); ++i) {
    AddRight({MakeId(seed, Kind::kRight, i), std::string(kBuiltInRights[i]), "", "", "", ""});
  }
  // Returns a position and not a reference, because orgs may reallocate as it grows.
  auto add_org = [&](std::string name, bool system, bool published) {
    const auto n = static_cast<std::uint32_t>(orgs.size());
    Org org;
    org.id = MakeId(seed, Kind::kOrg, n);
    org.name = std::move(name);
    org.system = system;
    org.published = published;
    org.rights = {0, 2, 3};
    index[org.id] = {Kind::kOrg, n};
    orgs.push_back(std::move(org));
    return n;
  };
  std::uint32_t vm_serial = 0;
  auto fill_org = [&](std::uint32_t o, int vdc_count, int user_count, int role_count) {
    // Makes at least one role even when the count is zero, because the users below pick theirs
    // modulo the number of roles.
    for (int r = 0; r < std::max(role_count, 1); ++r) {
      const auto n = static_cast<std::uint32_t>(roles.size());
      Role role{MakeId(seed, Kind::kRole, n),
                r == 0 ? "Organization Administrator" : fmt::format("{}-role-{}", orgs[o].name, r), o};
      index[role.id] = {Kind::kRole, n};
      orgs[o].roles.push_back(n);
      roles.push_back(std::move(role));
    }
    for (int u = 0; u < user_count; ++u) {
      const auto n = static_cast<std::uint32_t>(users.size());
      const auto& org_roles = orgs[o].roles;
      User user{MakeId(seed, Kind::kUser, n), fmt::format("{}-user-{}", orgs[o].name, u + 1), o,
                org_roles[static_cast<std::size_t>(u) % org_roles.size()]};
      index[user.id] = {Kind::kUser, n};
      orgs[o].users.push_back(n);
      users.push_back(std::move(user));
    }
    for (int v = 0; v < vdc_count; ++v) {
      const auto vdc_n = static_cast<std::uint32_t>(vdcs.size());
      Vdc vdc;
      vdc.id = MakeId(seed, Kind::kVdc, vdc_n);
      vdc.name = fmt::format("{}-vdc-{}", orgs[o].name, v + 1);
      vdc.org = o;
      // Gives each VDC its own block of 2^20 numbers per kind: template 2 of VDC 3 gets 3 *
      // 1048576 + 2 = 3145730.
      const std::uint64_t base = static_cast<std::uint64_t>(vdc_n) << 20;
      for (int t = 0; t < d.templates_per_vdc; ++t) vdc.templates.push_back(MakeId(seed, Kind::kTemplate, base + static_cast<std::uint64_t>(t)));
      for (int s = 0; s < d.storage_profiles_per_vdc; ++s) vdc.storage_profiles.push_back(MakeId(seed, Kind::kStorageProfile, base + static_cast<std::uint64_t>(s)));
      for (int s = 0; s < d.placement_policies_per_vdc; ++s) vdc.placement_policies.push_back(MakeId(seed, Kind::kPlacementPolicy, base + static_cast<std::uint64_t>(s)));
      for (int s = 0; s < d.sizing_policies_per_vdc; ++s) vdc.sizing_policies.push_back(MakeId(seed, Kind::kSizingPolicy, base + static_cast<std::uint64_t>(s)));
      for (int a = 0; a < d.vapps_per_vdc; ++a) {
        const auto vapp_n = static_cast<std::uint32_t>(vapps.size());
        VApp vapp{MakeId(seed, Kind::kVApp, vapp_n), fmt::format("{}-vapp-{}", vdc.name, a + 1), vdc_n, {}};
        // A negative count would turn into a huge size in the cast, so it is raised to zero first.
        vapp.vms.reserve(static_cast<std::size_t>(std::max(d.vms_per_vapp, 0)));
        for (int m = 0; m < d.vms_per_vapp; ++m) {
          ++vm_serial;
          Vm vm;
          vm.id = MakeId(seed, Kind::kVm, vm_serial);
          vm.name = fmt::format("vm-{}", vm_serial);
          // Sizes follow from the serial: VM 5 gets 1 + 5 % 4 = 2 CPUs and 1024 * (1 + 5 % 8) =
          // 6144 MB.
          vm.cpus = 1 + static_cast<int>(vm_serial % 4);
          vm.memory_mb = 1024 * (1 + static_cast<int>(vm_serial % 8));
          // With a setting of 3, VMs 3, 6 and 9 lack extension data. Zero or less gives it to all
          // VMs and also skips the modulo, which would divide by zero.
          vm.extension_data = d.vm_without_extension_every <= 0 ||
                              vm_serial % static_cast<std::uint32_t>(d.vm_without_extension_every) != 0;
          vm.serial = vm_serial;
          // Stores the position of the vApp, not of the VM, so FindVm has to search that vApp's
          // list.
          index[vm.id] = {Kind::kVm, vapp_n};
          vapp.vms.push_back(std::move(vm));
        }
        index[vapp.id] = {Kind::kVApp, vapp_n};
        vdc.vapps.push_back(vapp_n);
        vapps.push_back(std::move(vapp));
      }
      // Templates point to their VDC's position. This must run before vdc is moved into vdcs.
      for (const auto& t : vdc.templates) index[t] = {Kind::kTemplate, vdc_n};
      index[vdc.id] = {Kind::kVdc, vdc_n};
      orgs[o].vdcs.push_back(vdc_n);
      vdcs.push_back(std::move(vdc));
    }
  };
  // System comes before the numbered organisations and so takes position 0, and it gets no VDCs.
  if (d.system_org) {
    const auto sys = add_org("System", true, d.publish_to_system);
    fill_org(sys, 0, 1, 1);
    users[orgs[sys].users[0]].name = "administrator";
    roles[orgs[sys].roles[0]].name = "System Administrator";
  }
  for (int i = 0; i < d.orgs; ++i) {
    // A negative published_orgs publishes all of them; 2 publishes org-1 and org-2.
    const auto o = add_org(fmt::format("org-{}", i + 1), false, d.published_orgs < 0 || i < d.published_orgs);
    fill_org(o, d.vdcs_per_org, d.users_per_org, d.roles_per_org);
  }
  for (int i = 0; i < d.vcenters; ++i) {
    VimServer vim{MakeId(seed, Kind::kVimServer, static_cast<std::uint64_t>(i)), fmt::format("vcenter-{}", i + 1)};
    index[vim.id] = {Kind::kVimServer, static_cast<std::uint32_t>(i)};
    vim_servers.push_back(vim);
  }
  plugin = MakeId(seed, Kind::kPlugin, 0);
  for (int i = 0; i < 8; ++i) other_plugins.push_back(MakeId(seed, Kind::kPlugin, static_cast<std::uint64_t>(i) + 1));
  // Starts NewId far above the numbers used here, which stay below 2^40 while there are fewer than
  // 2^20 VDCs.
  serial = 1ULL << 40;
}

core::Uuid Inventory::NewId(Kind kind) { return MakeId(seed, kind, ++serial); }

const Ref* Inventory::Find(const core::Uuid& id) const {
  const auto it = index.find(id);
  return it == index.end() ? nullptr : &it->second;
}

namespace {
core::Result<std::uint32_t> FindKind(const Inventory& inv, std::string_view text, Kind kind, std::string_view what) {
  const auto id = TrailingUuid(text);
  const Ref* ref = id ? inv.Find(*id) : nullptr;
  // A known id of another kind fails like an unknown one, for instance a VDC id given to FindOrg.
  if (ref == nullptr || ref->kind != kind) return core::Fail(fmt::format("unknown {} {}", what, text));
  return ref->index;
}
}  // namespace

core::Result<std::uint32_t> Inventory::FindOrg(std::string_view id) const {
  auto o = FindKind(*this, id, Kind::kOrg, "organisation");
  // A deleted organisation is still in index, so the flag decides, and the error reads as if it
  // had never existed.
  if (o && orgs[*o].deleted) return core::Fail(fmt::format("unknown organisation {}", id));
  return o;
}

core::Result<std::uint32_t> Inventory::FindVdc(std::string_view id) const {
  auto v = FindKind(*this, id, Kind::kVdc, "vdc");
  if (v && !OrgLive(vdcs[*v].org)) return core::Fail(fmt::format("unknown vdc {}", id));
  return v;
}

core::Result<std::uint32_t> Inventory::FindVApp(std::string_view id) const {
  auto a = FindKind(*this, id, Kind::kVApp, "vapp");
  if (a && !OrgLive(vdcs[vapps[*a].vdc].org)) return core::Fail(fmt::format("unknown vapp {}", id));
  return a;
}

// Returns the vApp's position and the VM's position inside that vApp.
core::Result<std::pair<std::uint32_t, std::size_t>> Inventory::FindVm(std::string_view text) const {
  const auto id = TrailingUuid(text);
  const Ref* ref = id ? Find(*id) : nullptr;
  if (ref != nullptr && ref->kind == Kind::kVm && OrgLive(vdcs[vapps[ref->index].vdc].org)) {
    const auto& vms = vapps[ref->index].vms;
    for (std::size_t i = 0; i < vms.size(); ++i) {
      if (vms[i].id == *id) return std::pair{ref->index, i};
    }
  }
  return core::Fail(fmt::format("unknown vm {}", text));
}

// Does not check for deletion. Kinds without an owning organisation, such as vCenter servers and
// rights, give nullopt.
std::optional<std::uint32_t> Inventory::OwnerOrg(const Ref& ref) const {
  switch (ref.kind) {
    case Kind::kOrg: return ref.index;
    case Kind::kVdc:
    case Kind::kTemplate: return vdcs[ref.index].org;
    case Kind::kVApp:
    case Kind::kVm: return vdcs[vapps[ref.index].vdc].org;
    case Kind::kUser: return users[ref.index].org;
    case Kind::kRole: return roles[ref.index].org;
    default: return std::nullopt;
  }
}

std::uint32_t Inventory::AddRight(Right right) {
  const auto n = static_cast<std::uint32_t>(rights.size());
  // Indexed before the move, while right.id can still be read.
  index[right.id] = {Kind::kRight, n};
  rights.push_back(std::move(right));
  return n;
}

std::vector<std::uint32_t> Inventory::RightsOf(std::string_view service_namespace) const {
  // The closing brace is part of the prefix, so "sso" does not match rights of "sso2".
  const std::string prefix = "{" + std::string(service_namespace) + "}:";
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < rights.size(); ++i) {
    if (rights[i].name.starts_with(prefix)) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

std::optional<std::uint32_t> Inventory::RightByName(std::string_view name) const {
  for (std::size_t i = 0; i < rights.size(); ++i) {
    if (rights[i].name == name) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

}  // namespace quillmark::fakes::vcd
