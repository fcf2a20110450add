#include "vcd_client/records/codec.h"

#include <gtest/gtest.h>

#include "vcd_client/records/vcd_json_records.h"
#include "vcd_client/records/vcd_records.h"

namespace quillmark::vcd_records {
namespace {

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
  EXPECT_EQ(v->VersionInfo[0].ProviderLoginUrl, "");
  EXPECT_FALSE(v->VersionInfo[1].Deprecated);
  EXPECT_EQ(v->VersionInfo[1].ProviderLoginUrl, "https://h/cloudapi/1.0.0/sessions/provider");
}

TEST(XmlDecode, TaskErrorNeedsErrorRoot) {
  auto e = DecodeXml<vcd::TaskErr>(R"(<Error xmlns="http://www.vmware.com/vcloud/v1.5" message="no access" majorErrorCode="403"/>)");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->Message, "no access");
  EXPECT_EQ(e->XMLName, (vcd::XMLName{std::string(kCoreNs), "Error"}));
  auto wrong = DecodeXml<vcd::TaskErr>("<html><body>bad gateway</body></html>");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "expected element type <Error> but have <html>");
}

TEST(StoredJson, EntityWithLinks) {
  auto e = DecodeXml<vcd::Entity>(R"(<Entity type="t" name="n" id="urn:x"><Link rel="alternate" href="https://h/a?x=1&amp;y=2" type="application/vnd+xml"/><Description>d &lt;b&gt;</Description></Entity>)");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(EncodeStored(*e),
            R"({"Type":"t","Name":"n","Id":"urn:x","Link":[{"Href":"https://h/a?x=1\u0026y=2","Id":"","Type":"application/vnd+xml","Name":"","Rel":"alternate"}],"Description":"d \u003cb\u003e"})");
  EXPECT_EQ(EncodeStored(vcd::Entity{}), R"({"Type":"","Name":"","Id":"","Link":null,"Description":""})");
}

TEST(JsonDecode, KeysIgnoreCaseAndMissingKeysKeepValues) {
  vcd_json::Session s;
  s.LocationID = "kept";
  ASSERT_TRUE(DecodeJsonInto(R"({"LINK":[{"HREF":"h","rel":"down","unknown":1}],"other":{"a":[1,2]}})", s));
  ASSERT_EQ(s.Link.size(), 1u);
  EXPECT_EQ(s.Link[0].Href, "h");
  EXPECT_EQ(s.Link[0].Rel, "down");
  EXPECT_EQ(s.LocationID, "kept");
  EXPECT_EQ(EncodeStored(s), R"({"link":[{"href":"h","id":"","type":"","name":"","rel":"down"}],"locationId":"kept"})");
}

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
