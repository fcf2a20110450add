// Decode + stored-JSON encode of entity documents against a bare parse of the
// same bytes. Prints MB/s of both, their ratio and the CPU time per VM document.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/allocator.h"
#include "vcd_client/records/codec.h"
#include "vcd_client/records/vcd_records.h"

namespace {

using namespace quillmark;

// CPU time of the whole process, with all its threads and system calls. Time spent waiting for a
// processor does not count, so other programs on the machine disturb a figure less than they would
// with a wall clock. PerRun uses only the difference of two readings.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Builds one Vm element by appending its sections to a string in a fixed order. Apart from the
// root flag, only the index changes the content, so every run of the benchmark sees the same
// bytes. For the indexes 0 to 9 the elements are also equally long, since the id has a fixed width
// and the name takes one digit.
std::string VmElement(int i, bool root) {
  // Both variable parts are zero-padded hex: i = 1 gives 00000001-1111-4222-8333-000000001eef,
  // because 7919 is 1eef in hex.
  const std::string id = fmt::format("{:08x}-1111-4222-8333-{:012x}", i, i * 7919);
  // The namespace declarations are needed only when the element is a document of its own. Inside a
  // VApp it inherits them from the enclosing tag, and repeating them would only make each child
  // larger.
  std::string vm = fmt::format(
      R"(<Vm{} needsCustomization="false" nestedHypervisorEnabled="false" deployed="true" status="4" name="vm-{}" id="urn:vcloud:vm:{}" href="https://vcd.example/api/vApp/vm-{}" type="application/vnd.vmware.vcloud.vm+xml">)",
      root ? R"( xmlns="http://www.vmware.com/vcloud/v1.5" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData" xmlns:vssd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData" xmlns:vmext="http://www.vmware.com/vcloud/extension/v1.5")"
           : "",
      i, id, id);
  // Nineteen links per VM, each repeating its rel in the attribute, in the action path and in the
  // media type. They make this part heavy in attributes, while the sections after it consist
  // mostly of small text elements.
  for (const char* rel : {"power:powerOff", "power:reboot", "power:reset", "power:shutdown", "power:suspend",
                          "undeploy", "edit", "remove", "down", "screen:thumbnail", "media:insertMedia",
                          "media:ejectMedia", "disk:attach", "disk:detach", "installVmwareTools", "customizeAtNextPowerOn",
                          "snapshot:create", "reconfigureVm", "up"}) {
    vm += fmt::format(R"(<Link rel="{}" href="https://vcd.example/api/vApp/vm-{}/action/{}" type="application/vnd.vmware.vcloud.{}+xml"/>)",
                      rel, id, rel, rel);
  }
  vm += "<Description>A database machine</Description>";
  vm += R"(<VmSpecSection Modified="false"><ovf:Info>The configuration parameters for logical VM</ovf:Info><OsType>centos64Guest</OsType><Firmware>bios</Firmware><NumCpus>4</NumCpus><NumCoresPerSocket>2</NumCoresPerSocket>)"
        R"(<CpuResourceMhz><Configured>0</Configured><Reservation>0</Reservation><Limit>-1</Limit><SharesLevel>NORMAL</SharesLevel><Shares>4000</Shares></CpuResourceMhz>)"
        R"(<MemoryResourceMb><Configured>8192</Configured><Reservation>0</Reservation><Limit>-1</Limit><SharesLevel>NORMAL</SharesLevel><Shares>81920</Shares></MemoryResourceMb>)"
        R"(<MediaSection><MediaSettings><DeviceId>3002</DeviceId><MediaType>ISO</MediaType><MediaState>DISCONNECTED</MediaState><UnitNumber>0</UnitNumber><BusNumber>1</BusNumber><AdapterType>1</AdapterType></MediaSettings></MediaSection>)"
        R"(<DiskSection>)";
  // Three disks with the ids 2000 to 2002, whose SizeMb grows with the index: 16384, 32768 and
  // 49152.
  for (int d = 0; d < 3; ++d) {
    // VirtualQuantity is the size in bytes. For the first disk 16384 * 1048576 is 17179869184,
    // more than a 32-bit int holds, so the product has to start from the LL constant.
    vm += fmt::format(
        R"(<DiskSettings><DiskId>{}</DiskId><SizeMb>{}</SizeMb><UnitNumber>{}</UnitNumber><BusNumber>0</BusNumber><AdapterType>5</AdapterType><ThinProvisioned>true</ThinProvisioned><StorageProfile href="https://vcd.example/api/vdcStorageProfile/sp" id="urn:vcloud:vdcstorageProfile:sp" type="application/vnd.vmware.vcloud.vdcStorageProfile+xml" name="gold"/><overrideVmDefault>false</overrideVmDefault><iops>0</iops><VirtualQuantity>{}</VirtualQuantity><VirtualQuantityUnit>byte</VirtualQuantityUnit></DiskSettings>)",
        2000 + d, 16384 * (d + 1), d, 16384LL * (d + 1) * 1048576);
  }
  vm += R"(</DiskSection><HardwareVersion href="https://vcd.example/api/vdc/1/hwv/vmx-14" type="application/vnd.vmware.vcloud.virtualHardwareVersion+xml">vmx-14</HardwareVersion><VmToolsVersion>10346</VmToolsVersion><VirtualCpuType>VM64</VirtualCpuType><TimeSyncWithHost>false</TimeSyncWithHost></VmSpecSection>)";
  vm += R"(<ovf:VirtualHardwareSection ovf:transport=""><ovf:Info>Virtual hardware requirements</ovf:Info><ovf:System><vssd:ElementName>Virtual Hardware Family</vssd:ElementName><vssd:InstanceID>0</vssd:InstanceID><vssd:VirtualSystemIdentifier>vm</vssd:VirtualSystemIdentifier><vssd:VirtualSystemType>vmx-14</vssd:VirtualSystemType></ovf:System>)";
  // Eight items with the same children, which differ only in the numbers taken from n, such as
  // InstanceID 2000 to 2007. Connection and HostResource declare the vcloud prefix themselves,
  // since no enclosing tag binds it.
  for (int n = 0; n < 8; ++n) {
    vm += fmt::format(
        R"(<ovf:Item><rasd:Address>00:50:56:01:00:{:02x}</rasd:Address><rasd:AddressOnParent>{}</rasd:AddressOnParent><rasd:AutomaticAllocation>true</rasd:AutomaticAllocation><rasd:Connection vcloud:ipAddressingMode="POOL" vcloud:ipAddress="10.0.0.{}" vcloud:primaryNetworkConnection="true" xmlns:vcloud="http://www.vmware.com/vcloud/v1.5">net-{}</rasd:Connection><rasd:Description>Item {}</rasd:Description><rasd:ElementName>Hard disk {}</rasd:ElementName><rasd:HostResource vcloud:storageProfileHref="https://vcd.example/api/vdcStorageProfile/sp" vcloud:busType="6" vcloud:busSubType="lsilogicsas" vcloud:capacity="16384" vcloud:iops="0" vcloud:storageProfileOverrideVmDefault="false" xmlns:vcloud="http://www.vmware.com/vcloud/v1.5"></rasd:HostResource><rasd:InstanceID>{}</rasd:InstanceID><rasd:ResourceSubType>lsilogicsas</rasd:ResourceSubType><rasd:ResourceType>17</rasd:ResourceType><rasd:VirtualQuantity>17179869184</rasd:VirtualQuantity></ovf:Item>)",
        n, n, n, n, n, n, 2000 + n);
  }
  vm += "</ovf:VirtualHardwareSection>";
  vm += R"(<NetworkConnectionSection href="https://vcd.example/api/vApp/vm/networkConnectionSection/" type="application/vnd.vmware.vcloud.networkConnectionSection+xml"><ovf:Info>Network connections</ovf:Info><PrimaryNetworkConnectionIndex>0</PrimaryNetworkConnectionIndex>)";
  // The MAC and IP addresses are formed from n in the same way as in the hardware items above, so
  // connection 0 agrees with item 0 and connection 1 with item 1.
  for (int n = 0; n < 2; ++n) {
    vm += fmt::format(
        R"(<NetworkConnection needsCustomization="false" network="net-{}"><NetworkConnectionIndex>{}</NetworkConnectionIndex><IpAddress>10.0.0.{}</IpAddress><IsConnected>true</IsConnected><MACAddress>00:50:56:01:00:{:02x}</MACAddress><IpAddressAllocationMode>POOL</IpAddressAllocationMode><NetworkAdapterType>VMXNET3</NetworkAdapterType></NetworkConnection>)",
        n, n, n, n);
  }
  vm += "</NetworkConnectionSection>";
  vm += fmt::format(
      R"(<GuestCustomizationSection><ovf:Info>Guest customization</ovf:Info><Enabled>true</Enabled><ChangeSid>false</ChangeSid><VirtualMachineId>{}</VirtualMachineId><JoinDomainEnabled>false</JoinDomainEnabled><UseOrgSettings>false</UseOrgSettings><AdminPasswordEnabled>true</AdminPasswordEnabled><AdminPasswordAuto>true</AdminPasswordAuto><AdminAutoLogonEnabled>false</AdminAutoLogonEnabled><AdminAutoLogonCount>0</AdminAutoLogonCount><ResetPasswordRequired>false</ResetPasswordRequired><ComputerName>vm-{}</ComputerName></GuestCustomizationSection>)",
      id, i);
  vm += R"(<OperatingSystemSection ovf:id="107" osType="centos64Guest"><ovf:Info>OS</ovf:Info><ovf:Description>CentOS 4/5/6/7 (64-bit)</ovf:Description></OperatingSystemSection>)";
  vm += R"(<VCloudExtension required="false"><vmext:VmVimInfo><vmext:VmVimObjectRef><vmext:VimServerRef href="https://vcd.example/api/admin/extension/vimServer/1" id="urn:vcloud:vimserver:1" name="vc1" type="application/vnd.vmware.admin.vmwvirtualcenter+xml"/><vmext:MoRef>vm-1234</vmext:MoRef><vmext:VimObjectType>VIRTUAL_MACHINE</vmext:VimObjectType></vmext:VmVimObjectRef><vmext:HostVimObjectRef><vmext:VimServerRef href="https://vcd.example/api/admin/extension/vimServer/1" id="urn:vcloud:vimserver:1" name="vc1" type="application/vnd.vmware.admin.vmwvirtualcenter+xml"/><vmext:MoRef>host-42</vmext:MoRef><vmext:VimObjectType>HOST</vmext:VimObjectType></vmext:HostVimObjectRef></vmext:VmVimInfo></VCloudExtension>)";
  vm += R"(<DateCreated>2024-05-01T10:00:00.500+02:00</DateCreated><VAppScopedLocalId>db</VAppScopedLocalId>)";
  vm += R"(<VmCapabilities><MemoryHotAddEnabled>true</MemoryHotAddEnabled><CpuHotAddEnabled>false</CpuHotAddEnabled></VmCapabilities><BootOptions><BootDelay>0</BootDelay><EnterBIOSSetup>false</EnterBIOSSetup></BootOptions>)";
  vm += R"(<StorageProfile href="https://vcd.example/api/vdcStorageProfile/sp" id="urn:vcloud:vdcstorageProfile:sp" name="gold" type="application/vnd.vmware.vcloud.vdcStorageProfile+xml"/>)";
  vm += R"(<ComputePolicy><VmPlacementPolicy href="https://vcd.example/cloudapi/1.0.0/vdcComputePolicies/p" id="urn:vcloud:vdcComputePolicy:p" name="placement"/><VmPlacementPolicyFinal>false</VmPlacementPolicyFinal><VmSizingPolicy href="https://vcd.example/cloudapi/1.0.0/vdcComputePolicies/s" id="urn:vcloud:vdcComputePolicy:s" name="sizing"/><VmSizingPolicyFinal>false</VmSizingPolicyFinal></ComputePolicy>)";
  vm += "</Vm>";
  return vm;
}

// Wraps the given number of VMs in one VApp. Its tag declares the prefixes that the VMs rely on,
// which is why VmElement is called below with root set to false. With zero VMs the Children
// element is simply empty.
std::string VAppDocument(int vms) {
  std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<VApp xmlns="http://www.vmware.com/vcloud/v1.5" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData" xmlns:vssd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData" xmlns:vmext="http://www.vmware.com/vcloud/extension/v1.5" ovfDescriptorUploaded="true" deployed="true" status="4" name="bench" id="urn:vcloud:vapp:1" type="application/vnd.vmware.vcloud.vApp+xml">)"
                    R"(<Link rel="down" href="https://vcd.example/api/vApp/vapp-1/owner" type="application/vnd.vmware.vcloud.owner+xml"/>)"
                    R"(<LeaseSettingsSection><ovf:Info>Lease</ovf:Info><DeploymentLeaseInSeconds>0</DeploymentLeaseInSeconds><StorageLeaseExpiration>2024-06-07T15:42:23.757+02:00</StorageLeaseExpiration><DeploymentLeaseExpiration></DeploymentLeaseExpiration></LeaseSettingsSection>)"
                    R"(<Owner type="application/vnd.vmware.vcloud.owner+xml"><User href="https://vcd.example/api/admin/user/1" name="admin" type="application/vnd.vmware.admin.user+xml"/></Owner>)"
                    R"(<InMaintenanceMode>false</InMaintenanceMode><Children>)";
  for (int i = 0; i < vms; ++i) doc += VmElement(i, false);
  doc += "</Children><DateCreated>2024-05-01T10:00:00.000+02:00</DateCreated></VApp>";
  return doc;
}

// Many short elements with attributes and no text, all under a single parent, in contrast to the
// nested VM documents. The cost per element and attribute weighs more here than the cost of text.
std::string VmReferences(int count) {
  std::string doc = R"(<AdminVdc xmlns="http://www.vmware.com/vcloud/v1.5" name="vdc" id="urn:vcloud:vdc:1"><ResourceEntities>)";
  for (int i = 0; i < count; ++i) {
    // The index stands in hex in href and id but in decimal in the name: i = 255 gives 000000ff in
    // the first two and vm-255 in the last.
    doc += fmt::format(
        R"(<ResourceEntity href="https://vcd.example/api/vApp/vm-{:08x}-1111-4222-8333-444455556666" id="urn:vcloud:vm:{:08x}-1111-4222-8333-444455556666" name="vm-{}" type="application/vnd.vmware.vcloud.vm+xml"/>)",
        i, i, i);
  }
  doc += "</ResourceEntities></AdminVdc>";
  return doc;
}

// Seconds of CPU per run of `f`, over enough runs to last about a third of a second.
template <class F>
double PerRun(F&& f) {
  // One run that is not timed, so that first-time costs, such as growing the output string
  // DecodeAndStore shares between its runs, stay out of the result.
  f();
  int runs = 1;
  // Times batches of 1, 2, 4 and more runs until one uses over 0.3 s, and takes the result from
  // that batch alone. At 1 ms a run, 256 runs use 0.256 s and are too few; 512 use 0.512 s and
  // give 0.512 / 512. The function has to use CPU time, because the loop has no other exit.
  for (;;) {
    const double start = CpuSeconds();
    for (int i = 0; i < runs; ++i) f();
    const double spent = CpuSeconds() - start;
    if (spent > 0.3) return spent / runs;
    runs *= 2;
  }
}

// load_buffer parses a copy of its own, so the text stays intact for the next run. The tree is
// freed on return, which makes its release part of the measured time. A parse error aborts, as the
// speed of a failed parse would mean nothing.
void ParseOnce(const std::string& doc) {
  pugi::xml_document d;
  if (!d.load_buffer(doc.data(), doc.size(), pugi::parse_default, pugi::encoding_utf8)) std::abort();
}

// T has to be the record type that fits the document, since a failed decode aborts. The record is
// destroyed on return, so its release is measured just as that of the tree is in ParseOnce.
template <class T>
void DecodeAndStoreOnce(const std::string& doc, std::string& out) {
  auto rec = vcd_records::DecodeXml<T>(doc);
  if (!rec) std::abort();
  // Each run starts with an empty string, but the memory it has already grown to normally stays
  // with it.
  out.clear();
  vcd_records::AppendStored(out, *rec);
}

double BareParse(const std::string& doc) {
  return PerRun([&] { ParseOnce(doc); });
}

// The output string lives outside the lambda so that all runs share it; as a local of each run it
// would add its allocations to every measurement.
template <class T>
double DecodeAndStore(const std::string& doc) {
  std::string out;
  return PerRun([&] { DecodeAndStoreOnce<T>(doc, out); });
}

// A megabyte is 10^6 bytes here: 200000 bytes in 0.001 s are 200 MB/s.
double Mbps(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  // The service's allocator settings: without them the top of the heap goes back
  // to the kernel between runs whenever the pattern of a contender lets it, and
  // the page faults of growing it again swamp a run of either contender.
  core::TuneAllocator();
  // The documents are built once, before either mode starts, so that formatting them never falls
  // into a timed run.
  const std::string vapp = VAppDocument(10);
  const std::string refs = VmReferences(1000);
  // A Vm as the root of its own document, hence the namespace declarations.
  const std::string vm = VmElement(1, true);

  // "--runs N [vapp|refs|vm]": the contenders N times without timing, for
  // instruction-count profilers; optionally one document only.
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--runs") {
    // Text that is not a number reads as 0, and then the loop does nothing.
    const int runs = std::atoi(argv[2]);
    // Empty stands for all three documents. A name that matches none of them leaves every
    // iteration without work.
    const std::string_view only = argc == 4 ? argv[3] : "";
    std::string out;
    for (int i = 0; i < runs; ++i) {
      if (only.empty() || only == "vapp") {
        ParseOnce(vapp);
        DecodeAndStoreOnce<vcd::VApp>(vapp, out);
      }
      if (only.empty() || only == "refs") {
        ParseOnce(refs);
        DecodeAndStoreOnce<vcd::AdminVdc>(refs, out);
      }
      if (only.empty() || only == "vm") {
        ParseOnce(vm);
        DecodeAndStoreOnce<vcd::Vm>(vm, out);
      }
    }
    return 0;
  }

  // Best of three rounds, the contenders alternating: the machine is shared.
  double vapp_parse = 1e9, vapp_ours = 1e9, refs_parse = 1e9, refs_ours = 1e9, vm_ours = 1e9;
  // Each figure keeps the minimum of its rounds, because interference can only add time. The start
  // value of 1e9 seconds is above any real measurement, so the first round always replaces it.
  for (int round = 0; round < 3; ++round) {
    vapp_parse = std::min(vapp_parse, BareParse(vapp));
    vapp_ours = std::min(vapp_ours, DecodeAndStore<vcd::VApp>(vapp));
    refs_parse = std::min(refs_parse, BareParse(refs));
    refs_ours = std::min(refs_ours, DecodeAndStore<vcd::AdminVdc>(refs));
    // This document has no bare parse beside it, since only its absolute time is reported.
    vm_ours = std::min(vm_ours, DecodeAndStore<vcd::Vm>(vm));
  }

  // The ratio divides the parse time by the decode time, which equals decode speed over parse
  // speed. With 1 ms for the parse and 2 ms for decode and store it is 0.50; higher is better.
  std::printf("vApp with 10 VMs (%zu bytes): decode+store %.1f MB/s, bare parse %.1f MB/s, ratio %.2f\n",
              vapp.size(), Mbps(vapp.size(), vapp_ours), Mbps(vapp.size(), vapp_parse), vapp_parse / vapp_ours);
  std::printf("1000 VM references (%zu bytes): decode+store %.1f MB/s, bare parse %.1f MB/s, ratio %.2f\n",
              refs.size(), Mbps(refs.size(), refs_ours), Mbps(refs.size(), refs_parse), refs_parse / refs_ours);
  std::printf("one VM document (%zu bytes): %.1f us CPU for decode+store\n", vm.size(), vm_ours * 1e6);
  // The worse of the two ratios counts, so a gain on one kind of document cannot hide a loss on
  // the other.
  const double ratio = std::min(vapp_parse / vapp_ours, refs_parse / refs_ours);
  std::printf("figure records_ratio_vs_parse %.2f\n", ratio);
  std::printf("figure records_cpu_us_per_vm_document %.1f\n", vm_ours * 1e6);
  return 0;
}
