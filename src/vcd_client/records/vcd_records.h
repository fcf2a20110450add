/*
 * Declares the structs that hold Cloud Director's XML entities, from links and tasks up to whole
 * virtual machines, vApps and organisations, plus the bodies sent to register or edit extension
 * services and rights. Each field list feeds QM_RECORD, which makes the struct and declares the
 * descriptor lookup that the codecs use to reach its wire layout. Larger documents are built by
 * nesting: Vm holds its sections by value, Children holds a vector of Vm, and VApp holds Children.
 * Members wrapped in std::optional can tell an absent value from a zero, false or empty one, which
 * plain members cannot. The request bodies at the end write prefixes such as "vmext:" into the
 * element names and bind them with Fixed xmlns attributes.
 */
#pragma once

// Records of Cloud Director's XML documents. Each list gives the fields in
// stored order: C++ type, field name (also the stored JSON key), XML place.
// Elements match by local name unless a namespace is given; records are
// declared after the records they hold.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vcd_client/records/record_types.h"

namespace quillmark::vcd {

using vcd_records::kCoreNs;
using vcd_records::kExtNs;
using vcd_records::kOvfNs;
using vcd_records::kRasdNs;
using vcd_records::kVssdNs;

// ---- transport, versions and entity lookup ----

#define QM_VCD_Link(F)               \
  F(std::string, Href, Attr("href")) \
  F(std::string, Id, Attr("id"))     \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Rel, Attr("rel"))
// Expanding the list here uses just the type and the name of each field; QM_RECORD_MEMBER drops
// the Attr(...) part, which matters when the descriptor table is built. Because the field name
// doubles as the stored JSON key, renaming Id to ID would change the stored form even though the
// XML attribute stays "id". Link has to be declared before its users: Entity, Vm and others hold
// std::vector<vcd::Link> for repeated elements, while ComputePolicy holds
// std::optional<vcd::Link>, which has room for one link or none and needs the complete type.
QM_RECORD(QM_VCD_, Link)

// Cloud Director's error body.
#define QM_VCD_TaskErr(F)                 \
  F(vcd::XMLName, XMLName, XmlName("Error"))   \
  F(std::string, Message, Attr("message"))
QM_RECORD(QM_VCD_, TaskErr)

#define QM_VCD_Entity(F)                \
  F(std::string, Type, Attr("type"))    \
  F(std::string, Name, Attr("name"))    \
  F(std::string, Id, Attr("id"))        \
  F(std::vector<vcd::Link>, Link, Elem("Link")) \
  F(std::string, Description, Elem("Description"))
QM_RECORD(QM_VCD_, Entity)

#define QM_VCD_VersionInfo(F)                    \
  F(bool, Deprecated, Attr("deprecated"))        \
  F(std::string, Version, Elem("Version"))       \
  F(std::string, LoginUrl, Elem("LoginUrl"))     \
  F(std::string, ProviderLoginUrl, Elem("ProviderLoginUrl"))
QM_RECORD(QM_VCD_, VersionInfo)

#define QM_VCD_SupportedVersions(F) F(std::vector<vcd::VersionInfo>, VersionInfo, Elem("VersionInfo"))
QM_RECORD(QM_VCD_, SupportedVersions)

// ---- inventory records ----

#define QM_VCD_Location(F) \
  F(std::string, LocationId, Elem("LocationId")) \
  F(std::string, SiteName, Elem("SiteName")) \
  F(std::string, OrgName, Elem("OrgName")) \
  F(std::string, RestApiEndpoint, Elem("RestApiEndpoint")) \
  F(std::string, UIEndpoint, Elem("UIEndpoint")) \
  F(std::string, AuthContext, Elem("AuthContext"))
QM_RECORD(QM_VCD_, Location)

#define QM_VCD_AuthorizedLocations(F) \
  F(vcd::Location, Location, Elem("Location"))
QM_RECORD(QM_VCD_, AuthorizedLocations)

#define QM_VCD_OrganizationReference(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Href, Attr("href"))
QM_RECORD(QM_VCD_, OrganizationReference)

#define QM_VCD_OrganizationReferences(F) \
  F(std::vector<vcd::OrganizationReference>, OrganizationReference, Elem("OrganizationReference"))
QM_RECORD(QM_VCD_, OrganizationReferences)

#define QM_VCD_ProviderVdcReference(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Id, Attr("id"))
QM_RECORD(QM_VCD_, ProviderVdcReference)

#define QM_VCD_ProviderVdcReferences(F) \
  F(std::vector<vcd::ProviderVdcReference>, ProviderVdcReference, Elem("ProviderVdcReference"))
QM_RECORD(QM_VCD_, ProviderVdcReferences)

#define QM_VCD_Network(F) \
  F(std::string, Id, Attr("id")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name"))
QM_RECORD(QM_VCD_, Network)

#define QM_VCD_Networks(F) \
  F(std::vector<vcd::Network>, Network, Elem("Network"))
QM_RECORD(QM_VCD_, Networks)

#define QM_VCD_RoleReference(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Href, Attr("href"))
QM_RECORD(QM_VCD_, RoleReference)

#define QM_VCD_RoleReferences(F) \
  F(std::vector<vcd::RoleReference>, RoleReference, Elem("RoleReference"))
QM_RECORD(QM_VCD_, RoleReferences)

#define QM_VCD_AdminVdcRef(F) \
  F(std::string, Href, Attr("href")) \
  F(std::string, Id, Attr("id")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name"))
QM_RECORD(QM_VCD_, AdminVdcRef)

#define QM_VCD_Vdcs(F) \
  F(std::vector<vcd::AdminVdcRef>, Vdc, Elem("Vdc"))
QM_RECORD(QM_VCD_, Vdcs)

#define QM_VCD_CatalogReference(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Id, Attr("id"))
QM_RECORD(QM_VCD_, CatalogReference)

#define QM_VCD_Catalogs(F) \
  F(std::vector<vcd::CatalogReference>, CatalogReference, Elem("CatalogReference"))
QM_RECORD(QM_VCD_, Catalogs)

#define QM_VCD_UserReference(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Href, Attr("href")) \
  F(std::string, Id, Attr("id"))
QM_RECORD(QM_VCD_, UserReference)

#define QM_VCD_Users(F) \
  F(std::vector<vcd::UserReference>, UserReference, Elem("UserReference"))
QM_RECORD(QM_VCD_, Users)

#define QM_VCD_GroupReference(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Id, Attr("id"))
QM_RECORD(QM_VCD_, GroupReference)

#define QM_VCD_Groups(F) \
  F(std::vector<vcd::GroupReference>, GroupReference, Elem("GroupReference"))
QM_RECORD(QM_VCD_, Groups)

#define QM_VCD_GroupReferences(F) \
  F(std::vector<vcd::GroupReference>, GroupReference, Elem("GroupReference"))
QM_RECORD(QM_VCD_, GroupReferences)

#define QM_VCD_VdcStorageProfile(F) \
  F(std::string, Id, Attr("id")) \
  F(std::string, Name, Attr("name"))
QM_RECORD(QM_VCD_, VdcStorageProfile)

#define QM_VCD_VdcStorageProfiles(F) \
  F(std::vector<vcd::VdcStorageProfile>, VdcStorageProfileList, Elem("VdcStorageProfile"))
QM_RECORD(QM_VCD_, VdcStorageProfiles)

#define QM_VCD_ResourceEntity(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(std::int64_t, Status, Attr("status")) \
  F(std::string, Href, Attr("href")) \
  F(std::string, Id, Attr("id"))
QM_RECORD(QM_VCD_, ResourceEntity)

#define QM_VCD_ResourceEntities(F) \
  F(std::vector<vcd::ResourceEntity>, ResourceEntity, Elem("ResourceEntity"))
QM_RECORD(QM_VCD_, ResourceEntities)

#define QM_VCD_SupportedHardwareVersion(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(bool, Default, Attr("default"))
QM_RECORD(QM_VCD_, SupportedHardwareVersion)

#define QM_VCD_SupportedHardwareVersions(F) \
  F(std::vector<vcd::SupportedHardwareVersion>, SupportedHardwareVersion, Elem("SupportedHardwareVersion"))
QM_RECORD(QM_VCD_, SupportedHardwareVersions)

#define QM_VCD_Capabilities(F) \
  F(vcd::SupportedHardwareVersions, SupportedHardwareVersions, Elem("SupportedHardwareVersions"))
QM_RECORD(QM_VCD_, Capabilities)

#define QM_VCD_AvailableNetworks(F) \
  F(std::vector<vcd::Network>, Network, Elem("Network"))
QM_RECORD(QM_VCD_, AvailableNetworks)

#define QM_VCD_File(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Id, Attr("id")) \
  F(std::int64_t, Size, Attr("size")) \
  F(std::int64_t, BytesTransferred, Attr("bytesTransferred")) \
  F(std::string, Description, Elem("Description")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Checksum, Attr("checksum"))
QM_RECORD(QM_VCD_, File)

#define QM_VCD_Files(F) \
  F(std::vector<vcd::File>, File, Elem("File"))
QM_RECORD(QM_VCD_, Files)

#define QM_VCD_BootOptions(F) \
  F(std::string, Type, Attr("type")) \
  F(std::int64_t, BootDelay, Elem("BootDelay")) \
  F(bool, EnterBIOSSetup, Elem("EnterBIOSSetup"))
QM_RECORD(QM_VCD_, BootOptions)

#define QM_VCD_Reference(F) \
  F(std::string, Href, Attr("href")) \
  F(std::string, ID, Attr("id")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name"))
QM_RECORD(QM_VCD_, Reference)

#define QM_VCD_ComputePolicy(F) \
  F(std::string, Href, Attr("href")) \
  F(std::string, Type, Attr("type")) \
  F(std::optional<vcd::Link>, Link, Elem("Link")) \
  F(std::optional<vcd::Reference>, VmPlacementPolicy, Elem("VmPlacementPolicy")) \
  F(std::optional<bool>, VmPlacementPolicyFinal, Elem("VmPlacementPolicyFinal")) \
  F(std::optional<vcd::Reference>, VmSizingPolicy, Elem("VmSizingPolicy")) \
  F(std::optional<bool>, VmSizingPolicyFinal, Elem("VmSizingPolicyFinal"))
QM_RECORD(QM_VCD_, ComputePolicy)

#define QM_VCD_GuestCustomizationSection(F) \
  F(std::string, Info, Elem("Info", kOvfNs)) \
  F(bool, Enabled, Elem("Enabled")) \
  F(bool, ChangeSid, Elem("ChangeSid")) \
  F(core::Uuid, VirtualMachineId, Elem("VirtualMachineId")) \
  F(bool, JoinDomainEnabled, Elem("JoinDomainEnabled")) \
  F(bool, UseOrgSettings, Elem("UseOrgSettings")) \
  F(bool, AdminPasswordEnabled, Elem("AdminPasswordEnabled")) \
  F(bool, AdminPasswordAuto, Elem("AdminPasswordAuto")) \
  F(bool, AdminAutoLogonEnabled, Elem("AdminAutoLogonEnabled")) \
  F(std::int64_t, AdminAutoLogonCount, Elem("AdminAutoLogonCount")) \
  F(bool, ResetPasswordRequired, Elem("ResetPasswordRequired")) \
  F(std::string, CustomizationScript, Elem("CustomizationScript")) \
  F(std::string, ComputerName, Elem("ComputerName"))
QM_RECORD(QM_VCD_, GuestCustomizationSection)

#define QM_VCD_NetworkConnection(F) \
  F(std::string, Network, Attr("network")) \
  F(std::int64_t, NetworkConnectionIndex, Elem("NetworkConnectionIndex")) \
  F(std::string, IpAddress, Elem("IpAddress")) \
  F(bool, IsConnected, Elem("IsConnected")) \
  F(std::string, IpAddressAllocationMode, Elem("IpAddressAllocationMode")) \
  F(std::string, NetworkAdapterType, Elem("NetworkAdapterType"))
QM_RECORD(QM_VCD_, NetworkConnection)

#define QM_VCD_NetworkConnectionSection(F) \
  F(std::string, Info, Elem("Info", kOvfNs)) \
  F(std::int64_t, PrimaryNetworkConnectionIndex, Elem("PrimaryNetworkConnectionIndex")) \
  F(std::vector<vcd::NetworkConnection>, NetworkConnection, Elem("NetworkConnection"))
QM_RECORD(QM_VCD_, NetworkConnectionSection)

#define QM_VCD_OperatingSystemSection(F) \
  F(std::string, Description, Elem("Description")) \
  F(std::string, OsType, Attr("osType")) \
  F(std::string, Type, Attr("type"))
QM_RECORD(QM_VCD_, OperatingSystemSection)

#define QM_VCD_VAppParent(F) \
  F(std::string, Id, Attr("id")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name"))
QM_RECORD(QM_VCD_, VAppParent)

#define QM_VCD_VimServerRef(F) \
  F(std::string, Href, Attr("href")) \
  F(std::string, Id, Attr("id")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name"))
QM_RECORD(QM_VCD_, VimServerRef)

#define QM_VCD_HostVimObjectRef(F) \
  F(std::string, MoRef, Elem("MoRef", kExtNs)) \
  F(std::string, VimObjectType, Elem("VimObjectType", kExtNs)) \
  F(vcd::VimServerRef, VimServerRef, Elem("VimServerRef", kExtNs))
QM_RECORD(QM_VCD_, HostVimObjectRef)

#define QM_VCD_VmVimObjectRef(F) \
  F(std::string, MoRef, Elem("MoRef", kExtNs)) \
  F(std::string, VimObjectType, Elem("VimObjectType", kExtNs))
QM_RECORD(QM_VCD_, VmVimObjectRef)

#define QM_VCD_VmVimInfo(F) \
  F(vcd::VmVimObjectRef, VmVimObjectRef, Elem("VmVimObjectRef", kExtNs)) \
  F(vcd::HostVimObjectRef, HostVimObjectRef, Elem("HostVimObjectRef", kExtNs))
QM_RECORD(QM_VCD_, VmVimInfo)

#define QM_VCD_VCloudExtension(F) \
  F(vcd::VmVimInfo, VmVimInfo, Elem("VmVimInfo", kExtNs))
QM_RECORD(QM_VCD_, VCloudExtension)

#define QM_VCD_Connection(F) \
  F(std::string, IpAddressingMode, Attr("ipAddressingMode", kCoreNs)) \
  F(bool, PrimaryNetworkConnection, Attr("primaryNetworkConnection", kCoreNs))
QM_RECORD(QM_VCD_, Connection)

#define QM_VCD_HostResource(F) \
  F(std::string, Value, Text()) \
  F(std::string, StorageProfileHref, Attr("storageProfileHref", kCoreNs)) \
  F(std::string, BusType, Attr("busType", kCoreNs)) \
  F(std::string, BusSubType, Attr("busSubType", kCoreNs)) \
  F(std::string, Capacity, Attr("capacity", kCoreNs)) \
  F(std::string, IOps, Attr("iops", kCoreNs)) \
  F(std::string, StorageProfileOverrideVmDefault, Attr("storageProfileOverrideVmDefault", kCoreNs))
QM_RECORD(QM_VCD_, HostResource)

#define QM_VCD_HardwareItem(F) \
  F(std::string, Address, Elem("Address", kRasdNs)) \
  F(std::string, AddressOnParent, Elem("AddressOnParent", kRasdNs)) \
  F(std::string, AllocationUnits, Elem("AllocationUnits", kRasdNs)) \
  F(bool, AutomaticAllocation, Elem("AutomaticAllocation", kRasdNs)) \
  F(vcd::Connection, Connection, Elem("Connection", kRasdNs)) \
  F(std::string, Description, Elem("Description", kRasdNs)) \
  F(std::string, ElementName, Elem("ElementName", kRasdNs)) \
  F(vcd::HostResource, HostResource, Elem("HostResource", kRasdNs)) \
  F(std::string, InstanceID, Elem("InstanceID", kRasdNs)) \
  F(std::string, ResourceSubType, Elem("ResourceSubType", kRasdNs)) \
  F(std::string, ResourceType, Elem("ResourceType", kRasdNs)) \
  F(std::int64_t, VirtualQuantity, Elem("VirtualQuantity", kRasdNs))
QM_RECORD(QM_VCD_, HardwareItem)

#define QM_VCD_System(F) \
  F(std::string, ElementName, Elem("ElementName", kVssdNs)) \
  F(std::string, InstanceID, Elem("InstanceID", kVssdNs)) \
  F(std::string, VirtualSystemIdentifier, Elem("VirtualSystemIdentifier", kVssdNs)) \
  F(std::string, VirtualSystemType, Elem("VirtualSystemType", kVssdNs))
QM_RECORD(QM_VCD_, System)

#define QM_VCD_VirtualHardwareSection(F) \
  F(std::string, Xmlns, Attr("xmlns:ns10")) \
  F(std::string, Info, Elem("Info", kOvfNs)) \
  F(vcd::System, System, Elem("System", kOvfNs)) \
  F(std::vector<vcd::HardwareItem>, Items, Elem("Item", kOvfNs))
QM_RECORD(QM_VCD_, VirtualHardwareSection)

#define QM_VCD_VmCapabilities(F) \
  F(bool, MemoryHotAddEnabled, Elem("MemoryHotAddEnabled")) \
  F(bool, CpuHotAddEnabled, Elem("CpuHotAddEnabled"))
QM_RECORD(QM_VCD_, VmCapabilities)

#define QM_VCD_CpuResourceMhz(F) \
  F(std::int64_t, Configured, Elem("Configured")) \
  F(std::optional<std::int64_t>, Reservation, Elem("Reservation")) \
  F(std::optional<std::int64_t>, Limit, Elem("Limit")) \
  F(std::string, SharesLevel, Elem("SharesLevel")) \
  F(std::optional<std::int64_t>, Shares, Elem("Shares"))
QM_RECORD(QM_VCD_, CpuResourceMhz)

#define QM_VCD_DiskSettings(F) \
  F(std::int64_t, SizeMb, Elem("SizeMb")) \
  F(std::int64_t, UnitNumber, Elem("UnitNumber")) \
  F(std::int64_t, BusNumber, Elem("BusNumber")) \
  F(std::string, AdapterType, Elem("AdapterType")) \
  F(bool, ThinProvisioned, Elem("ThinProvisioned")) \
  F(std::optional<vcd::Reference>, Disk, Elem("Disk")) \
  F(std::optional<vcd::Reference>, StorageProfile, Elem("StorageProfile")) \
  F(std::optional<bool>, OverrideVmDefault, Elem("overrideVmDefault")) \
  F(std::optional<std::int64_t>, Iops, Elem("iops")) \
  F(std::optional<std::int64_t>, VirtualQuantity, Elem("VirtualQuantity")) \
  F(std::string, VirtualQuantityUnit, Elem("VirtualQuantityUnit"))
QM_RECORD(QM_VCD_, DiskSettings)

#define QM_VCD_DiskSection(F) \
  F(std::vector<vcd::DiskSettings>, DiskSettings, Elem("DiskSettings"))
QM_RECORD(QM_VCD_, DiskSection)

#define QM_VCD_HardwareVersion(F) \
  F(std::string, Href, Attr("href")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Value, Text())
QM_RECORD(QM_VCD_, HardwareVersion)

#define QM_VCD_MediaSettings(F) \
  F(std::string, DeviceId, Elem("DeviceId")) \
  F(std::optional<vcd::Reference>, MediaImage, Elem("MediaImage")) \
  F(std::string, MediaType, Elem("MediaType")) \
  F(std::string, MediaState, Elem("MediaState")) \
  F(std::string, UnitNumber, Elem("UnitNumber")) \
  F(std::string, BusNumber, Elem("BusNumber")) \
  F(std::optional<std::string>, AdapterType, Elem("AdapterType"))
QM_RECORD(QM_VCD_, MediaSettings)

#define QM_VCD_MediaSection(F) \
  F(std::vector<vcd::MediaSettings>, MediaSettings, Elem("MediaSettings"))
QM_RECORD(QM_VCD_, MediaSection)

#define QM_VCD_MemoryResourceMb(F) \
  F(std::int64_t, Configured, Elem("Configured")) \
  F(std::optional<std::int64_t>, Reservation, Elem("Reservation")) \
  F(std::optional<std::int64_t>, Limit, Elem("Limit")) \
  F(std::string, SharesLevel, Elem("SharesLevel")) \
  F(std::optional<std::int64_t>, Shares, Elem("Shares"))
QM_RECORD(QM_VCD_, MemoryResourceMb)

#define QM_VCD_VmSpecSection(F) \
  F(std::optional<bool>, Modified, Attr("Modified")) \
  F(std::string, Info, Elem("Info", kOvfNs)) \
  F(std::string, OsType, Elem("OsType")) \
  F(std::string, Firmware, Elem("Firmware")) \
  F(std::int64_t, NumCpus, Elem("NumCpus")) \
  F(std::int64_t, NumCoresPerSocket, Elem("NumCoresPerSocket")) \
  F(vcd::CpuResourceMhz, CpuResourceMhz, Elem("CpuResourceMhz")) \
  F(vcd::MemoryResourceMb, MemoryResourceMb, Elem("MemoryResourceMb")) \
  F(std::optional<vcd::MediaSection>, MediaSection, Elem("MediaSection")) \
  F(vcd::DiskSection, DiskSection, Elem("DiskSection")) \
  F(vcd::HardwareVersion, HardwareVersion, Elem("HardwareVersion")) \
  F(std::string, VmToolsVersion, Elem("VmToolsVersion")) \
  F(std::string, VirtualCpuType, Elem("VirtualCpuType")) \
  F(std::optional<bool>, TimeSyncWithHost, Elem("TimeSyncWithHost"))
QM_RECORD(QM_VCD_, VmSpecSection)

#define QM_VCD_Vm(F) \
  F(vcd::XMLName, XMLName, XmlName("Vm")) \
  F(std::string, Id, Attr("id")) \
  F(std::int64_t, Status, Attr("status")) \
  F(bool, NeedsCustomization, Attr("needsCustomization")) \
  F(bool, NestedHypervisorEnabled, Attr("nestedHypervisorEnabled")) \
  F(std::vector<vcd::Link>, Link, Elem("Link")) \
  F(vcd::VAppParent, VAppParent, Elem("VAppParent")) \
  F(std::string, VAppScopedLocalId, Elem("VAppScopedLocalId")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(bool, Deployed, Attr("deployed")) \
  F(std::string, Description, Elem("Description")) \
  F(std::string, DateCreated, Elem("DateCreated")) \
  F(vcd::NetworkConnectionSection, NetworkConnectionSection, Elem("NetworkConnectionSection")) \
  F(vcd::OperatingSystemSection, OperatingSystemSection, Elem("OperatingSystemSection")) \
  F(std::optional<vcd::Reference>, StorageProfile, Elem("StorageProfile")) \
  F(vcd::BootOptions, BootOptions, Elem("BootOptions")) \
  F(std::optional<vcd::VCloudExtension>, VCloudExtension, Elem("VCloudExtension")) \
  F(vcd::VmSpecSection, VmSpecSection, Elem("VmSpecSection")) \
  F(vcd::GuestCustomizationSection, GuestCustomizationSection, Elem("GuestCustomizationSection")) \
  F(std::optional<vcd::ComputePolicy>, ComputePolicy, Elem("ComputePolicy")) \
  F(std::optional<vcd::VmCapabilities>, VmCapabilities, Elem("VmCapabilities")) \
  F(std::optional<vcd::VirtualHardwareSection>, VirtualHardwareSection, Elem("VirtualHardwareSection", kOvfNs))
QM_RECORD(QM_VCD_, Vm)

#define QM_VCD_Children(F) \
  F(std::vector<vcd::Vm>, Vm, Elem("Vm"))
QM_RECORD(QM_VCD_, Children)

#define QM_VCD_Owner(F) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Id, Attr("id")) \
  F(std::string, Type, Attr("type"))
QM_RECORD(QM_VCD_, Owner)

#define QM_VCD_Task(F) \
  F(vcd::XMLName, XMLName, XmlName("Task")) \
  F(std::string, Href, Attr("href")) \
  F(std::string, ID, Attr("id")) \
  F(vcd::Owner, Owner, Elem("Owner")) \
  F(std::string, Status, Attr("status")) \
  F(std::optional<vcd::TaskErr>, Error, Elem("Error"))
QM_RECORD(QM_VCD_, Task)

#define QM_VCD_Tasks(F) \
  F(std::vector<vcd::Task>, Task, Elem("Task"))
QM_RECORD(QM_VCD_, Tasks)

#define QM_VCD_NetworkService(F) \
  F(bool, IsEnabled, Elem("IsEnabled"))
QM_RECORD(QM_VCD_, NetworkService)

#define QM_VCD_Features(F) \
  F(vcd::NetworkService, NetworkService, Elem("NetworkService"))
QM_RECORD(QM_VCD_, Features)

#define QM_VCD_AllocatedIpAddresses(F) \
  F(std::string, IpAddress, Elem("IpAddress"))
QM_RECORD(QM_VCD_, AllocatedIpAddresses)

#define QM_VCD_IpRange(F) \
  F(std::string, EndAddress, Elem("EndAddress")) \
  F(std::string, StartAddress, Elem("StartAddress"))
QM_RECORD(QM_VCD_, IpRange)

#define QM_VCD_IpRanges(F) \
  F(std::vector<vcd::IpRange>, IpRange, Elem("IpRange"))
QM_RECORD(QM_VCD_, IpRanges)

#define QM_VCD_IpScope(F) \
  F(std::string, Dns1, Elem("Dns1")) \
  F(std::string, Dns2, Elem("Dns2")) \
  F(std::string, DnsSuffix, Elem("DnsSuffix")) \
  F(vcd::IpRanges, IpRanges, Elem("IpRanges")) \
  F(vcd::AllocatedIpAddresses, AllocatedIpAddresses, Elem("AllocatedIpAddresses")) \
  F(bool, IsInherited, Elem("IsInherited")) \
  F(std::string, Gateway, Elem("Gateway")) \
  F(std::string, Netmask, Elem("Netmask"))
QM_RECORD(QM_VCD_, IpScope)

#define QM_VCD_IpScopes(F) \
  F(std::vector<vcd::IpScope>, IpScope, Elem("IpScope"))
QM_RECORD(QM_VCD_, IpScopes)

#define QM_VCD_VMWExtension(F) \
  F(std::vector<vcd::Link>, Link, Elem("Link"))
QM_RECORD(QM_VCD_, VMWExtension)

#define QM_VCD_VimServerReferences(F) \
  F(std::vector<vcd::VimServerRef>, VimServerReference, Elem("VimServerReference", kExtNs))
QM_RECORD(QM_VCD_, VimServerReferences)

#define QM_VCD_AmqpSettings(F) \
  F(std::string, Host, Elem("AmqpHost")) \
  F(std::int64_t, Port, Elem("AmqpPort")) \
  F(std::string, Username, Elem("AmqpUsername")) \
  F(std::string, Exchange, Elem("AmqpExchange")) \
  F(std::string, VHost, Elem("AmqpVHost")) \
  F(bool, UseSSL, Elem("AmqpUseSSL")) \
  F(std::string, Prefix, Elem("AmqpPrefix"))
QM_RECORD(QM_VCD_, AmqpSettings)

#define QM_VCD_SystemSettings(F) \
  F(vcd::AmqpSettings, AmqpSettings, Elem("AmqpSettings"))
QM_RECORD(QM_VCD_, SystemSettings)

#define QM_VCD_DefaultComputePolicy(F) \
  F(std::string, Id, Attr("id"))
QM_RECORD(QM_VCD_, DefaultComputePolicy)

#define QM_VCD_RouterInfo(F) \
  F(std::string, ExternalIp, Elem("ExternalIp"))
QM_RECORD(QM_VCD_, RouterInfo)

#define QM_VCD_Session(F) \
  F(std::string, Org, Attr("org")) \
  F(std::vector<vcd::Link>, Link, Elem("Link")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, User, Attr("user")) \
  F(std::string, Roles, Attr("roles")) \
  F(std::string, LocationId, Attr("locationId")) \
  F(std::string, UserId, Attr("userId")) \
  F(vcd::AuthorizedLocations, AuthorizedLocations, Elem("AuthorizedLocations"))
QM_RECORD(QM_VCD_, Session)

#define QM_VCD_RightReference(F) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Href, Attr("href"))
QM_RECORD(QM_VCD_, RightReference)

#define QM_VCD_RightReferences(F) \
  F(std::vector<vcd::Link>, Link, Elem("Link")) \
  F(std::vector<vcd::RightReference>, RightReference, Elem("RightReference"))
QM_RECORD(QM_VCD_, RightReferences)

#define QM_VCD_VCloud(F) \
  F(vcd::RightReferences, RightReferences, Elem("RightReferences")) \
  F(std::string, Href, Attr("href")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Description, Elem("Description")) \
  F(vcd::OrganizationReferences, OrganizationReferences, Elem("OrganizationReferences")) \
  F(vcd::ProviderVdcReferences, ProviderVdcReferences, Elem("ProviderVdcReferences")) \
  F(vcd::Networks, Networks, Elem("Networks")) \
  F(std::string, Name, Attr("name")) \
  F(vcd::RoleReferences, RoleReferences, Elem("RoleReferences"))
QM_RECORD(QM_VCD_, VCloud)

#define QM_VCD_SmtpServerSettings(F) \
  F(bool, IsUseAuthentication, Elem("IsUseAuthentication")) \
  F(std::string, Host, Elem("Host")) \
  F(std::string, Username, Elem("Username")) \
  F(std::string, Password, Elem("Password"))
QM_RECORD(QM_VCD_, SmtpServerSettings)

#define QM_VCD_OrgEmailSettings(F) \
  F(std::string, Type, Attr("type")) \
  F(bool, IsDefaultOrgEmail, Elem("IsDefaultOrgEmail")) \
  F(std::string, FromEmailAddress, Elem("FromEmailAddress")) \
  F(std::string, DefaultSubjectPrefix, Elem("DefaultSubjectPrefix")) \
  F(bool, IsAlertEmailToAllAdmins, Elem("IsAlertEmailToAllAdmins")) \
  F(vcd::SmtpServerSettings, SmtpServerSettings, Elem("SmtpServerSettings")) \
  F(bool, IsDefaultSmtpServer, Elem("IsDefaultSmtpServer")) \
  F(std::string, AlertEmailTo, Elem("AlertEmailTo"))
QM_RECORD(QM_VCD_, OrgEmailSettings)

#define QM_VCD_OrgGeneralSettings(F) \
  F(std::int64_t, DelayAfterPowerOnSeconds, Elem("DelayAfterPowerOnSeconds")) \
  F(std::string, Type, Attr("type")) \
  F(bool, CanPublishCatalogs, Elem("CanPublishCatalogs")) \
  F(std::int64_t, DeployedVMQuota, Elem("DeployedVMQuota")) \
  F(std::int64_t, StoredVmQuota, Elem("StoredVmQuota")) \
  F(bool, UseServerBootSequence, Elem("UseServerBootSequence"))
QM_RECORD(QM_VCD_, OrgGeneralSettings)

#define QM_VCD_GroupAttributes(F) \
  F(std::string, GroupName, Elem("GroupName")) \
  F(std::string, Membership, Elem("Membership")) \
  F(std::string, MembershipIdentifier, Elem("MembershipIdentifier")) \
  F(std::string, BackLinkIdentifier, Elem("BackLinkIdentifier")) \
  F(std::string, ObjectClass, Elem("ObjectClass")) \
  F(std::string, ObjectIdentifier, Elem("ObjectIdentifier"))
QM_RECORD(QM_VCD_, GroupAttributes)

#define QM_VCD_UserAttributes(F) \
  F(std::string, GroupBackLinkIdentifier, Elem("GroupBackLinkIdentifier")) \
  F(std::string, ObjectClass, Elem("ObjectClass")) \
  F(std::string, Email, Elem("Email")) \
  F(std::string, Surname, Elem("Surname")) \
  F(std::string, Telephone, Elem("Telephone")) \
  F(std::string, GroupMembershipIdentifier, Elem("GroupMembershipIdentifier")) \
  F(std::string, ObjectIdentifier, Elem("ObjectIdentifier")) \
  F(std::string, UserName, Elem("UserName")) \
  F(std::string, FullName, Elem("FullName")) \
  F(std::string, GivenName, Elem("GivenName"))
QM_RECORD(QM_VCD_, UserAttributes)

#define QM_VCD_CustomOrgLdapSettings(F) \
  F(std::string, Password, Elem("Password")) \
  F(std::string, SearchBase, Elem("SearchBase")) \
  F(std::string, AuthenticationMechanism, Elem("AuthenticationMechanism")) \
  F(bool, IsGroupSearchBaseEnabled, Elem("IsGroupSearchBaseEnabled")) \
  F(std::int64_t, Port, Elem("Port")) \
  F(bool, IsSsl, Elem("IsSsl")) \
  F(std::string, Realm, Elem("Realm")) \
  F(std::string, GroupSearchBase, Elem("GroupSearchBase")) \
  F(std::string, HostName, Elem("HostName")) \
  F(bool, IsSslAcceptAll, Elem("IsSslAcceptAll")) \
  F(std::string, UserName, Elem("UserName")) \
  F(std::string, ConnectorType, Elem("ConnectorType")) \
  F(vcd::UserAttributes, UserAttributes, Elem("UserAttributes")) \
  F(vcd::GroupAttributes, GroupAttributes, Elem("GroupAttributes"))
QM_RECORD(QM_VCD_, CustomOrgLdapSettings)

#define QM_VCD_OrgLdapSettings(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, OrgLdapMode, Elem("OrgLdapMode")) \
  F(std::string, CustomUsersOu, Elem("CustomUsersOu")) \
  F(vcd::CustomOrgLdapSettings, CustomOrgLdapSettings, Elem("CustomOrgLdapSettings"))
QM_RECORD(QM_VCD_, OrgLdapSettings)

#define QM_VCD_OrgPasswordPolicySettings(F) \
  F(bool, AccountLockoutEnabled, Elem("AccountLockoutEnabled")) \
  F(std::int64_t, InvalidLoginsBeforeLockout, Elem("InvalidLoginsBeforeLockout")) \
  F(std::int64_t, AccountLockoutIntervalMinutes, Elem("AccountLockoutIntervalMinutes")) \
  F(std::string, Type, Attr("type"))
QM_RECORD(QM_VCD_, OrgPasswordPolicySettings)

#define QM_VCD_VAppLeaseSettings(F) \
  F(std::int64_t, DeploymentLeaseSeconds, Elem("DeploymentLeaseSeconds")) \
  F(std::int64_t, StorageLeaseSeconds, Elem("StorageLeaseSeconds")) \
  F(std::string, Type, Attr("type")) \
  F(bool, DeleteOnStorageLeaseExpiration, Elem("DeleteOnStorageLeaseExpiration"))
QM_RECORD(QM_VCD_, VAppLeaseSettings)

#define QM_VCD_VAppTemplateLeaseSettings(F) \
  F(std::int64_t, StorageLeaseSeconds, Elem("StorageLeaseSeconds")) \
  F(std::string, Type, Attr("type")) \
  F(bool, DeleteOnStorageLeaseExpiration, Elem("DeleteOnStorageLeaseExpiration"))
QM_RECORD(QM_VCD_, VAppTemplateLeaseSettings)

#define QM_VCD_Settings(F) \
  F(vcd::OrgGeneralSettings, OrgGeneralSettings, Elem("OrgGeneralSettings")) \
  F(vcd::OrgLdapSettings, OrgLdapSettings, Elem("OrgLdapSettings")) \
  F(vcd::OrgPasswordPolicySettings, OrgPasswordPolicySettings, Elem("OrgPasswordPolicySettings")) \
  F(std::string, Type, Attr("type")) \
  F(vcd::VAppLeaseSettings, VAppLeaseSettings, Elem("VAppLeaseSettings")) \
  F(vcd::VAppTemplateLeaseSettings, VAppTemplateLeaseSettings, Elem("VAppTemplateLeaseSettings")) \
  F(vcd::OrgEmailSettings, OrgEmailSettings, Elem("OrgEmailSettings"))
QM_RECORD(QM_VCD_, Settings)

#define QM_VCD_AdminOrg(F) \
  F(std::string, Name, Attr("name")) \
  F(vcd::Vdcs, Vdcs, Elem("Vdcs")) \
  F(vcd::Networks, Networks, Elem("Networks")) \
  F(bool, IsEnabled, Elem("IsEnabled")) \
  F(vcd::Settings, Settings, Elem("Settings")) \
  F(vcd::Catalogs, Catalogs, Elem("Catalogs")) \
  F(std::string, Description, Elem("Description")) \
  F(std::string, FullName, Elem("FullName")) \
  F(vcd::Users, Users, Elem("Users")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Id, Attr("id")) \
  F(vcd::Groups, Groups, Elem("Groups")) \
  F(vcd::RightReferences, RightReferences, Elem("RightReferences")) \
  F(vcd::RoleReferences, RoleReferences, Elem("RoleReferences"))
QM_RECORD(QM_VCD_, AdminOrg)

#define QM_VCD_Cpu(F) \
  F(std::int64_t, Limit, Elem("Limit")) \
  F(std::int64_t, Used, Elem("Used")) \
  F(std::int64_t, Overhead, Elem("Overhead")) \
  F(std::string, Units, Elem("Units")) \
  F(std::int64_t, Allocated, Elem("Allocated"))
QM_RECORD(QM_VCD_, Cpu)

#define QM_VCD_Memory(F) \
  F(std::int64_t, Limit, Elem("Limit")) \
  F(std::int64_t, Used, Elem("Used")) \
  F(std::int64_t, Overhead, Elem("Overhead")) \
  F(std::string, Units, Elem("Units")) \
  F(std::int64_t, Allocated, Elem("Allocated"))
QM_RECORD(QM_VCD_, Memory)

#define QM_VCD_ComputeCapacity(F) \
  F(vcd::Cpu, Cpu, Elem("Cpu")) \
  F(vcd::Memory, Memory, Elem("Memory"))
QM_RECORD(QM_VCD_, ComputeCapacity)

#define QM_VCD_NetworkPoolReference(F) \
  F(std::string, Id, Attr("id")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name"))
QM_RECORD(QM_VCD_, NetworkPoolReference)

#define QM_VCD_StorageCapacity(F) \
  F(std::string, Units, Elem("Units")) \
  F(std::int64_t, Allocated, Elem("Allocated")) \
  F(std::int64_t, Limit, Elem("Limit")) \
  F(std::int64_t, Used, Elem("Used")) \
  F(std::int64_t, Overhead, Elem("Overhead"))
QM_RECORD(QM_VCD_, StorageCapacity)

#define QM_VCD_AdminVdc(F) \
  F(std::string, Id, Attr("id")) \
  F(std::int64_t, VmQuota, Elem("VmQuota")) \
  F(bool, IsEnabled, Elem("IsEnabled")) \
  F(vcd::NetworkPoolReference, NetworkPoolReference, Elem("NetworkPoolReference")) \
  F(std::string, ResourceGuaranteedMemory, Elem("ResourceGuaranteedMemory")) \
  F(std::string, Name, Attr("name")) \
  F(std::int64_t, Status, Attr("status")) \
  F(std::string, Description, Elem("Description")) \
  F(vcd::ComputeCapacity, ComputeCapacity, Elem("ComputeCapacity")) \
  F(vcd::ResourceEntities, ResourceEntities, Elem("ResourceEntities")) \
  F(std::int64_t, NicQuota, Elem("NicQuota")) \
  F(std::int64_t, NetworkQuota, Elem("NetworkQuota")) \
  F(std::int64_t, VCpuInMhz, Elem("VCpuInMhz")) \
  F(std::string, Type, Attr("type")) \
  F(std::vector<vcd::Link>, Link, Elem("Link")) \
  F(std::string, AllocationModel, Elem("AllocationModel")) \
  F(vcd::Capabilities, Capabilities, Elem("Capabilities")) \
  F(bool, UsesFastProvisioning, Elem("UsesFastProvisioning")) \
  F(vcd::StorageCapacity, StorageCapacity, Elem("StorageCapacity")) \
  F(vcd::AvailableNetworks, AvailableNetworks, Elem("AvailableNetworks")) \
  F(std::string, ResourceGuaranteedCpu, Elem("ResourceGuaranteedCpu")) \
  F(bool, IsThinProvision, Elem("IsThinProvision")) \
  F(vcd::ProviderVdcReference, ProviderVdcReference, Elem("ProviderVdcReference")) \
  F(vcd::VdcStorageProfiles, VdcStorageProfiles, Elem("VdcStorageProfiles")) \
  F(vcd::DefaultComputePolicy, DefaultComputePolicy, Elem("DefaultComputePolicy"))
QM_RECORD(QM_VCD_, AdminVdc)

#define QM_VCD_LeaseSettingsSection(F) \
  F(vcd::OptionalTime, StorageLeaseExpiration, Elem("StorageLeaseExpiration")) \
  F(vcd::OptionalTime, DeploymentLeaseExpiration, Elem("DeploymentLeaseExpiration"))
QM_RECORD(QM_VCD_, LeaseSettingsSection)

#define QM_VCD_ParentNetwork(F) \
  F(std::string, Id, Attr("id")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name"))
QM_RECORD(QM_VCD_, ParentNetwork)

#define QM_VCD_SyslogServerSettings(F) \
  F(std::string, SyslogServerIp1, Elem("SyslogServerIp1")) \
  F(std::string, SyslogServerIp2, Elem("SyslogServerIp2"))
QM_RECORD(QM_VCD_, SyslogServerSettings)

#define QM_VCD_Configuration(F) \
  F(bool, RetainNetInfoAcrossDeployments, Elem("RetainNetInfoAcrossDeployments")) \
  F(vcd::Features, Features, Elem("Features")) \
  F(vcd::SyslogServerSettings, SyslogServerSettings, Elem("SyslogServerSettings")) \
  F(vcd::RouterInfo, RouterInfo, Elem("RouterInfo")) \
  F(vcd::IpScopes, IpScopes, Elem("IpScopes")) \
  F(vcd::ParentNetwork, ParentNetwork, Elem("ParentNetwork")) \
  F(std::string, FenceMode, Elem("FenceMode"))
QM_RECORD(QM_VCD_, Configuration)

#define QM_VCD_NetworkConfig(F) \
  F(std::vector<vcd::Configuration>, Configuration, Elem("Configuration")) \
  F(bool, IsDeployed, Elem("IsDeployed")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, NetworkName, Attr("networkName")) \
  F(std::string, Description, Elem("Description"))
QM_RECORD(QM_VCD_, NetworkConfig)

#define QM_VCD_NetworkConfigSection(F) \
  F(std::vector<vcd::NetworkConfig>, NetworkConfig, Elem("NetworkConfig")) \
  F(std::string, Type, Attr("type"))
QM_RECORD(QM_VCD_, NetworkConfigSection)

#define QM_VCD_Snapshot(F) \
  F(std::string, Type, Attr("type")) \
  F(std::string, PoweredOn, Attr("poweredOn")) \
  F(std::string, Name, Attr("name"))
QM_RECORD(QM_VCD_, Snapshot)

#define QM_VCD_SnapshotSection(F) \
  F(std::string, Type, Attr("type")) \
  F(std::vector<vcd::Snapshot>, Snapshot, Elem("Snapshot"))
QM_RECORD(QM_VCD_, SnapshotSection)

#define QM_VCD_VApp(F) \
  F(std::string, Type, Attr("type")) \
  F(std::int64_t, Status, Attr("status")) \
  F(std::vector<vcd::Link>, Link, Elem("Link")) \
  F(vcd::Files, Files, Elem("Files")) \
  F(vcd::VAppParent, VAppParent, Elem("VAppParent")) \
  F(bool, InMaintenanceMode, Elem("InMaintenanceMode")) \
  F(bool, AutoNature, Elem("autoNature")) \
  F(std::string, Id, Attr("id")) \
  F(bool, OvfDescriptorUploaded, Attr("ovfDescriptorUploaded")) \
  F(vcd::Children, Children, Elem("Children")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Description, Elem("Description")) \
  F(std::vector<vcd::Owner>, Owner, Elem("Owner")) \
  F(bool, Deployed, Attr("deployed")) \
  F(std::string, DateCreated, Elem("DateCreated")) \
  F(vcd::LeaseSettingsSection, LeaseSettingsSection, Elem("LeaseSettingsSection")) \
  F(vcd::NetworkConfigSection, NetworkConfigSection, Elem("NetworkConfigSection")) \
  F(vcd::SnapshotSection, SnapshotSection, Elem("SnapshotSection")) \
  F(std::optional<vcd::Tasks>, Tasks, Elem("Tasks"))
QM_RECORD(QM_VCD_, VApp)

#define QM_VCD_Role(F) \
  F(std::string, Id, Attr("id")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(vcd::RightReferences, RightReferences, Elem("RightReferences"))
QM_RECORD(QM_VCD_, Role)

#define QM_VCD_User(F) \
  F(std::string, Id, Attr("id")) \
  F(std::string, EmailAddress, Elem("EmailAddress")) \
  F(bool, IsGroupRole, Elem("IsGroupRole")) \
  F(vcd::GroupReferences, GroupReferences, Elem("GroupReferences")) \
  F(bool, IsExternal, Elem("IsExternal")) \
  F(std::int64_t, DeployedVmQuota, Elem("DeployedVmQuota")) \
  F(std::string, Name, Attr("name")) \
  F(std::string, Description, Elem("Description")) \
  F(bool, IsEnabled, Elem("IsEnabled")) \
  F(std::string, NameInSource, Elem("NameInSource")) \
  F(bool, IsAlertEnabled, Elem("IsAlertEnabled")) \
  F(std::string, Password, Elem("Password")) \
  F(std::vector<vcd::Role>, Role, Elem("Role")) \
  F(std::string, IM, Elem("IM")) \
  F(std::string, AlertEmailPrefix, Elem("AlertEmailPrefix")) \
  F(std::string, AlertEmail, Elem("AlertEmail")) \
  F(bool, IsDefaultCached, Elem("IsDefaultCached")) \
  F(std::int64_t, StoredVmQuota, Elem("StoredVmQuota")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, FullName, Elem("FullName")) \
  F(std::string, Telephone, Elem("Telephone")) \
  F(bool, IsLocked, Elem("IsLocked")) \
  F(std::optional<std::string>, ProviderType, Elem("ProviderType"))
QM_RECORD(QM_VCD_, User)

#define QM_VCD_VimServer(F) \
  F(std::string, Id, Attr("id")) \
  F(std::string, Href, Attr("href")) \
  F(std::string, Type, Attr("type")) \
  F(std::string, Name, Attr("name")) \
  F(core::Uuid, Uuid, Elem("Uuid", kExtNs)) \
  F(std::string, Username, Elem("Username", kExtNs)) \
  F(std::string, Url, Elem("Url", kExtNs)) \
  F(std::string, VcVersion, Elem("VcVersion", kExtNs)) \
  F(bool, IsEnabled, Elem("IsEnabled", kExtNs)) \
  F(bool, IsConnected, Elem("IsConnected", kExtNs))
QM_RECORD(QM_VCD_, VimServer)


// ---- extension services and rights: replies ----

#define QM_VCD_ApiFilter(F) F(std::string, UrlPattern, Elem("UrlPattern", kExtNs))
QM_RECORD(QM_VCD_, ApiFilter)

#define QM_VCD_ExtensionServices(F) F(std::vector<vcd::Link>, Link, Elem("Link"))
QM_RECORD(QM_VCD_, ExtensionServices)

#define QM_VCD_AdminServiceRecord(F)             \
  F(std::string, Name, Attr("name"))             \
  F(std::string, Namespace, Attr("namespace"))   \
  F(std::string, Href, Attr("href"))
QM_RECORD(QM_VCD_, AdminServiceRecord)

#define QM_VCD_ExtensionQueryResultRecords(F) \
  F(std::vector<vcd::AdminServiceRecord>, AdminServiceRecord, Elem("AdminServiceRecord"))
QM_RECORD(QM_VCD_, ExtensionQueryResultRecords)

#define QM_VCD_ExtensionService(F)                                                  \
  F(vcd::XMLName, XMLName, XmlName("Service"))                                      \
  F(std::string, ID, Attr("id"))                                                    \
  F(std::string, Name, Attr("name"))                                                \
  F(std::string, Namespace, Elem("Namespace"))                                      \
  F(bool, Enabled, Elem("Enabled"))                                                 \
  F(std::string, RoutingKey, Elem("RoutingKey"))                                    \
  F(std::string, Exchange, Elem("Exchange"))                                        \
  F(std::vector<vcd::ApiFilter>, ApiFilters, Elem("ApiFilters>ApiFilter", kExtNs)) \
  F(std::vector<vcd::Link>, Link, Elem("Link"))
QM_RECORD(QM_VCD_, ExtensionService)

#define QM_VCD_ExtensionRightRef(F)   \
  F(std::string, Href, Attr("href")) \
  F(std::string, Name, Attr("name"))
QM_RECORD(QM_VCD_, ExtensionRightRef)

#define QM_VCD_ExtensionRightRefs(F)            \
  F(std::vector<vcd::Link>, Link, Elem("Link")) \
  F(std::vector<vcd::ExtensionRightRef>, RightRefs, Elem("Right"))
QM_RECORD(QM_VCD_, ExtensionRightRefs)

#define QM_VCD_ExtensionRight(F)                         \
  F(std::string, ID, Attr("id"))                         \
  F(std::string, Href, Attr("href"))                     \
  F(std::string, Name, Attr("name"))                     \
  F(std::string, Description, Elem("Description"))       \
  F(std::string, RightType, Elem("RightType"))           \
  F(std::string, Category, Elem("Category"))             \
  F(std::string, BundleKey, Elem("BundleKey"))           \
  F(std::string, ServiceNamespace, Elem("ServiceNamespace"))
QM_RECORD(QM_VCD_, ExtensionRight)

// ---- extension services and rights: request bodies ----

#define QM_VCD_ApiFilterToSend(F) F(std::string, UrlPattern, Elem("vmext:UrlPattern"))
QM_RECORD(QM_VCD_, ApiFilterToSend)

#define QM_VCD_ExtensionServiceToRegister(F)                                                  \
  F(vcd::XMLName, XMLName, XmlName("vmext:Service"))                                          \
  F(std::string, Xmlns, Attr("xmlns").Fixed(kCoreNs))                                         \
  F(std::string, XmlnsVmext, Attr("xmlns:vmext").Fixed(kExtNs))                               \
  F(std::string, Name, Attr("name"))                                                          \
  F(std::string, Namespace, Elem("vmext:Namespace"))                                          \
  F(bool, Enabled, Elem("vmext:Enabled").Fixed("true"))                                       \
  F(std::string, RoutingKey, Elem("vmext:RoutingKey"))                                        \
  F(std::string, Exchange, Elem("vmext:Exchange"))                                            \
  F(std::vector<vcd::ApiFilterToSend>, ApiFilters, Elem("vmext:ApiFilters>vmext:ApiFilter"))
QM_RECORD(QM_VCD_, ExtensionServiceToRegister)

#define QM_VCD_ExtensionServiceToEdit(F)                                                      \
  F(vcd::XMLName, XMLName, XmlName("vmext:Service"))                                          \
  F(std::string, Xmlns, Attr("xmlns").Fixed(kCoreNs))                                         \
  F(std::string, XmlnsVmext, Attr("xmlns:vmext").Fixed(kExtNs))                               \
  F(std::string, ID, Attr("id"))                                                              \
  F(std::string, Name, Attr("name"))                                                          \
  F(std::string, Namespace, Elem("vmext:Namespace"))                                          \
  F(bool, Enabled, Elem("vmext:Enabled"))                                                     \
  F(std::string, RoutingKey, Elem("vmext:RoutingKey"))                                        \
  F(std::string, Exchange, Elem("vmext:Exchange"))                                            \
  F(std::vector<vcd::ApiFilterToSend>, ApiFilters, Elem("vmext:ApiFilters>vmext:ApiFilter"))
QM_RECORD(QM_VCD_, ExtensionServiceToEdit)

#define QM_VCD_ExtensionRightToRegister(F)                            \
  F(vcd::XMLName, XMLName, XmlName("vcloud:Right"))                   \
  F(std::string, XmlnsVcloud, Attr("xmlns:vcloud").Fixed(kCoreNs))    \
  F(std::string, Name, Attr("name"))                                  \
  F(std::string, Description, Elem("vcloud:Description"))             \
  F(std::string, Category, Elem("vcloud:Category"))                   \
  F(std::string, BundleKey, Elem("vcloud:BundleKey"))                 \
  F(std::string, ServiceNamespace, Elem("vcloud:ServiceNamespace"))
QM_RECORD(QM_VCD_, ExtensionRightToRegister)

// Only the href of the right reference is filled; name and type go out empty.
#define QM_VCD_RightReferencesToAdd(F)                 \
  F(vcd::XMLName, XMLName, XmlName("OrgRights"))       \
  F(std::string, Xmlns, Attr("xmlns").Fixed(kCoreNs))  \
  F(std::vector<vcd::RightReference>, RightReference, Elem("RightReference"))
QM_RECORD(QM_VCD_, RightReferencesToAdd)

}  // namespace quillmark::vcd
