// Public Cloud Director documents, read in place from the shared folder: each
// decodes, and its stored form holds what the document shows.
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "fakes/temp_dir/temp_dir.h"
#include "vcd_client/records/codec.h"
#include "vcd_client/records/samples_dir.h"
#include "vcd_client/records/vcd_records.h"

namespace quillmark::vcd_records {
namespace {

// Joins decoding and encoding behind one signature, so records of different types can sit in one
// map: document text in, stored JSON text out. A decode error is passed on unchanged, and the test
// prints its text.
template <class T>
core::Result<std::string> DecodeAndStore(std::string_view doc) {
  auto rec = DecodeXml<T>(doc);
  if (!rec) return std::unexpected(rec.error());
  return EncodeStored(*rec);
}

using Store = std::function<core::Result<std::string>(std::string_view)>;
// Keys are the names used in the kind column of kTable. The test looks them up with at(), which
// throws on an unknown key, so a new kind needs its entry here before a row can use it. The
// unnamed namespace keeps this map apart from the kKinds of the streaming tests, which has another
// value type.
const std::map<std::string, Store, std::less<>> kKinds = {
    {"SupportedVersions", DecodeAndStore<vcd::SupportedVersions>},
    {"Session", DecodeAndStore<vcd::Session>},
    {"VCloud", DecodeAndStore<vcd::VCloud>},
    {"AdminOrg", DecodeAndStore<vcd::AdminOrg>},
    {"AdminVdc", DecodeAndStore<vcd::AdminVdc>},
    {"VApp", DecodeAndStore<vcd::VApp>},
    {"Vm", DecodeAndStore<vcd::Vm>},
    {"User", DecodeAndStore<vcd::User>},
    {"VimServerReferences", DecodeAndStore<vcd::VimServerReferences>},
};

// One row checks one value. Rows may share a document; it is then read and decoded again for each
// of them, so no row depends on another.
struct Sample {
  // Relative to the samples folder. An absolute path would replace that folder when the two are
  // joined with the / operator.
  std::string file;
  std::string kind;
  // A number is a zero-based index: /Children/Vm/1/Name is the name of the second Vm in the list.
  // So a row with an index also checks the order and that the list is long enough.
  std::string pointer;   // into the stored JSON
  // Parsed before it is compared, so a JSON string needs its own quotes inside the raw literal:
  // R"("20.0")" is the string 20.0, while 7160 is a number and null is JSON null.
  std::string expected;  // JSON text of the value
};

// Rows wrap this in std::string because the conversion from string_view is explicit.
constexpr std::string_view kFogVApp = "fog-vcloud-director/VApp_api9.0__get_vapp.yml-0.xml";
constexpr std::string_view kCore = "http://www.vmware.com/vcloud/v1.5";

// Besides plain values, the rows pin how the stored form shows things that are easy to mix up. A
// null row needs the key to be present with a null value, which differs from the empty string that
// other rows expect. OvfDescriptorUploaded is a JSON boolean, but a snapshot's PoweredOn is the
// string "false". VirtualQuantity 5368709120 is above 4294967296, so it would not survive a 32-bit
// field.
const std::vector<Sample> kTable = {
    {"go-vcloud-director/TestSamlAdfsAuthenticate_RESP_api_versions@819fed66.golden", "SupportedVersions",
     "/VersionInfo/0/Version", R"("20.0")"},
    {"go-vcloud-director/TestSamlAdfsAuthenticate_RESP_api_versions@eb95cac4.golden", "SupportedVersions",
     "/VersionInfo/17/ProviderLoginUrl", R"("https://192.168.1.109/cloudapi/1.0.0/sessions/provider")"},
    {"go-vcloud-director/TestSamlAdfsAuthenticate_RESP_api_sessions.golden", "Session", "/LocationId",
     R"("c196c6f0-5c31-4929-a626-b29b2c9ff5ab@cb33a646-6652-4628-95b0-24bd981783b6")"},
    {"go-vcloud-director/TestSamlAdfsAuthenticate_RESP_api_sessions.golden", "Session",
     "/AuthorizedLocations/Location/LocationId",
     R"("c196c6f0-5c31-4929-a626-b29b2c9ff5ab@cb33a646-6652-4628-95b0-24bd981783b6")"},
    {"go-vcloud-director/TestSamlAdfsAuthenticate_RESP_api_sessions.golden", "Session", "/UserId",
     R"("urn:vcloud:user:8fd38079-b31c-4dfd-99f2-7073b3f7ec90")"},
    {"vcloud-rest/Session_System_api5.1__get_vimServers.yml-0.xml", "Session", "/Org", R"("System")"},
    {"jclouds-vcloud-director/session.xml", "Session", "/AuthorizedLocations/Location/LocationId", R"("")"},
    {"libcloud-vcloud_1_5/api_sessions.xml", "Session", "/Link/0/Rel", R"("down")"},
    {"ruby_vcloud_sdk/vcloud_response.xml", "VCloud", "/RoleReferences/RoleReference/0/Name",
     R"("Organization Administrator")"},
    {"ruby_vcloud_sdk/vcloud_response.xml", "VCloud", "/ProviderVdcReferences/ProviderVdcReference", "null"},
    {"jclouds-vcloud-director/org/admin/org.xml", "AdminOrg", "/Name", R"("JClouds")"},
    {"jclouds-vcloud-director/org/admin/org.xml", "AdminOrg", "/Vdcs/Vdc/0/Name", R"("Cluster01-JClouds")"},
    {"jclouds-vcloud-director/org/admin/org.xml", "AdminOrg", "/Settings/OrgGeneralSettings/DeployedVMQuota", "0"},
    {"jclouds-vcloud-director/user/user.xml", "User", "/Telephone", R"("555-1234")"},
    {"jclouds-vcloud-director/user/user.xml", "User", "/Role/0/Name", R"("vApp User")"},
    {"jclouds-vcloud-director/user/user.xml", "User", "/ProviderType", "null"},
    {"fog-vcloud-director/Vdc_api9.0__get_vdc.yml-0.xml", "AdminVdc", "/Name", R"("RedHat VDC 2")"},
    {"fog-vcloud-director/Vdc_api9.0__get_vdc.yml-0.xml", "AdminVdc", "/ComputeCapacity/Cpu/Allocated", "7160"},
    {"fog-vcloud-director/Vdc_api9.0__get_vdc.yml-0.xml", "AdminVdc",
     "/VdcStorageProfiles/VdcStorageProfileList/0/Name", R"("*")"},
    {"fog-vcloud-director/Vdc_api9.0__get_vdc.yml-0.xml", "AdminVdc", "/DefaultComputePolicy/Id", R"("")"},
    {"libcloud-vcloud_1_5/api_vdc_3d9ae28c_1de9_4307_8107_9356ff8ba6d0.xml", "AdminVdc",
     "/VdcStorageProfiles/VdcStorageProfileList", "null"},
    {std::string(kFogVApp), "VApp", "/Name", R"("cfme-vapp")"},
    {std::string(kFogVApp), "VApp", "/OvfDescriptorUploaded", "true"},
    {std::string(kFogVApp), "VApp", "/LeaseSettingsSection/StorageLeaseExpiration",
     R"("2018-06-07T15:42:23.757+02:00")"},
    {std::string(kFogVApp), "VApp", "/LeaseSettingsSection/DeploymentLeaseExpiration", R"("")"},
    {std::string(kFogVApp), "VApp", "/Children/Vm/0/XMLName",
     R"({"Space":"http://www.vmware.com/vcloud/v1.5","Local":"Vm"})"},
    {std::string(kFogVApp), "VApp", "/Children/Vm/0/VCloudExtension", "null"},
    {std::string(kFogVApp), "VApp", "/Children/Vm/1/Name", R"("Web Server VM")"},
    {std::string(kFogVApp), "VApp", "/Children/Vm/0/GuestCustomizationSection/VirtualMachineId",
     R"("8dc9990c-a55a-418e-8e21-5942a20b93ef")"},
    {std::string(kFogVApp), "VApp", "/Children/Vm/0/VirtualHardwareSection/Xmlns", R"("")"},
    {std::string(kFogVApp), "VApp", "/Children/Vm/0/VirtualHardwareSection/Items/0/Connection",
     R"({"IpAddressingMode":"DHCP","PrimaryNetworkConnection":true})"},
    {std::string(kFogVApp), "VApp", "/Children/Vm/0/VirtualHardwareSection/Items/3/HostResource/BusSubType",
     R"("lsilogicsas")"},
    {std::string(kFogVApp), "VApp", "/Children/Vm/0/VirtualHardwareSection/Items/3/VirtualQuantity",
     "5368709120"},
    {"fog-vcloud-director/VApp_api9.0_no-children__get_vapps-novms.yml-1.xml", "VApp", "/Children/Vm", "null"},
    {"manageiq-providers-vmware/VApp_api5.1__refresher.yml-6.xml", "VApp", "/SnapshotSection/Snapshot/0/PoweredOn",
     R"("false")"},
    {"jclouds-vcloud-director/vapp/vApp.xml", "VApp", "/Children/Vm/0/XMLName/Local", R"("Vm")"},
    {"libcloud-vcloud_1_5/api_vApp_vapp_8c57a5b6_e61b_48ca_8a78_3b70ee65ef6a.xml", "VApp",
     "/Children/Vm/0/XMLName/Local", R"("Vm")"},
    {"fog-vcloud-director/Vm_api9.0__get_vm.yml-0.xml", "Vm", "/VmCapabilities/MemoryHotAddEnabled", "true"},
    {"jclouds-vcloud-director/vm/vm.xml", "Vm", "/XMLName/Space", R"("http://www.vmware.com/vcloud/v1.5")"},
    {"libcloud-vcloud_1_5/api_vApp_vm_test.xml", "Vm", "/XMLName/Local", R"("Vm")"},
    {"vcloud-rest/VMWVimServerReferences_api5.1__get_vimServers.yml-1.xml", "VimServerReferences",
     "/VimServerReference/0/Name", R"("vcenter-test")"},
};

// Each row goes file, decoder of its kind, stored JSON, then one value looked up by pointer. An
// ASSERT ends the whole test at the first row that cannot be read, decoded or found, while a wrong
// value is noted and the next row still runs.
TEST(Samples, DecodeAndStoreWhatTheDocumentShows) {
  const SamplesLookup& samples = Samples();
  // The opt-out counts only when the folder was not found. With the folder in place the rows run
  // even if QUILLMARK_SKIP_SAMPLES=1 is set.
  if (samples.dir.empty()) {
    if (samples.opted_out) GTEST_SKIP() << "QUILLMARK_SKIP_SAMPLES=1: " << samples.problem;
    FAIL() << "sample documents missing: " << samples.problem << "; QUILLMARK_SKIP_SAMPLES=1 runs without them";
  }
  for (const Sample& s : kTable) {
    // The assertions below do not name the row, so this trace is what ties a failure to its file
    // and pointer.
    SCOPED_TRACE(s.file + " " + s.pointer);
    auto doc = core::ReadFile((samples.dir / s.file).string());
    ASSERT_TRUE(doc) << doc.error().Text();
    auto stored = kKinds.at(s.kind)(*doc);
    ASSERT_TRUE(stored) << stored.error().Text();
    const auto json = nlohmann::json::parse(*stored);
    // A pointer that is not empty must start with a slash, or this constructor throws.
    const nlohmann::json::json_pointer ptr(s.pointer);
    // Tested before at(), which would throw on a missing key. This way the failure shows the whole
    // stored text, and a missing key is told apart from a null value.
    ASSERT_TRUE(json.contains(ptr)) << *stored;
    // Both sides are parsed values, so the spacing and key order of an expected object, as in the
    // Connection row, do not matter.
    EXPECT_EQ(json.at(ptr), nlohmann::json::parse(s.expected));
  }
}

// A missing folder fails the run unless opted out; a worktree below the
// checkout's folder finds the folder beside the checkout.
TEST(Samples, MissingFolderFailsUnlessOptedOut) {
  // Two separate trees: one gets a samples folder, the other stays bare. The search climbs to the
  // file system root, so the "none above" cases also need the folders above the temporary one to
  // hold no shared/vcd-samples.
  fakes::TempDir with, without;
  const std::filesystem::path base(with.Path()), bare(without.Path());
  const std::filesystem::path samples = base / "shared" / "vcd-samples";
  std::filesystem::create_directories(samples);
  // Exists but holds no vcd-samples, so the lookup fails on the missing subfolder and not on a
  // missing parent.
  std::filesystem::create_directories(base / "elsewhere");
  // Named strings because the cases keep only their c_str() pointers, which stay valid as long as
  // these strings live unchanged.
  const std::string shared = (base / "shared").string();
  const std::string elsewhere = (base / "elsewhere").string();
  struct Case {
    std::string name;
    // Null stands for an unset variable, as getenv reports it; "" is a variable that is set but
    // empty.
    const char* shared_dir;
    const char* skip;
    // Need not exist, since only its parents are searched. For wt/branch under base the lookup
    // tries base/wt/shared/vcd-samples first, then base/shared/vcd-samples, and stops there.
    std::filesystem::path source_dir;
    std::filesystem::path want_dir;  // empty: not found
    bool want_opted_out;
  } cases[] = {
      {"checkout beside the folder", nullptr, nullptr, base / "checkout", samples, false},
      {"worktree deeper down", nullptr, nullptr, base / "wt" / "branch", samples, false},
      {"variable names the folder", shared.c_str(), nullptr, bare / "checkout", samples, false},
      {"empty variable counts as unset", "", nullptr, base / "wt" / "branch", samples, false},
      {"variable names a folder without samples", elsewhere.c_str(), nullptr, base / "checkout", {}, false},
      {"variable wins over the folder above, opted out", elsewhere.c_str(), "1", base / "checkout", {}, true},
      {"none above", nullptr, nullptr, bare / "wt" / "branch", {}, false},
      {"none above, opted out", nullptr, "1", bare / "wt" / "branch", {}, true},
      {"only 1 opts out", nullptr, "yes", bare / "checkout", {}, false},
  };
  for (const auto& c : cases) {
    // Calls FindSamples and not Samples(), which keeps its first result for the life of the
    // process and so could not show one case after another.
    const SamplesLookup got = FindSamples(c.shared_dir, c.skip, c.source_dir);
    EXPECT_EQ(got.dir, c.want_dir) << c.name;
    EXPECT_EQ(got.opted_out, c.want_opted_out) << c.name;
    // The problem text is empty exactly when a folder was found. Opting out does not clear it,
    // since the skip message prints it.
    EXPECT_EQ(got.problem.empty(), !c.want_dir.empty()) << c.name << ": " << got.problem;
  }
}

}  // namespace
}  // namespace quillmark::vcd_records
