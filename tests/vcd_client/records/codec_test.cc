/*
 * Exercises the record codec from both ends: XML and JSON text is decoded into typed records, and
 * records are encoded back to stored JSON or XML request bodies. Most tests feed a literal
 * document to DecodeXml or DecodeJson, assert that the result holds a value, and only then read
 * fields or compare EncodeStored output as text. Failure cases compare the error text, so message
 * wording, key order and indentation are part of the contract here. Later tests push size, depth,
 * list and namespace limits, then check the request bodies. The tests share no mutable state and
 * can run in any order.
 */
#include "vcd_client/records/codec.h"

#include <gtest/gtest.h>

#include "vcd_client/records/vcd_json_records.h"
#include "vcd_client/records/vcd_records.h"
#include "vcd_client/records/vdc_wire.h"

namespace quillmark::vcd_records {
namespace {

// Must equal the limit the decoder enforces, which the tests also see spelled as 100000 in the
// error text. Lists of exactly this length must decode and one more element must fail, so a
// changed limit means changing both.
constexpr std::size_t kMaxListElementsForTest = 100'000;

// The second VersionInfo has no prefix and no default namespace is declared, so it belongs to no
// namespace, unlike its ns2 sibling. Both must still land in the same list, in document order.
TEST(XmlDecode, ReadsVersionListByLocalName) {
  constexpr std::string_view kDoc = R"(<?xml version="1.0" encoding="UTF-8"?>
<ns2:SupportedVersions xmlns:ns2="http://www.vmware.com/vcloud/versions">
  <ns2:VersionInfo deprecated="true"><ns2:Version>36.0</ns2:Version><ns2:LoginUrl>https://h/api/sessions</ns2:LoginUrl></ns2:VersionInfo>
  <VersionInfo deprecated="false">
    <Version>37.1</Version><LoginUrl>https://h/api/sessions</LoginUrl>
    <ProviderLoginUrl>https://h/cloudapi/1.0.0/sessions/provider</ProviderLoginUrl>
    <MediaTypeMapping><MediaType>x</MediaType></MediaTypeMapping>
  </VersionInfo>
</ns2:SupportedVersions>)";
  auto v = DecodeXml<vcd::SupportedVersions>(kDoc);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->VersionInfo.size(), 2u);
  EXPECT_TRUE(v->VersionInfo[0].Deprecated);
  EXPECT_EQ(v->VersionInfo[0].Version, "36.0");
  // The first entry has no ProviderLoginUrl element, and a missing string element reads as empty
  // rather than failing the decode.
  EXPECT_EQ(v->VersionInfo[0].ProviderLoginUrl, "");
  EXPECT_FALSE(v->VersionInfo[1].Deprecated);
  EXPECT_EQ(v->VersionInfo[1].ProviderLoginUrl, "https://h/cloudapi/1.0.0/sessions/provider");
}

// The root element name is checked before a record is accepted, and the name that matched is kept
// in XMLName together with the resolved namespace URI.
TEST(XmlDecode, TaskErrorNeedsErrorRoot) {
  auto e = DecodeXml<vcd::TaskErr>(R"(<Error xmlns="http://www.vmware.com/vcloud/v1.5" message="no access" majorErrorCode="403"/>)");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->Message, "no access");
  EXPECT_EQ(e->XMLName, (vcd::XMLName{std::string(kCoreNs), "Error"}));
  // This page is well-formed XML, so it gets past the parser and is refused only by the root name
  // check. That keeps a gateway's HTML page from decoding into an error record with an empty
  // message.
  auto wrong = DecodeXml<vcd::TaskErr>("<html><body>bad gateway</body></html>");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "expected element type <Error> but have <html>");
}

TEST(StoredJson, EntityWithLinks) {
  auto e = DecodeXml<vcd::Entity>(R"(<Entity type="t" name="n" id="urn:x"><Link rel="alternate" href="https://h/a?x=1&amp;y=2" type="application/vnd+xml"/><Description>d &lt;b&gt;</Description></Entity>)");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(EncodeStored(*e),
            R"({"Type":"t","Name":"n","Id":"urn:x","Link":[{"Href":"https://h/a?x=1\u0026y=2","Id":"","Type":"application/vnd+xml","Name":"","Rel":"alternate"}],"Description":"d \u003cb\u003e"})");
  // A list that was never filled is stored as null, while empty strings stay as "".
  EXPECT_EQ(EncodeStored(vcd::Entity{}), R"({"Type":"","Name":"","Id":"","Link":null,"Description":""})");
}

// DecodeJsonInto writes over an existing record, so a value set beforehand survives when its key
// is absent. Unknown members, whether scalars or nested objects, are skipped without an error.
TEST(JsonDecode, KeysIgnoreCaseAndMissingKeysKeepValues) {
  vcd_json::Session s;
  s.LocationID = "kept";
  ASSERT_TRUE(DecodeJsonInto(R"({"LINK":[{"HREF":"h","rel":"down","unknown":1}],"other":{"a":[1,2]}})", s));
  ASSERT_EQ(s.Link.size(), 1u);
  EXPECT_EQ(s.Link[0].Href, "h");
  EXPECT_EQ(s.Link[0].Rel, "down");
  EXPECT_EQ(s.LocationID, "kept");
  // Output uses the record's own key spelling, so LINK and HREF in the input come back as link and
  // href.
  EXPECT_EQ(EncodeStored(s), R"({"link":[{"href":"h","id":"","type":"","name":"","rel":"down"}],"locationId":"kept"})");
}

// An empty list has two stored forms, and the record must remember which one applies: [] was
// present in the input, null was absent or explicitly null. Collapsing the two would change stored
// data after a plain decode and encode.
TEST(JsonDecode, EmptyArrayStaysAnArrayButAbsentListIsNull) {
  auto from_array = DecodeJson<vcd_json::Entity>(R"({"id":"a","link":[]})");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(EncodeStored(*from_array), R"({"id":"a","type":"","name":"","link":[]})");
  auto absent = DecodeJson<vcd_json::Entity>(R"({"id":"a"})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(EncodeStored(*absent), R"({"id":"a","type":"","name":"","link":null})");
  auto null_list = DecodeJson<vcd_json::Entity>(R"({"id":"a","link":null})");
  ASSERT_TRUE(null_list);
  EXPECT_EQ(EncodeStored(*null_list), R"({"id":"a","type":"","name":"","link":null})");
}

}  // namespace
}  // namespace quillmark::vcd_records

namespace quillmark::vcd_records {
namespace {

// Leaves the Vm element open so that Vm() can append a body and the end tag. The default namespace
// declared here also covers unprefixed elements in the body, which the namespace cases below rely
// on.
constexpr std::string_view kVmHead =
    R"(<Vm xmlns="http://www.vmware.com/vcloud/v1.5" xmlns:vmext="http://www.vmware.com/vcloud/extension/v1.5" id="urn:vcloud:vm:1" name="vm1" status="4">)";

std::string Vm(std::string_view body) { return std::string(kVmHead) + std::string(body) + "</Vm>"; }

// Covers an optional section both absent and present. When absent it must be stored as an explicit
// null, not left out, and XMLName must come first in the stored object.
TEST(XmlDecode, VmExtensionDataAndElementName) {
  auto bare = DecodeXml<vcd::Vm>(Vm("<VmSpecSection><NumCpus>2</NumCpus></VmSpecSection>"));
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_FALSE(bare->VCloudExtension.has_value());
  EXPECT_EQ(bare->XMLName, (vcd::XMLName{std::string(kCoreNs), "Vm"}));
  const std::string stored = EncodeStored(*bare);
  EXPECT_NE(stored.find(R"("VCloudExtension":null)"), std::string::npos);
  EXPECT_TRUE(stored.starts_with(R"({"XMLName":{"Space":"http://www.vmware.com/vcloud/v1.5","Local":"Vm"},"Id":"urn:vcloud:vm:1",)"))
      << stored;

  // The outer VCloudExtension is in the default namespace while its content is in the vmext one,
  // so both have to be resolved within one subtree. The two MoRef values differ to show that
  // sibling references are not mixed up.
  auto with = DecodeXml<vcd::Vm>(Vm(R"(<VCloudExtension required="false"><vmext:VmVimInfo>
      <vmext:VmVimObjectRef><vmext:MoRef>vm-42</vmext:MoRef><vmext:VimObjectType>VIRTUAL_MACHINE</vmext:VimObjectType></vmext:VmVimObjectRef>
      <vmext:HostVimObjectRef><vmext:VimServerRef href="h" id="i" type="t" name="vc"/><vmext:MoRef>host-1</vmext:MoRef></vmext:HostVimObjectRef>
    </vmext:VmVimInfo></VCloudExtension>)"));
  ASSERT_TRUE(with) << with.error().Text();
  ASSERT_TRUE(with->VCloudExtension.has_value());
  EXPECT_EQ(with->VCloudExtension->VmVimInfo.VmVimObjectRef.MoRef, "vm-42");
  EXPECT_EQ(with->VCloudExtension->VmVimInfo.HostVimObjectRef.VimServerRef.Name, "vc");
  EXPECT_EQ(with->VCloudExtension->VmVimInfo.HostVimObjectRef.MoRef, "host-1");

  auto other_root = DecodeXml<vcd::Vm>("<VApp/>");
  ASSERT_FALSE(other_root);
  EXPECT_EQ(other_root.error().Text(), "expected element type <Vm> but have <VApp>");
}

// The same section is written with several prefixes and URIs. Only the URI may decide the match: a
// familiar ovf prefix bound to another URI must not decode.
TEST(XmlDecode, NamespacesMatchByUriNotPrefix) {
  struct Case {
    std::string name;
    std::string section;
    bool decoded;
  };
  // The last row has no xmlns of its own, so it inherits the core namespace from kVmHead and is
  // therefore not the OVF section.
  const std::vector<Case> cases = {
      {"ovf prefix", R"(<ovf:VirtualHardwareSection xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ns10="urn:x"><ovf:Info>hw</ovf:Info></ovf:VirtualHardwareSection>)", true},
      {"other prefix", R"(<vcloud:VirtualHardwareSection xmlns:vcloud="http://schemas.dmtf.org/ovf/envelope/1"><vcloud:Info>hw</vcloud:Info></vcloud:VirtualHardwareSection>)", true},
      {"default namespace", R"(<VirtualHardwareSection xmlns="http://schemas.dmtf.org/ovf/envelope/1"><Info>hw</Info></VirtualHardwareSection>)", true},
      {"ovf prefix on another URI", R"(<ovf:VirtualHardwareSection xmlns:ovf="urn:not-ovf"><ovf:Info>hw</ovf:Info></ovf:VirtualHardwareSection>)", false},
      {"core namespace", R"(<VirtualHardwareSection><Info>hw</Info></VirtualHardwareSection>)", false},
  };
  for (const Case& c : cases) {
    auto vm = DecodeXml<vcd::Vm>(Vm(c.section));
    // A section in the wrong namespace is skipped like an unknown element. The decode as a whole
    // succeeds and only the optional stays empty.
    ASSERT_TRUE(vm) << c.name << ": " << vm.error().Text();
    ASSERT_EQ(vm->VirtualHardwareSection.has_value(), c.decoded) << c.name;
    if (c.decoded) {
      EXPECT_EQ(vm->VirtualHardwareSection->Info, "hw") << c.name;
      EXPECT_EQ(vm->VirtualHardwareSection->Xmlns, "") << c.name;  // declarations never fill fields
    }
  }
}

// Attributes follow a different rule from elements: a default namespace does not apply to an
// unprefixed attribute. The prefixes vcloud and ns13 are bound to the same URI, and both
// attributes are found through it.
TEST(XmlDecode, NamespacedAttributesNeedTheirNamespace) {
  auto vm = DecodeXml<vcd::Vm>(Vm(R"(<ovf:VirtualHardwareSection xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"
      xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData">
    <ovf:Item><rasd:Connection vcloud:ipAddressingMode="POOL" primaryNetworkConnection="true" xmlns:vcloud="http://www.vmware.com/vcloud/v1.5">net</rasd:Connection>
      <rasd:HostResource ns13:capacity="5120" xmlns:ns13="http://www.vmware.com/vcloud/v1.5">disk</rasd:HostResource>
      <rasd:VirtualQuantity> 5368709120 </rasd:VirtualQuantity></ovf:Item></ovf:VirtualHardwareSection>)"));
  ASSERT_TRUE(vm) << vm.error().Text();
  const auto& item = vm->VirtualHardwareSection->Items.at(0);
  EXPECT_EQ(item.Connection.IpAddressingMode, "POOL");
  EXPECT_FALSE(item.Connection.PrimaryNetworkConnection);  // unprefixed: no namespace
  EXPECT_EQ(item.HostResource.Capacity, "5120");
  EXPECT_EQ(item.HostResource.Value, "disk");
  // White space around the number is ignored. The value is 5 * 2^30, which does not fit in 32
  // bits, so the field has to be 64 bits wide.
  EXPECT_EQ(item.VirtualQuantity, 5368709120);
}

// Times are normalised when stored but never moved to another zone. Trailing zeros of the fraction
// go, so .500 becomes .5 and .000 vanishes along with its dot; a zero offset is written as Z, and
// other offsets stay as given.
TEST(StoredJson, LeaseTimesKeepOffsetAndDropTrailingZeros) {
  struct Case {
    std::string text;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"2024-05-01T10:00:00.500+02:00", "2024-05-01T10:00:00.5+02:00"},
      {"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.123456789-05:30", "2024-05-01T10:00:00.123456789-05:30"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
  };
  for (const Case& c : cases) {
    // The second lease element is left empty in each case, so the expected text can run on into
    // the next key. That pins the end of the first value as well, and a leftover zero or suffix
    // would break the match.
    const std::string doc = "<VApp><LeaseSettingsSection><StorageLeaseExpiration>" + c.text +
                            "</StorageLeaseExpiration><DeploymentLeaseExpiration/></LeaseSettingsSection></VApp>";
    auto vapp = DecodeXml<vcd::VApp>(doc);
    ASSERT_TRUE(vapp) << c.text << ": " << vapp.error().Text();
    EXPECT_NE(EncodeStored(*vapp).find(R"("LeaseSettingsSection":{"StorageLeaseExpiration":")" + c.stored +
                                       R"(","DeploymentLeaseExpiration":""})"),
              std::string::npos)
        << c.text;
  }
}

// An empty wrapper element yields an object whose inner list is null, whereas an absent optional
// section such as Tasks is null itself.
TEST(StoredJson, VdcWithoutStorageProfilesAndOptionalTasks) {
  auto vdc = DecodeXml<vcd::AdminVdc>("<AdminVdc><VdcStorageProfiles/></AdminVdc>");
  ASSERT_TRUE(vdc);
  EXPECT_NE(EncodeStored(*vdc).find(R"("VdcStorageProfiles":{"VdcStorageProfileList":null})"), std::string::npos);
  auto vapp = DecodeXml<vcd::VApp>(R"(<VApp><Tasks><Task status="error" id="t1"><Error message="boom"/></Task></Tasks></VApp>)");
  ASSERT_TRUE(vapp) << vapp.error().Text();
  ASSERT_TRUE(vapp->Tasks.has_value());
  // Using at(0) turns a missing task into an exception that fails the test, which makes the plain
  // [0] below valid.
  ASSERT_TRUE(vapp->Tasks->Task.at(0).Error.has_value());
  EXPECT_EQ(vapp->Tasks->Task[0].Error->Message, "boom");
  EXPECT_EQ(vapp->Tasks->Task[0].XMLName.Local, "Task");
  EXPECT_NE(EncodeStored(vcd::VApp{}).find(R"("Tasks":null)"), std::string::npos);
}

// Upper case, braces, the urn:uuid: prefix and missing hyphens are accepted, and all are stored in
// the lower-case hyphenated form.
TEST(XmlDecode, VimServerUuidForms) {
  struct Case {
    std::string text;
    std::string stored;  // empty: must fail
  };
  // Absent and empty differ: with no Uuid element the field keeps the all-zero UUID, but an
  // element that is present and empty is an error.
  const std::vector<Case> cases = {
      {"<Uuid>AA293526-5117-46B0-BE64-7948BC1C00E2</Uuid>", "aa293526-5117-46b0-be64-7948bc1c00e2"},
      {"<Uuid>{aa293526-5117-46b0-be64-7948bc1c00e2}</Uuid>", "aa293526-5117-46b0-be64-7948bc1c00e2"},
      {"<Uuid>urn:uuid:aa293526-5117-46b0-be64-7948bc1c00e2</Uuid>", "aa293526-5117-46b0-be64-7948bc1c00e2"},
      {"<Uuid>aa293526511746b0be647948bc1c00e2</Uuid>", "aa293526-5117-46b0-be64-7948bc1c00e2"},
      {"", "00000000-0000-0000-0000-000000000000"},
      {"<Uuid></Uuid>", ""},
      {"<Uuid>not-a-uuid</Uuid>", ""},
  };
  for (const Case& c : cases) {
    std::string element = c.text;
    // Adds the prefix to the start and end tags. The insertion is 6 characters and "Uuid>" is 5,
    // so resuming at at + 11 lands just past the match. For "<Uuid>" the match is at 1, moves to
    // 7, and the search goes on from 12; resuming at the old position would find the same tag
    // forever.
    for (auto at = element.find("Uuid>"); at != std::string::npos; at = element.find("Uuid>", at + 11)) {
      element.insert(at, "vmext:");
    }
    const std::string doc =
        R"(<vmext:VimServer xmlns:vmext="http://www.vmware.com/vcloud/extension/v1.5" name="vc">)" + element +
        "</vmext:VimServer>";
    auto vs = DecodeXml<vcd::VimServer>(doc);
    if (c.stored.empty()) {
      ASSERT_FALSE(vs) << c.text;
      EXPECT_TRUE(vs.error().Text().starts_with("VimServer.Uuid: invalid UUID")) << vs.error().Text();
      continue;
    }
    ASSERT_TRUE(vs) << c.text << ": " << vs.error().Text();
    EXPECT_NE(EncodeStored(*vs).find(R"("Uuid":")" + c.stored + '"'), std::string::npos) << c.text;
  }
}

// Errors name the record and field, then quote the offending text. An empty integer element counts
// as zero, unlike an empty UUID.
TEST(XmlDecode, ScalarTextRules) {
  struct Case {
    std::string name;
    std::string section;  // inside VmSpecSection
    std::string error;  // empty: decodes
    std::int64_t cpus = 0;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so it must be
  // refused rather than wrapped. The attribute case closes the section opened by the loop and
  // opens a second one, because the loop's own start tag has no room for an attribute. The
  // 500-character value is quoted as 64 characters plus "...", which keeps error messages short.
  const std::vector<Case> cases = {
      {"empty integer is zero", "<NumCpus></NumCpus>", "", 0},
      {"white space around", "<NumCpus>\n  4 \n</NumCpus>", "", 4},
      {"negative", "<NumCpus>-1</NumCpus>", "", -1},
      {"letters", "<NumCpus>4x</NumCpus>", R"(VmSpecSection.NumCpus: invalid integer "4x")"},
      {"out of range", "<NumCpus>9223372036854775808</NumCpus>",
       R"(VmSpecSection.NumCpus: invalid integer "9223372036854775808")"},
      {"bad boolean", "<TimeSyncWithHost>yes</TimeSyncWithHost>",
       R"(VmSpecSection.TimeSyncWithHost: invalid boolean "yes")"},
      {"bad attribute", R"(<NumCoresPerSocket>1</NumCoresPerSocket></VmSpecSection><VmSpecSection Modified="maybe">)",
       R"(VmSpecSection.Modified: invalid boolean "maybe")"},
      {"long text is cut", "<NumCpus>" + std::string(500, 'z') + "</NumCpus>",
       "VmSpecSection.NumCpus: invalid integer \"" + std::string(64, 'z') + "...\""},
  };
  for (const Case& c : cases) {
    auto vm = DecodeXml<vcd::Vm>(Vm("<VmSpecSection>" + c.section + "</VmSpecSection>"));
    if (!c.error.empty()) {
      ASSERT_FALSE(vm) << c.name;
      EXPECT_EQ(vm.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(vm) << c.name << ": " << vm.error().Text();
    EXPECT_EQ(vm->VmSpecSection.NumCpus, c.cpus) << c.name;
  }
  // The same error format applies to an attribute on the root element.
  auto status = DecodeXml<vcd::Vm>(R"(<Vm status="four"/>)");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), R"(Vm.Status: invalid integer "four")");
  // This record decodes from a root named C, so it does not insist on a root name the way Vm and
  // TaskErr do. Optional integers that were not given are stored as null, which keeps them
  // distinct from a real 0 or -1.
  auto optional_ints = DecodeXml<vcd::CpuResourceMhz>("<C><Configured>1</Configured><Limit>-1</Limit></C>");
  ASSERT_TRUE(optional_ints);
  EXPECT_EQ(EncodeStored(*optional_ints),
            R"({"Configured":1,"Reservation":null,"Limit":-1,"SharesLevel":"","Shares":null})");
}

// Text is collected from all pieces of the element: "a & ", "<b>" from the CDATA section, " c" and
// "d". The comment adds nothing but must not end the collection, and the inner space before c is
// kept.
TEST(XmlDecode, TextJoinsCharacterDataAndCdata) {
  auto e = DecodeXml<vcd::Entity>("<Entity><Description>a &amp; <![CDATA[<b>]]> c<!-- x -->d</Description></Entity>");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->Description, "a & <b> cd");
}

TEST(BadInput, FailsClearlyWithoutCrashOrExpansion) {
  // Expanding lol2 would multiply the text by four at each level. The document is refused for
  // having a DOCTYPE at all, so no entity is ever resolved.
  const std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]><Entity name="&lol2;"/>)";
  struct Case {
    std::string name;
    std::string doc;
    std::string error_start;
  };
  // Offset 14 is the byte right after <Entity name=" and holds 0xC3, which opens a two-byte
  // sequence that 0x28 cannot complete. The last two rows share one message because internal and
  // external entities are stopped by the same rule.
  const std::vector<Case> cases = {
      {"truncated", "<VApp name=\"x\"><Children><Vm>", "XML syntax error: "},
      {"empty", "", "XML syntax error: "},
      {"not XML", "<html", "XML syntax error: "},
      {"invalid UTF-8", "<Entity name=\"\xC3\x28\"/>", "invalid UTF-8 at offset 14"},
      {"entity expansion", laughs, "XML document type declarations are not accepted"},
      {"external entity", R"(<!DOCTYPE e [<!ENTITY x SYSTEM "file:///etc/passwd">]><Entity name="&x;"/>)",
       "XML document type declarations are not accepted"},
  };
  for (const Case& c : cases) {
    auto e = DecodeXml<vcd::Entity>(c.doc);
    ASSERT_FALSE(e) << c.name;
    EXPECT_TRUE(e.error().Text().starts_with(c.error_start)) << c.name << ": " << e.error().Text();
  }
}

// Large but legitimate input must decode, while input past a limit must give an error instead of
// exhausting the stack or memory.
TEST(BadInput, DeepAndLargeDocuments) {
  std::string deep = "<VApp><Children><Vm><Description>";
  // Unknown elements nested 10000 deep inside a text field are skipped, so skipping must not
  // depend on one stack frame per level being cheap.
  for (int i = 0; i < 10000; ++i) deep += "<x>";
  for (int i = 0; i < 10000; ++i) deep += "</x>";
  deep += "</Description></Vm></Children></VApp>";
  auto vapp = DecodeXml<vcd::VApp>(deep);
  ASSERT_TRUE(vapp) << vapp.error().Text();
  EXPECT_EQ(vapp->Children.Vm.size(), 1u);

  std::string json(10000, '[');
  json += std::string(10000, ']');
  EXPECT_FALSE(DecodeJson<vcd_json::VApp>(json));  // an array is not an object
  // Unknown members are skipped, but nesting is bounded all the same.
  std::string shallow_json = R"({"name":"v","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // One object plus 100 arrays is 101 levels, which is under the bound of 128.
  auto jvapp = DecodeJson<vcd_json::VApp>(shallow_json);
  ASSERT_TRUE(jvapp) << jvapp.error().Text();
  EXPECT_EQ(jvapp->Name, "v");
  // The deep part sits under an unknown key, which shows that the depth bound also holds for
  // values that are only skipped.
  std::string deep_json = R"({"name":"v","x":)" + std::string(120000, '[') + std::string(120000, ']') + "}";
  auto too_deep = DecodeJson<vcd_json::VApp>(deep_json);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().Text(), "JSON syntax error: JSON nested deeper than 128 levels");

  // The padding alone reaches kMaxDocumentBytes, and the 13 characters of the two tags push the
  // document over it.
  std::string big = "<VApp>";
  big.append(kMaxDocumentBytes, ' ');
  big += "</VApp>";
  auto too_big = DecodeXml<vcd::VApp>(big);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().Text().starts_with("document of ")) << too_big.error().Text();

  // Each Vm is 4142 bytes, so passing 5 MiB takes 1266 of them, comfortably above the 1000 checked
  // below.
  const std::string vm = "<Vm name=\"vm\"><Description>" + std::string(4096, 'd') + "</Description></Vm>";
  std::string several_mib = "<VApp><Children>";
  while (several_mib.size() < (5u << 20)) several_mib += vm;
  several_mib += "</Children></VApp>";
  auto many = DecodeXml<vcd::VApp>(several_mib);
  ASSERT_TRUE(many) << many.error().Text();
  EXPECT_GT(many->Children.Vm.size(), 1000u);
}

// Each limit is tested on both sides: the exact maximum decodes and one more fails. Tiny elements
// matter here because a document well within the size limit could otherwise grow into a far larger
// list of records.
TEST(BadInput, ListElementsAndDeclarationsAreBounded) {
  // Writes a comma before each element but the first, so n = 2 gives {"link":[{},{}]}.
  auto many_json = [](std::size_t n) {
    std::string doc = R"({"link":[)";
    for (std::size_t i = 0; i < n; ++i) doc += i ? ",{}" : "{}";
    return doc + "]}";
  };
  EXPECT_TRUE(DecodeJson<vcd_json::Session>(many_json(kMaxListElementsForTest)));
  auto json = DecodeJson<vcd_json::Session>(many_json(kMaxListElementsForTest + 1));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().Text(), "document holds more than 100000 list elements");

  // The XML decoder must apply the same count and the same message as the JSON one.
  auto many_xml = [](std::size_t n) {
    std::string doc = "<Session>";
    for (std::size_t i = 0; i < n; ++i) doc += "<Link/>";
    return doc + "</Session>";
  };
  EXPECT_TRUE(DecodeXml<vcd::Session>(many_xml(kMaxListElementsForTest)));
  auto xml = DecodeXml<vcd::Session>(many_xml(kMaxListElementsForTest + 1));
  ASSERT_FALSE(xml);
  EXPECT_EQ(xml.error().Text(), "document holds more than 100000 list elements");

  // Puts n distinct prefixes on the root, so they all remain in scope for the child elements. 64
  // are accepted and the 65th is refused.
  auto declaring = [](int n) {
    std::string doc = "<VApp";
    for (int i = 0; i < n; ++i) doc += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    return doc + " name=\"v\"><Children><Vm name=\"a\"/></Children></VApp>";
  };
  EXPECT_TRUE(DecodeXml<vcd::VApp>(declaring(64)));
  auto declared = DecodeXml<vcd::VApp>(declaring(65));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().Text(), "more than 64 namespace declarations in scope");
}

// JSON null means "leave alone" for strings, integers and booleans alike, not "reset to the empty
// value".
TEST(JsonDecode, NullLeavesEveryFieldKindAsItWas) {
  auto link = DecodeJson<vcd_json::Session>(
      R"({"link":[{"href":"h","type":null,"name":null,"id":null,"rel":"down"}],"locationId":null})");
  ASSERT_TRUE(link) << link.error().Text();
  ASSERT_EQ(link->Link.size(), 1u);
  EXPECT_EQ(link->Link[0].Href, "h");
  EXPECT_EQ(link->Link[0].Type, "");
  vcd_json::SystemSettings settings;
  // Non-default values are set first because a fresh record could not show whether null was
  // ignored or written as zero or false.
  settings.AmqpSettings.Port = 5671;
  settings.AmqpSettings.UseSSL = true;
  ASSERT_TRUE(DecodeJsonInto(R"({"amqpSettings":{"amqpHost":null,"amqpPort":null,"amqpUseSSL":null}})", settings));
  EXPECT_EQ(settings.AmqpSettings.Port, 5671);
  EXPECT_TRUE(settings.AmqpSettings.UseSSL);
}

// Integer fields take integer notation only, so 2.0 and 1e9 fail even though their values are
// whole. The others are fractional or beyond the signed 64-bit range; 9223372036854775808 is the
// first value past its top.
TEST(JsonDecode, IntegersMustBeJsonIntegersInRange) {
  for (const char* port : {"2.9", "2.0", "1e9", "1e19", "-1e19", "9223372036854775808"}) {
    auto bad = DecodeJson<vcd_json::SystemSettings>(std::string(R"({"amqpSettings":{"amqpPort":)") + port + "}}");
    EXPECT_FALSE(bad) << port;
  }
}

// The message uses the record's type and field name, AmqpSettings.Port, rather than the JSON key
// amqpPort. A number in quotes is not converted.
TEST(JsonDecode, TypeMismatchNamesRecordAndField) {
  auto bad = DecodeJson<vcd_json::SystemSettings>(R"({"amqpSettings":{"amqpHost":"h","amqpPort":"5672"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "AmqpSettings.Port: cannot decode JSON string as integer");
  auto ok = DecodeJson<vcd_json::SystemSettings>(R"({"AmqpSettings":{"AMQPHOST":"h","amqpPort":5672,"amqpUseSSL":true}})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->AmqpSettings.Host, "h");
  EXPECT_EQ(ok->AmqpSettings.Port, 5672);
  EXPECT_TRUE(ok->AmqpSettings.UseSSL);
  EXPECT_TRUE(DecodeJson<vcd_json::VApp>("{\"name\":").error().Text().starts_with("JSON syntax error: "));
}

// The whole body is compared, which fixes element order, the three-space indent and the absence of
// a final newline. Enabled is never set on this record, so the true in the output is its default.
TEST(XmlRequest, ExtensionServiceBodies) {
  vcd::ExtensionServiceToRegister reg;
  reg.Name = "brand";
  reg.Namespace = "ns";
  reg.RoutingKey = "rk";
  reg.Exchange = "ex&change";
  reg.ApiFilters = {{"/api/brand/sso"}};
  EXPECT_EQ(EncodeXmlRequest(reg), R"(<?xml version="1.0" encoding="UTF-8"?>
<vmext:Service xmlns="http://www.vmware.com/vcloud/v1.5" xmlns:vmext="http://www.vmware.com/vcloud/extension/v1.5" name="brand">
   <vmext:Namespace>ns</vmext:Namespace>
   <vmext:Enabled>true</vmext:Enabled>
   <vmext:RoutingKey>rk</vmext:RoutingKey>
   <vmext:Exchange>ex&amp;change</vmext:Exchange>
   <vmext:ApiFilters>
      <vmext:ApiFilter>
         <vmext:UrlPattern>/api/brand/sso</vmext:UrlPattern>
      </vmext:ApiFilter>
   </vmext:ApiFilters>
</vmext:Service>)");

  // A service read back keeps its filters, so a disabling edit carries them unchanged.
  auto service = DecodeXml<vcd::ExtensionService>(R"(<vmext:Service xmlns="http://www.vmware.com/vcloud/v1.5"
      xmlns:vmext="http://www.vmware.com/vcloud/extension/v1.5" id="urn:s" name="brand">
    <vmext:Namespace>ns</vmext:Namespace><vmext:Enabled>true</vmext:Enabled>
    <vmext:ApiFilters><vmext:ApiFilter><vmext:UrlPattern>/a</vmext:UrlPattern></vmext:ApiFilter>
      <vmext:ApiFilter><vmext:UrlPattern>/b</vmext:UrlPattern></vmext:ApiFilter></vmext:ApiFilters>
    <Link rel="remove" href="https://h/s"/></vmext:Service>)");
  ASSERT_TRUE(service) << service.error().Text();
  ASSERT_EQ(service->ApiFilters.size(), 2u);
  EXPECT_EQ(service->ApiFilters[1].UrlPattern, "/b");
  vcd::ExtensionServiceToEdit edit;
  edit.ID = service->ID;
  edit.Name = service->Name;
  edit.Namespace = service->Namespace;
  edit.Enabled = false;
  // The edit record has its own filter type, so filters are carried over one by one. A filter
  // missed here would be missing from the body that is sent.
  for (const auto& f : service->ApiFilters) edit.ApiFilters.push_back({f.UrlPattern});
  const std::string body = EncodeXmlRequest(edit);
  EXPECT_NE(body.find(R"(xmlns:vmext="http://www.vmware.com/vcloud/extension/v1.5" id="urn:s" name="brand">)"),
            std::string::npos);
  // An empty routing key is still written, as a start and end tag pair, and not left out.
  EXPECT_NE(body.find("<vmext:Enabled>false</vmext:Enabled>\n   <vmext:RoutingKey></vmext:RoutingKey>"),
            std::string::npos);
  EXPECT_NE(body.find("<vmext:UrlPattern>/a</vmext:UrlPattern>\n      </vmext:ApiFilter>\n      <vmext:ApiFilter>"),
            std::string::npos);
}

// Quotes stay as they are in element text but become &#34; inside an attribute. Empty attributes
// are written too, and the two bodies differ in style: Right uses a vcloud prefix, OrgRights a
// default namespace.
TEST(XmlRequest, RightBodies) {
  vcd::ExtensionRightToRegister right;
  right.Name = "r";
  right.Description = "d \"q\"";
  right.Category = "c";
  right.BundleKey = "b";
  right.ServiceNamespace = "s";
  EXPECT_EQ(EncodeXmlRequest(right), R"(<?xml version="1.0" encoding="UTF-8"?>
<vcloud:Right xmlns:vcloud="http://www.vmware.com/vcloud/v1.5" name="r">
   <vcloud:Description>d "q"</vcloud:Description>
   <vcloud:Category>c</vcloud:Category>
   <vcloud:BundleKey>b</vcloud:BundleKey>
   <vcloud:ServiceNamespace>s</vcloud:ServiceNamespace>
</vcloud:Right>)");
  vcd::RightReferencesToAdd add;
  add.RightReference.push_back({.Name = "", .Type = "", .Href = "https://h/right/1?a=\"b\""});
  EXPECT_EQ(EncodeXmlRequest(add), R"(<?xml version="1.0" encoding="UTF-8"?>
<OrgRights xmlns="http://www.vmware.com/vcloud/v1.5">
   <RightReference name="" type="" href="https://h/right/1?a=&#34;b&#34;"></RightReference>
</OrgRights>)");
}

// Unset lists are not all stored alike: network_names starts as [] while the other lists start as
// null. Unset optional values such as the default policy ids are null as well.
TEST(StoredJson, VdcPushRecordListsAndOptionals) {
  vcd_wire::VDC vdc;
  vdc.ID = "urn:vcloud:vdc:1";
  EXPECT_EQ(EncodeStored(vdc),
            R"({"id":"urn:vcloud:vdc:1","name":"","vapp_ids":null,"network_names":[],"storage_profiles":null,)"
            R"("placement_policies":null,"sizing_policies":null,"default_placement_policy_id":null,)"
            R"("default_sizing_policy_id":null})");
  vdc.NetworkNames = {"net"};
  // CpuCount is left unset next to a Memory of 2048 to show that a partly filled policy keeps its
  // cpu_count key, with null as the value.
  vdc.SizingPolicies.push_back({.Name = "s", .ID = "p", .HasSizing = true, .Memory = 2048, .CpuCount = {}, .CorePerSocket = 1});
  vdc.DefaultSizingPolicyID = "p";
  const std::string stored = EncodeStored(vdc);
  EXPECT_NE(stored.find(R"("network_names":["net"])"), std::string::npos);
  EXPECT_NE(stored.find(R"("sizing_policies":[{"name":"s","id":"p","has_sizing":true,"memory":2048,"cpu_count":null,"cores_per_socket":1}])"),
            std::string::npos);
  EXPECT_NE(stored.find(R"("default_sizing_policy_id":"p")"), std::string::npos);
}

TEST(StoredJson, JsonVAppDataWithoutLinks) {
  auto vapp = DecodeJson<vcd_json::VApp>(
      R"({"id":"urn:vapp","name":"a","link":[{"rel":"up"}],"children":{"vm":[{"id":"urn:vm","name":"m","link":[]}]}})");
  ASSERT_TRUE(vapp) << vapp.error().Text();
  // Assigning {} returns a list to its null form, whether it held a link, as here, or was a
  // decoded [], as in the child VM. Both therefore end up as "link":null in the stored text.
  vapp->Link = {};
  for (auto& vm : vapp->Children.VM) vm.Link = {};
  EXPECT_EQ(EncodeStored(*vapp),
            R"({"id":"urn:vapp","name":"a","children":{"vm":[{"id":"urn:vm","name":"m","link":null}]},"link":null})");
}

}  // namespace
}  // namespace quillmark::vcd_records
