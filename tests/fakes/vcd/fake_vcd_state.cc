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

template <class F>
auto Read(const vcd::Shared& shared, F&& f) {
  std::shared_lock lock(shared.mutex);
  return f(shared.inventory);
}

template <class F>
auto Write(vcd::Shared& shared, F&& f) {
  std::unique_lock lock(shared.mutex);
  return f(shared.inventory);
}

std::vector<std::string> RightNames(const Inventory& inv, const std::vector<std::uint32_t>& rights) {
  std::vector<std::string> out;
  for (auto r : rights) out.push_back(inv.rights[r].name);
  return out;
}

}  // namespace

std::vector<std::string> FakeVcd::OrgIds() const {
  return Read(impl_->shared, [](const Inventory& inv) {
    std::vector<std::string> out;
    for (const auto& org : inv.orgs) {
      if (!org.deleted) out.push_back(Urn(Kind::kOrg, org.id));
    }
    return out;
  });
}

std::string FakeVcd::OrgName(const std::string& org_id) const {
  return Read(impl_->shared, [&](const Inventory& inv) {
    auto o = inv.FindOrg(org_id);
    return o ? inv.orgs[*o].name : std::string();
  });
}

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
    vm.name = shape.name.empty() ? "vm-" + vm.id.String().substr(0, 8) : shape.name;
    vm.cpus = shape.cpus;
    vm.memory_mb = shape.memory_mb;
    vm.extension_data = shape.extension_data;
    vm.serial = static_cast<std::uint32_t>(inv.serial);
    inv.index[vm.id] = {Kind::kVm, *a};
    inv.vapps[*a].vms.push_back(vm);
    return Urn(Kind::kVm, vm.id);
  });
}

core::Status FakeVcd::ChangeVm(const std::string& vm_id, const VcdVmShape& shape) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto m = inv.FindVm(vm_id);
    if (!m) return core::Fail(m.error());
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
    inv.index.erase(vms[m->second].id);
    vms.erase(vms.begin() + static_cast<std::ptrdiff_t>(m->second));
    return core::Ok();
  });
}

core::Status FakeVcd::MoveVApp(const std::string& vapp_id, const std::string& to_vdc_id) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto a = inv.FindVApp(vapp_id);
    if (!a) return core::Fail(a.error());
    auto to = inv.FindVdc(to_vdc_id);
    if (!to) return core::Fail(to.error());
    auto& from_list = inv.vdcs[inv.vapps[*a].vdc].vapps;
    from_list.erase(std::remove(from_list.begin(), from_list.end(), *a), from_list.end());
    inv.vdcs[*to].vapps.push_back(*a);
    inv.vapps[*a].vdc = *to;
    return core::Ok();
  });
}

core::Status FakeVcd::RenameRole(const std::string& role_id, const std::string& name) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    const auto id = vcd::TrailingUuid(role_id);
    const vcd::Ref* ref = id ? inv.Find(*id) : nullptr;
    if (ref == nullptr || ref->kind != Kind::kRole) return core::Fail(fmt::format("unknown role {}", role_id));
    inv.roles[ref->index].name = name;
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

core::Status FakeVcd::DeleteOrg(const std::string& org_id) {
  return Write(impl_->shared, [&](Inventory& inv) -> core::Status {
    auto o = inv.FindOrg(org_id);
    if (!o) return core::Fail(o.error());
    inv.orgs[*o].deleted = true;
    inv.orgs[*o].published = false;
    return core::Ok();
  });
}

void FakeVcd::SetPluginSettings(const VcdPluginSettings& settings) {
  std::unique_lock lock(impl_->shared.mutex);
  impl_->shared.plugin = settings;
}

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
  return Read(impl_->shared, [](const Inventory& inv) { return inv.tokens; });
}

std::vector<std::string> FakeVcd::OrgRights(const std::string& org_id) const {
  return Read(impl_->shared, [&](const Inventory& inv) {
    auto o = inv.FindOrg(org_id);
    return o ? RightNames(inv, inv.orgs[*o].rights) : std::vector<std::string>{};
  });
}

}  // namespace quillmark::fakes
