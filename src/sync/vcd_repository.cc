/*
 * Turns records of the object model into inventory objects and hands them to the object store. A
 * save packs an identifier, a type code, an optional organisation, the encoded data, a version and
 * a force flag into one object. The version is fixed at construction from the API variant, except
 * for VDCs, which arrive as a wire record that VdcToSync has built from the VDC document and two
 * policy lists. Nothing is cached here, and the store's results go back to the caller as they are.
 */
#include "sync/vcd_repository.h"

#include <utility>
#include <variant>

#include "core/format.h"
#include "vcd_client/media_types.h"
#include "vcd_client/records/codec.h"

namespace quillmark::sync {
namespace {

using object::ObjectType;

// The visit encodes whichever record the variant holds, XML or JSON. A new alternative in one of
// the data variants needs a form of EncodeStored that accepts it, or the build fails here.
template <class Variant>
std::string EncodeData(const Variant& data) {
  return std::visit([](const auto& record) { return vcd_records::EncodeStored(record); }, data);
}

vcd_wire::ComputePolicy ToWire(const vcd_client::VdcComputePolicy& p) {
  return vcd_wire::ComputePolicy{
      .Name = p.Name,
      .ID = p.ID,
      .HasSizing = p.HasSizingInfo,
      .Memory = p.Memory,
      .CpuCount = p.CpuCount,
      .CorePerSocket = p.CorePerSocket,
  };
}

std::vector<vcd_wire::ComputePolicy> ToWire(const std::vector<vcd_client::VdcComputePolicy>& policies) {
  std::vector<vcd_wire::ComputePolicy> out;
  out.reserve(policies.size());
  for (const auto& p : policies) out.push_back(ToWire(p));
  return out;
}

// Gives `id` back only when the list holds a policy with exactly that identifier, so a default
// never names a policy missing from its own list.
std::optional<std::string> DefaultAmong(const std::string& id, const std::vector<vcd_client::VdcComputePolicy>& list) {
  for (const auto& p : list) {
    if (p.ID == id) return id;
  }
  return std::nullopt;
}

}  // namespace

// The match is exact and case-sensitive: "xml" and "json" pass, "XML" is an error.
core::Result<std::unique_ptr<VcdRepository>> VcdRepository::New(storage::ObjectStorage& store, std::string_view api) {
  object::Version version;
  if (api == "xml") {
    version = object::kVersionData;
  } else if (api == "json") {
    version = object::kVersionRawData;
  } else {
    return core::Fail("unknown vCD API: " + core::Quote(api));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<VcdRepository>(new VcdRepository(store, version));
}

core::Status VcdRepository::SaveVCloud(const vcd_client::VCloud& cloud) {
  // The cloud belongs to no organisation and is saved under the fixed identifier. Force is false
  // here, since callers have no way to ask for a forced save of it.
  return store_.Save({std::string(kVCloudObjectID), ObjectType::kVcd, std::nullopt, EncodeData(cloud.Data()),
                      version_, false});
}

core::Status VcdRepository::SaveVimServer(const vcd_client::VimServer& server, bool force) {
  return store_.Save({server.ID(), ObjectType::kVCenter, std::nullopt, EncodeData(server.Data()), version_, force});
}

core::Status VcdRepository::SaveAdminOrg(const vcd_client::AdminOrg& org, bool force) {
  return store_.Save({org.ID(), ObjectType::kOrg, std::nullopt, EncodeData(org.Data()), version_, force});
}

core::Status VcdRepository::SaveRole(const vcd_client::Role& role, const std::string& org_id, bool force) {
  // Users carry their role: after any change of a role, every user of the
  // organisation is pushed again, in the role's own transaction.
  return store_.SaveMarkingOrgUsers({role.ID(), ObjectType::kRole, org_id, EncodeData(role.Data()), version_, force},
                                    org_id);
}

core::Status VcdRepository::SaveUser(const vcd_client::User& user, const std::string& org_id, bool force) {
  return store_.Save({user.ID(), ObjectType::kUser, org_id, EncodeData(user.Data()), version_, force});
}

core::Status VcdRepository::SaveAdminVdc(const vcd_wire::VDC& vdc, const std::string& org_id, bool force) {
  // The wire record has one form whatever the variant, so it is always raw data.
  return store_.Save(
      {vdc.ID, ObjectType::kVdc, org_id, vcd_records::EncodeStored(vdc), object::kVersionRawData, force});
}

core::Status VcdRepository::SaveVApp(const vcd_client::VApp& vapp, const std::string& org_id, bool force) {
  return store_.Save({vapp.ID(), ObjectType::kVApp, org_id, EncodeData(vapp.Data()), version_, force});
}

core::Status VcdRepository::SaveVm(const vcd_client::VM& vm, const std::string& org_id, bool force) {
  return store_.Save({vm.ID(), ObjectType::kVm, org_id, EncodeData(vm.Data()), version_, force});
}

core::Status VcdRepository::SaveVAppWithVms(const vcd_client::VApp& vapp, std::span<const vcd_client::VM* const> vms,
                                            const std::string& org_id, bool force) {
  std::vector<object::ObjectToSave> objects;
  // Room for the vApp and its VMs: three VMs give four objects. The vApp goes in first because the
  // store saves in this order. An empty `vms` is valid and saves the vApp alone; the pointers are
  // only borrowed and must not be null.
  objects.reserve(vms.size() + 1);
  objects.push_back({vapp.ID(), ObjectType::kVApp, org_id, EncodeData(vapp.Data()), version_, force});
  for (const vcd_client::VM* vm : vms) {
    objects.push_back({vm->ID(), ObjectType::kVm, org_id, EncodeData(vm->Data()), version_, force});
  }
  return store_.SaveAll(objects);
}

core::Status VcdRepository::DeleteByOrgIDWhereLtUpdated(const std::string& org_id, object::Timestamp threshold) {
  return store_.DeleteByOrgIDWhereLtUpdated(org_id, threshold);
}

core::Status VcdRepository::DeleteWithOrgByOrgID(const std::string& org_id) {
  return store_.DeleteWithOrgByOrgID(org_id);
}

core::Status VcdRepository::Clean() { return store_.Clean(); }

vcd_wire::VDC VdcToSync(const vcd::AdminVdc& vdc, const std::vector<vcd_client::VdcComputePolicy>& placement,
                        const std::vector<vcd_client::VdcComputePolicy>& sizing) {
  vcd_wire::VDC out;
  out.ID = vdc.Id;
  out.Name = vdc.Name;
  for (const auto& entity : vdc.ResourceEntities.ResourceEntity) {
    // Entities of other media types are left out; the references keep their document order.
    if (entity.Type == vcd_client::media::kVApp) out.VAppIDs.push_back(entity.Id);
  }
  for (const auto& network : vdc.AvailableNetworks.Network) out.NetworkNames.push_back(network.Name);
  for (const auto& profile : vdc.VdcStorageProfiles.VdcStorageProfileList) {
    out.StorageProfiles.push_back({profile.Name, profile.Id});
  }
  out.PlacementPolicies = ToWire(placement);
  out.SizingPolicies = ToWire(sizing);
  // The document names one default without saying of which kind, so it is looked up in both lists.
  // With placement policies A and B, sizing policy C and default C, the placement default stays
  // unset and the sizing default becomes C. A default found in neither list leaves both unset.
  const std::string& default_id = vdc.DefaultComputePolicy.Id;
  out.DefaultPlacementPolicyID = DefaultAmong(default_id, placement);
  out.DefaultSizingPolicyID = DefaultAmong(default_id, sizing);
  return out;
}

}  // namespace quillmark::sync
