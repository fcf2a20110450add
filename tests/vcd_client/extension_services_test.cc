/*
 * Checks the clients for extension services, their rights, organisation rights and cloud API
 * extensions by the HTTP traffic they cause and the exact error texts they give. The fixture
 * connects one loopback peer to two client stacks, one for XML and one for JSON. A test fills the
 * route table with canned replies, builds a client object from links, calls it, and reads the
 * recorded requests back. The clients take their addresses from links in earlier replies, so the
 * canned documents have to carry the peer's own address.
 */
#include "vcd_client/extension_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "core/clock.h"
#include "http/client.h"
#include "http/http_error.h"
#include "http/json_codec.h"
#include "vcd_client/authorizing_client.h"
#include "vcd_client/cloud_api_peer.h"
#include "vcd_client/extension_api_factory.h"
#include "vcd_client/open_api.h"
#include "vcd_client/records/vcd_json_records.h"
#include "vcd_client/records/vcd_records.h"
#include "vcd_client/transport.h"
#include "vcd_client/xml_client.h"

namespace quillmark::vcd_client {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackPeer;
using testing::PeerReply;
using testing::SeenRequest;

constexpr char kXmlHead[] = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// The default namespace of the canned service documents, which covers their Link elements; the
// service's own elements are in kExtNs through the vmext prefix.
constexpr char kCoreNs[] = "http://www.vmware.com/vcloud/v1.5";
constexpr char kExtNs[] = "http://www.vmware.com/vcloud/extension/v1.5";

// Answers "METHOD /path" from a table; anything else is 404.
class Routes {
 public:
  // Adding a route that exists replaces its reply, which lets a test change an answer halfway.
  void Add(const std::string& route, PeerReply reply) { routes_[route] = std::move(reply); }
  PeerReply operator()(const SeenRequest& r) const {
    // The key is the decoded path without the query, so a query string never decides which reply
    // is sent.
    auto it = routes_.find(r.method + " " + r.path);
    return it == routes_.end() ? PeerReply{404, "not here", {}} : it->second;
  }

 private:
  std::map<std::string, PeerReply> routes_;
};

// The id also ends the link addresses. With id "urn:vcloud:service:s1" the edit link leads to
// ".../service/urn:vcloud:service:s1", while the query records point at ".../service/s1". A
// request's path thus shows whether the client followed the service's link or reused the record's
// href. The remove link has no type, and there are two URL patterns so that losing one in an edit
// shows up.
std::string XmlService(const std::string& id, const std::string& base) {
  return fmt::format(
      R"({}<vmext:Service xmlns="{}" xmlns:vmext="{}" id="{}" name="sso" href="{}/admin/extension/service/{}">)"
      R"(<vmext:Namespace>com.demo.extension.sso</vmext:Namespace><vmext:Enabled>true</vmext:Enabled>)"
      R"(<vmext:RoutingKey>demoExtension.sso.queue</vmext:RoutingKey><vmext:Exchange>demoExtension.sso.exchange</vmext:Exchange>)"
      R"(<vmext:ApiFilters><vmext:ApiFilter><vmext:UrlPattern>(/api/demo/sso)</vmext:UrlPattern></vmext:ApiFilter>)"
      R"(<vmext:ApiFilter><vmext:UrlPattern>(/api/demo/other)</vmext:UrlPattern></vmext:ApiFilter></vmext:ApiFilters>)"
      R"(<Link rel="edit" type="application/vnd.vmware.admin.service+xml" href="{}/admin/extension/service/{}"/>)"
      R"(<Link rel="remove" href="{}/admin/extension/service/{}"/>)"
      R"(<Link rel="rights" type="application/vnd.vmware.admin.rights+xml" href="{}/admin/extension/service/{}/rights"/>)"
      R"(</vmext:Service>)",
      kXmlHead, kCoreNs, kExtNs, id, base, id, base, id, base, id, base, id);
}

// The JSON twin of XmlService. Braces are doubled because the text is a format string, and the
// filter line uses the ~ delimiter because the )" inside its patterns would end a plain raw
// string. The edit link keeps its +xml type even here, and Disable is expected to find it by that.
std::string JsonService(const std::string& id, const std::string& base) {
  return fmt::format(
      R"({{"id":"{}","name":"sso","namespace":"com.demo.extension.sso","enabled":true,)"
      R"("routingKey":"demoExtension.sso.queue","exchange":"demoExtension.sso.exchange",)"
      R"~("apiFilters":{{"apiFilter":[{{"urlPattern":"(/api/demo/sso)"}},{{"urlPattern":"(/api/demo/other)"}}]}},)~"
      R"("link":[{{"rel":"edit","type":"application/vnd.vmware.admin.service+xml","href":"{}/admin/extension/service/{}"}},)"
      R"({{"rel":"remove","href":"{}/admin/extension/service/{}"}},)"
      R"({{"rel":"rights","type":"application/vnd.vmware.admin.rights+json","href":"{}/admin/extension/service/{}/rights"}}]}})",
      id, base, id, base, id, base, id);
}

class ExtensionServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Started());
    base_ = peer_.Address() + "/api";
    // The handler looks into routes_ when a request arrives, so routes added after SetUp count
    // too. Routes has no lock of its own; add to it only while no request is under way.
    peer_.Answer([this](const SeenRequest& r) { return routes_(r); });
    auto plain = http::NewClient(http::Config{}, "quillmark-test/1", clock_);
    // Both stacks share one plain HTTP client and use version 37.1, which the tests expect to see
    // again in the Accept header of each request.
    transport_ = std::make_shared<Transport>(std::make_shared<XmlClient>(plain, XmlConfig{true}), "37.1");
    rest_ = std::make_shared<http::RestClient>(std::make_shared<VcdJsonClient>(plain, "*+json", "37.1"));
  }

  // Builds the collection straight from the given links without fetching it, so the first request
  // the peer sees comes from the call under test.
  std::shared_ptr<ExtensionServices> XmlServices(std::vector<vcd::Link> links) {
    vcd::ExtensionServices services;
    services.Link = std::move(links);
    return factory_->XmlExtensionServices(transport_, std::move(services));
  }
  std::shared_ptr<ExtensionServices> JsonServices(std::vector<vcd_json::Link> links) {
    vcd_json::ExtensionServices services;
    services.Link.assign(links.begin(), links.end());
    return factory_->JsonExtensionServices(rest_, std::move(services));
  }
  // Query goes to the "down:services" link and CreateService to the "add" link. An empty link list
  // makes both fail before anything is sent.
  std::vector<vcd::Link> XmlCollectionLinks() {
    return {vcd::Link{base_ + "/admin/extension/service/query", "", "application/vnd.vmware.vcloud.query.records+xml",
                      "", "down:services"},
            vcd::Link{base_ + "/admin/extension/service", "", "application/vnd.vmware.admin.service+xml", "", "add"}};
  }
  std::vector<vcd_json::Link> JsonCollectionLinks() {
    return {vcd_json::Link{base_ + "/admin/extension/service/query", "",
                           "application/vnd.vmware.vcloud.query.records+json", "", "down:services"},
            vcd_json::Link{base_ + "/admin/extension/service", "", "application/vnd.vmware.admin.service+json", "",
                           "add"}};
  }

  core::ManualClock clock_;
  LoopbackPeer peer_;
  Routes routes_;
  // The peer's address plus "/api", with no slash at the end. Cloud API paths start with
  // "/cloudapi" and therefore lie outside it.
  std::string base_;
  std::shared_ptr<const ExtensionApiFactory> factory_ = NewExtensionApiFactory();
  std::shared_ptr<const TransportFacade> transport_;
  std::shared_ptr<const http::RestClient> rest_;
};

const QueryExtensionServicesParameters kByNameEncoded{QueryExtensionServicesFilter{"sso", "com.demo.extension.sso"},
                                                      true};

// The filter text is name==...;namespace==..., escaped as one form value, so "=" turns into %3D
// and ";" into %3B. With the encoded flag set, name and namespace are escaped once more
// beforehand: a ";" inside a name becomes %3B and then %253B, which sets it apart from the
// separator between the two terms.
TEST(QueryText, ParametersAreFormEncodedAndSorted) {
  // With neither filter nor flag the text is empty; a false flag is left out, not sent as false.
  EXPECT_EQ(QueryExtensionServicesText({}), "");
  EXPECT_EQ(QueryExtensionServicesText(kByNameEncoded),
            "filter=name%3D%3Dsso%3Bnamespace%3D%3Dcom.demo.extension.sso&filterEncoded=true");
  // Without the flag the values are escaped once only, with the form: the space in "a b" becomes
  // "+".
  EXPECT_EQ(QueryExtensionServicesText({QueryExtensionServicesFilter{"a b", "n"}, false}),
            "filter=name%3D%3Da+b%3Bnamespace%3D%3Dn");
  // The flag is sent even when there is no filter for it to apply to.
  EXPECT_EQ(QueryExtensionServicesText({std::nullopt, true}), "filterEncoded=true");
  // An encoded filter value cannot add a term of its own.
  EXPECT_EQ(QueryExtensionServicesText({QueryExtensionServicesFilter{"x;enabled==true", "n"}, true}),
            "filter=name%3D%3Dx%253Benabled%253D%253Dtrue%3Bnamespace%3D%3Dn&filterEncoded=true");
}

// The registration's cycle: query by name, disable and delete each match, create anew.
TEST_F(ExtensionServicesTest, XmlQueryDisableDeleteCreateCycle) {
  routes_.Add("GET /api/admin/extension/service/query",
              {200,
               fmt::format(R"({}<QueryResultRecords xmlns="{}"><AdminServiceRecord name="sso" namespace="com.demo.extension.sso" href="{}/admin/extension/service/s1"/>)"
                           R"(<AdminServiceRecord name="sso" namespace="com.demo.extension.sso" href="{}/admin/extension/service/s2"/></QueryResultRecords>)",
                           kXmlHead, kCoreNs, base_, base_),
               {}});
  routes_.Add("GET /api/admin/extension/service/s1", {200, XmlService("urn:vcloud:service:s1", base_), {}});
  routes_.Add("GET /api/admin/extension/service/s2", {200, XmlService("urn:vcloud:service:s2", base_), {}});
  // The path ends in the URN because it comes from the edit link of the service that was read, not
  // from the record's href.
  routes_.Add("PUT /api/admin/extension/service/urn:vcloud:service:s1",
              {200, XmlService("urn:vcloud:service:s1", base_), {}});
  // Only s1 has replies for PUT and DELETE. The same calls for s2 would get a 404.
  routes_.Add("DELETE /api/admin/extension/service/urn:vcloud:service:s1", {204, "", {}});
  routes_.Add("POST /api/admin/extension/service", {201, XmlService("urn:vcloud:service:s3", base_), {}});

  auto services = XmlServices(XmlCollectionLinks());
  auto found = services->Query(kByNameEncoded);
  ASSERT_TRUE(found) << found.error().Text();
  // Each record in the query result leads to a further GET, and the services come back in the
  // order of the records.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]->Namespace(), "com.demo.extension.sso");
  ASSERT_TRUE((*found)[0]->Disable());
  ASSERT_TRUE((*found)[0]->Delete());
  auto created = services->CreateService({"sso", "com.demo.extension.sso", "demoExtension.sso.queue",
                                          "demoExtension.sso.exchange", "(/api/demo/sso)"});
  ASSERT_TRUE(created) << created.error().Text();

  const auto seen = peer_.Seen();
  // The query, one read for each of the two records, then PUT, DELETE and POST. The indexes below
  // rely on this order.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /api/admin/extension/service/query");
  EXPECT_EQ(seen[0].raw_query, "filter=name%3D%3Dsso%3Bnamespace%3D%3Dcom.demo.extension.sso&filterEncoded=true");
  EXPECT_EQ(seen[1].path, "/api/admin/extension/service/s1");
  EXPECT_EQ(seen[2].path, "/api/admin/extension/service/s2");
  for (const auto& s : seen) EXPECT_EQ(s.accept, "application/*+xml;version=37.1") << s.method << " " << s.path;

  // Disabling sends the complete service back with only the enabled flag changed: the id, the
  // routing key and both URL patterns have to survive the round trip.
  const auto& put = seen[3];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.content_type, "application/vnd.vmware.admin.service+xml");
  for (const std::string part :
       {"<vmext:Service", "id=\"urn:vcloud:service:s1\"", "name=\"sso\"",
        "<vmext:Namespace>com.demo.extension.sso</vmext:Namespace>", "<vmext:Enabled>false</vmext:Enabled>",
        "<vmext:RoutingKey>demoExtension.sso.queue</vmext:RoutingKey>",
        "<vmext:UrlPattern>(/api/demo/sso)</vmext:UrlPattern>",
        "<vmext:UrlPattern>(/api/demo/other)</vmext:UrlPattern>"}) {
    EXPECT_THAT(put.body, HasSubstr(part));
  }
  EXPECT_EQ(seen[4].method, "DELETE");
  // The delete request carries no body.
  EXPECT_EQ(seen[4].body, "");

  const auto& post = seen[5];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/api/admin/extension/service");
  EXPECT_EQ(post.content_type, "application/vnd.vmware.admin.service+xml");
  EXPECT_THAT(post.body, ::testing::StartsWith(kXmlHead));
  // The caller passes five strings and no flag, so the value true for Enabled is the client's own.
  // Both namespaces have to be declared in the document.
  for (const std::string& part : std::vector<std::string>
       {"<vmext:Service", fmt::format("xmlns=\"{}\"", kCoreNs), fmt::format("xmlns:vmext=\"{}\"", kExtNs),
        "<vmext:Enabled>true</vmext:Enabled>", "<vmext:Exchange>demoExtension.sso.exchange</vmext:Exchange>",
        "<vmext:RoutingKey>demoExtension.sso.queue</vmext:RoutingKey>",
        "<vmext:ApiFilters>", "<vmext:UrlPattern>(/api/demo/sso)</vmext:UrlPattern>"}) {
    EXPECT_THAT(post.body, HasSubstr(part));
  }
}

// The same cycle through the JSON stack, with a single match, hence five requests instead of six.
TEST_F(ExtensionServicesTest, JsonQueryDisableDeleteCreateCycle) {
  routes_.Add("GET /api/admin/extension/service/query",
              {200, fmt::format(R"({{"record":[{{"name":"sso","href":"{}/admin/extension/service/s1"}}]}})", base_), {}});
  routes_.Add("GET /api/admin/extension/service/s1", {200, JsonService("urn:vcloud:service:s1", base_), {}});
  routes_.Add("PUT /api/admin/extension/service/urn:vcloud:service:s1",
              {200, JsonService("urn:vcloud:service:s1", base_), {}});
  routes_.Add("DELETE /api/admin/extension/service/urn:vcloud:service:s1", {204, "", {}});
  routes_.Add("POST /api/admin/extension/service", {201, JsonService("urn:vcloud:service:s3", base_), {}});

  auto services = JsonServices(JsonCollectionLinks());
  auto found = services->Query(kByNameEncoded);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  ASSERT_TRUE((*found)[0]->Disable());
  ASSERT_TRUE((*found)[0]->Delete());
  ASSERT_TRUE(services->CreateService({"sso", "com.demo.extension.sso", "demoExtension.sso.queue",
                                       "demoExtension.sso.exchange", "(/api/demo/sso)"}));

  const auto seen = peer_.Seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].raw_query, "filter=name%3D%3Dsso%3Bnamespace%3D%3Dcom.demo.extension.sso&filterEncoded=true");
  // The Accept pattern is the one given to the JSON client in SetUp, with application/ in front
  // and the version behind.
  for (const auto& s : seen) EXPECT_EQ(s.accept, "application/*+json;version=37.1") << s.method << " " << s.path;

  const auto& put = seen[2];
  EXPECT_EQ(put.method, "PUT");
  // The content type is +json although the edit link was found under a +xml type.
  EXPECT_EQ(put.content_type, "application/vnd.vmware.admin.service+json");
  auto edited = http::ParseJson(put.body);
  ASSERT_TRUE(edited) << put.body;
  EXPECT_EQ((*edited)["id"], "urn:vcloud:service:s1");
  EXPECT_EQ((*edited)["enabled"], false);
  EXPECT_EQ((*edited)["routingKey"], "demoExtension.sso.queue");
  EXPECT_EQ((*edited)["apiFilters"]["apiFilter"].size(), 2u);
  // The links are sent back as well. Two filters and three links are the counts in JsonService, so
  // nothing was dropped on the way.
  EXPECT_EQ((*edited)["link"].size(), 3u);
  EXPECT_EQ(seen[3].method, "DELETE");

  const auto& post = seen[4];
  EXPECT_EQ(post.content_type, "application/vnd.vmware.admin.service+json");
  auto created = http::ParseJson(post.body);
  ASSERT_TRUE(created) << post.body;
  // Compares the whole document: an extra member, such as an id or an empty link list, would fail
  // here, which the substring checks of the XML test cannot show.
  EXPECT_EQ(*created, http::Json::parse(R"({"name":"sso","namespace":"com.demo.extension.sso","enabled":true,)"
                                        R"("routingKey":"demoExtension.sso.queue","exchange":"demoExtension.sso.exchange",)"
                                        R"~("apiFilters":{"apiFilter":[{"urlPattern":"(/api/demo/sso)"}]}})~"));
}

// An empty record list is a success with no services, and no GET follows the query.
TEST_F(ExtensionServicesTest, QueryWithoutParametersRequestsTheBareLink) {
  routes_.Add("GET /api/admin/extension/service/query", {200, R"({"record":[]})", {}});
  auto found = JsonServices(JsonCollectionLinks())->Query({});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(found->empty());
  const auto seen = peer_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw_query, "");
}

// The query is all or nothing. The first service reads well, yet the failure of the second makes
// the whole call an error, and the caller gets no partial list.
TEST_F(ExtensionServicesTest, QueryGivesNothingWhenALaterServiceFails) {
  routes_.Add("GET /api/admin/extension/service/query",
              {200,
               fmt::format(R"({}<QueryResultRecords><AdminServiceRecord href="{}/admin/extension/service/s1"/>)"
                           R"(<AdminServiceRecord href="{}/admin/extension/service/s2"/></QueryResultRecords>)",
                           kXmlHead, base_, base_),
               {}});
  routes_.Add("GET /api/admin/extension/service/s1", {200, XmlService("urn:vcloud:service:s1", base_), {}});
  routes_.Add("GET /api/admin/extension/service/s2",
              {500, fmt::format(R"({}<Error xmlns="{}" message="busy"/>)", kXmlHead, kCoreNs), {}});
  auto found = XmlServices(XmlCollectionLinks())->Query({});
  ASSERT_FALSE(found);
  // The XML stack takes "busy" out of the message attribute of the Error element instead of
  // printing the document.
  EXPECT_EQ(found.error().Text(), "failed get ExtensionService: GET request failed: status code returned 500: busy");

  // The same routes now answer in JSON, replacing the XML replies from above.
  routes_.Add("GET /api/admin/extension/service/query",
              {200,
               fmt::format(R"({{"record":[{{"href":"{}/admin/extension/service/s1"}},{{"href":"{}/admin/extension/service/s2"}}]}})",
                           base_, base_),
               {}});
  routes_.Add("GET /api/admin/extension/service/s1", {200, JsonService("urn:vcloud:service:s1", base_), {}});
  routes_.Add("GET /api/admin/extension/service/s2", {503, "later", {}});
  auto json_found = JsonServices(JsonCollectionLinks())->Query({});
  ASSERT_FALSE(json_found);
  // The JSON stack prints the body as it came, and its prefix reads "failed to get" where the XML
  // one reads "failed get". Both texts are fixed here word for word.
  EXPECT_EQ(json_found.error().Text(),
            "failed to get ExtensionService: rest request failed: status code returned 503: later");
}

TEST_F(ExtensionServicesTest, MissingLinksNameTheStep) {
  // With no links at all, each operation fails on its own and names the link it looked for.
  auto bare = XmlServices({});
  auto query = bare->Query({});
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().Text(), "ExtensionQueryResultRecords link is not found");
  auto create = bare->CreateService({});
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().Text(), "add extension service link is not found");

  // A service whose remove link carries a type, and which has no edit or rights link.
  routes_.Add("GET /api/admin/extension/service/query",
              {200, fmt::format(R"({{"record":[{{"href":"{}/s"}}]}})", base_), {}});
  routes_.Add("GET /api/s",
              {200,
               R"({"id":"urn:s","link":[{"rel":"remove","type":"application/vnd.vmware.admin.service+json","href":"x"},)"
               R"({"rel":"edit","type":"application/vnd.vmware.admin.service+json","href":"x"}]})",
               {}});
  auto found = JsonServices(JsonCollectionLinks())->Query({});
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  auto& service = *(*found)[0];
  // Delete wants a remove link without a type, so the typed one in this reply does not count.
  auto deleted = service.Delete();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Text(), "remove extension service link is not found");
  // An edit link is present, but its type is +json and Disable accepts only the +xml type, so it
  // is reported as not found.
  auto disabled = service.Disable();
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), "edit extension service link is not found");
  auto rights = service.GetRightRefs();
  ASSERT_FALSE(rights);
  EXPECT_EQ(rights.error().Text(), "get extension rights link not found");
  // The two requests are the query and the read of the service. The failed operations sent
  // nothing.
  EXPECT_EQ(peer_.Seen().size(), 2u);
}

// ---- rights of a service ----

TEST_F(ExtensionServicesTest, RightsAreFoundByExactNameOrCreated) {
  routes_.Add("GET /api/admin/extension/service/query",
              {200, fmt::format(R"({}<QueryResultRecords><AdminServiceRecord href="{}/admin/extension/service/s1"/></QueryResultRecords>)", kXmlHead, base_), {}});
  routes_.Add("GET /api/admin/extension/service/s1", {200, XmlService("urn:vcloud:service:s1", base_), {}});
  // Two rights differ only in case, and the wrong one comes first. It has no route, so a lookup
  // that ignored case would pick r0 and fail with a 404. The doubled braces give single ones after
  // formatting.
  routes_.Add("GET /api/admin/extension/service/urn:vcloud:service:s1/rights",
              {200,
               fmt::format(R"({}<RightRefs xmlns="{}"><Link rel="add" type="application/vnd.vmware.admin.right+xml" href="{}/rights/add"/>)"
                           R"(<Right name="{{com.demo.extension.sso}}:Org-Backup-Operator" href="{}/rights/r0"/>)"
                           R"(<Right name="{{com.demo.extension.sso}}:org-backup-operator" href="{}/rights/r1"/></RightRefs>)",
                           kXmlHead, kCoreNs, base_, base_, base_),
               {}});
  routes_.Add("GET /api/rights/r1",
              {200, fmt::format(R"({}<Right xmlns="{}" id="urn:right:1" name="{{com.demo.extension.sso}}:org-backup-operator" href="{}/rights/r1"/>)", kXmlHead, kCoreNs, base_), {}});
  routes_.Add("POST /api/rights/add",
              {201, fmt::format(R"({}<Right xmlns="{}" id="urn:right:2" name="{{com.demo.extension.sso}}:new" href="{}/rights/r2"><Category>c</Category></Right>)", kXmlHead, kCoreNs, base_), {}});

  auto found = XmlServices(XmlCollectionLinks())->Query({});
  ASSERT_TRUE(found) << found.error().Text();
  auto rights = (*found)[0]->GetRightRefs();
  ASSERT_TRUE(rights) << rights.error().Text();

  // The reference in the list has no id. The lookup matches the name there and then fetches the
  // right through its href, which supplies the id.
  auto right = (*rights)->FindRightWithName("{com.demo.extension.sso}:org-backup-operator");
  ASSERT_TRUE(right) << right.error().Text();
  ASSERT_TRUE(right->has_value());
  EXPECT_EQ(**right, (ExtensionRight{"urn:right:1", "{com.demo.extension.sso}:org-backup-operator",
                                     base_ + "/rights/r1"}));
  // The request count before and after shows that a name without a match is settled from the list
  // already held, with no further request. The namespace is compared with case as well.
  const std::size_t before = peer_.Seen().size();
  auto missing = (*rights)->FindRightWithName("{COM.DEMO.EXTENSION.SSO}:org-backup-operator");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(peer_.Seen().size(), before);

  // Creation posts to the "add" link of the rights list, and the result, id included, is read from
  // the reply.
  auto created = (*rights)->CreateRight({"new", "desc", "c", "b", "com.demo.extension.sso"});
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->ID, "urn:right:2");
  const auto post = peer_.Seen().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.content_type, "application/vnd.vmware.admin.right+xml");
  // Here the elements carry a vcloud prefix bound to the core namespace, and the name goes out
  // bare, with the namespace in an element of its own.
  for (const std::string& part : std::vector<std::string>
       {"<vcloud:Right", fmt::format("xmlns:vcloud=\"{}\"", kCoreNs), "name=\"new\"",
        "<vcloud:Description>desc</vcloud:Description>", "<vcloud:Category>c</vcloud:Category>",
        "<vcloud:BundleKey>b</vcloud:BundleKey>",
        "<vcloud:ServiceNamespace>com.demo.extension.sso</vcloud:ServiceNamespace>"}) {
    EXPECT_THAT(post.body, HasSubstr(part));
  }
}

TEST_F(ExtensionServicesTest, JsonRightsLookupAndCreation) {
  routes_.Add("GET /api/admin/extension/service/query",
              {200, fmt::format(R"({{"record":[{{"href":"{}/admin/extension/service/s1"}}]}})", base_), {}});
  routes_.Add("GET /api/admin/extension/service/s1", {200, JsonService("urn:vcloud:service:s1", base_), {}});
  routes_.Add("GET /api/admin/extension/service/urn:vcloud:service:s1/rights",
              {200,
               fmt::format(R"({{"link":[{{"rel":"add","type":"application/vnd.vmware.admin.right+json","href":"{}/rights/add"}}],)"
                           R"("right":[{{"name":"a","href":"{}/rights/a"}}]}})",
                           base_, base_),
               {}});
  // The right is in the list, but reading it fails. That has to come back as an error, not as "no
  // such right".
  routes_.Add("GET /api/rights/a", {500, "", {}});
  routes_.Add("POST /api/rights/add", {201, R"({"id":"urn:right:9","name":"{x}:b","href":"h"})", {}});

  auto found = JsonServices(JsonCollectionLinks())->Query({});
  ASSERT_TRUE(found) << found.error().Text();
  auto rights = (*found)[0]->GetRightRefs();
  ASSERT_TRUE(rights) << rights.error().Text();
  auto failing = (*rights)->FindRightWithName("a");
  ASSERT_FALSE(failing);
  // The reply has an empty body, so the text ends right after the colon and space.
  EXPECT_EQ(failing.error().Text(), "failed to get extension right: rest request failed: status code returned 500: ");
  auto created = (*rights)->CreateRight({"b", "d", "c", "k", "x"});
  ASSERT_TRUE(created) << created.error().Text();
  // All three fields come from the reply. The server's name is "{x}:b" although "b" was sent.
  EXPECT_EQ(*created, (ExtensionRight{"urn:right:9", "{x}:b", "h"}));
  const auto post = peer_.Seen().back();
  EXPECT_EQ(post.content_type, "application/vnd.vmware.admin.right+json");
  EXPECT_EQ(http::Json::parse(post.body),
            http::Json::parse(R"({"name":"b","description":"d","category":"c","bundleKey":"k","serviceNamespace":"x"})"));
}

// ---- rights of an organisation ----

TEST_F(ExtensionServicesTest, OrgRightsMembershipAndPublication) {
  vcd_json::RightRefs json_rights;
  json_rights.RightReference.push_back({"{x}:present"});
  // The link type is +xml in the JSON case too; the request that follows it is still sent as
  // +json.
  json_rights.Link.push_back(
      vcd_json::Link{base_ + "/admin/org/o1/rights", "", "application/vnd.vmware.admin.org.rights+xml", "", "add"});
  routes_.Add("POST /api/admin/org/o1/rights",
              {200, R"({"rightReference":[{"name":"{x}:present"},{"name":"{x}:added"}]})", {}});

  auto org = factory_->JsonRightReferences(rest_, json_rights);
  // Membership is decided on the list already held, with exact case: "{X}" does not match "{x}".
  EXPECT_TRUE(org->HasRight("{x}:present"));
  EXPECT_FALSE(org->HasRight("{X}:present"));
  // The body holds nothing but the href of the right to add. The reply is the full new list, and
  // it becomes a new object.
  auto added = org->AddRight(base_ + "/admin/right/r7");
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_TRUE((*added)->HasRight("{x}:added"));
  EXPECT_FALSE(org->HasRight("{x}:added"));  // the object it was called on stays as it was
  const auto post = peer_.Seen().back();
  EXPECT_EQ(post.content_type, "application/vnd.vmware.admin.org.rights+json");
  EXPECT_EQ(http::Json::parse(post.body),
            http::Json::parse(fmt::format(R"({{"rightReference":[{{"href":"{}/admin/right/r7"}}]}})", base_)));

  vcd::RightReferences xml_rights;
  xml_rights.Link.push_back(
      vcd::Link{base_ + "/admin/org/o2/rights", "", "application/vnd.vmware.admin.org.rights+xml", "", "add"});
  // The &quot; entities keep the attribute valid XML and turn back into quotes when it is parsed.
  routes_.Add("POST /api/admin/org/o2/rights",
              {500, fmt::format(R"({}<Error xmlns="{}" message="ERROR: duplicate key value violates unique constraint &quot;x&quot;"/>)", kXmlHead, kCoreNs), {}});
  auto xml_org = factory_->XmlRightReferences(transport_, xml_rights);
  auto duplicate = xml_org->AddRight(base_ + "/admin/right/r7");
  ASSERT_FALSE(duplicate);
  // A duplicate key message from the server is mapped to an error kind of its own, so callers can
  // test for it without comparing texts.
  EXPECT_TRUE(duplicate.error().Is(kDBInconsistencyError));
  EXPECT_THAT(duplicate.error().Text(), ::testing::StartsWith("failed to add org right references: "));
  const auto xml_post = peer_.Seen().back();
  EXPECT_EQ(xml_post.content_type, "application/vnd.vmware.admin.org.rights+xml");
  EXPECT_THAT(xml_post.body, HasSubstr("<OrgRights"));
  EXPECT_THAT(xml_post.body, HasSubstr(fmt::format("href=\"{}/admin/right/r7\"", base_)));
  // Only the href is known at this point, yet the XML reference is expected to carry a name
  // attribute, left empty.
  EXPECT_THAT(xml_post.body, HasSubstr("name=\"\""));

  // Without an "add" link the call fails before any request, whatever href it is given.
  auto no_link = factory_->XmlRightReferences(transport_, vcd::RightReferences{})->AddRight("h");
  ASSERT_FALSE(no_link);
  EXPECT_EQ(no_link.error().Text(), "add org right references link is not found");
}

// ---- rights of a cloud API extension ----

TEST_F(ExtensionServicesTest, ExtensionRightsFollowTheLinkHeader) {
  // A single type parameter of the Link header holds two media types separated by a space, so the
  // client has to recognise the rights link by a value that is not one plain type.
  const std::string rights_type =
      "application/vnd.vmware.admin.rights+xml application/vnd.vmware.admin.rights+json";
  routes_.Add("GET /cloudapi/extensions/api/urn:vcloud:extension-api:1",
              {200, R"({"id":"urn:vcloud:extension-api:1"})",
               {{"Link", fmt::format(R"(<{}/admin/extension/api/1/rights>;rel="down";type="{}")", base_, rights_type)}}});
  routes_.Add("GET /api/admin/extension/api/1/rights",
              {200, fmt::format(R"({}<RightRefs xmlns="{}"><Right name="{{sso}}:r" href="{}/rights/r"/></RightRefs>)", kXmlHead, kCoreNs, base_), {}});
  // The two failing replies differ in kind: one has no Link header, the other has one with the
  // right type but rel "up" instead of "down".
  routes_.Add("GET /cloudapi/extensions/api/no-links", {200, "{}", {}});
  routes_.Add("GET /cloudapi/extensions/api/no-rights",
              {200, "{}", {{"Link", fmt::format(R"(<{}/x>;rel="up";type="{}")", base_, rights_type)}}});

  // The JSON legacy variant does not matter: the rights list is always read as XML.
  auto api = NewOpenAPI({peer_.Address(), rest_, transport_, "37.1"});
  // The connection is at 37.1 and the call is still served, unlike CreateExtension, which insists
  // on 39.0.
  auto rights = api->GetExtensionRightRefsById("urn:vcloud:extension-api:1");
  ASSERT_TRUE(rights) << rights.error().Text();
  const auto seen = peer_.Seen();
  // First the extension is read for its Link header, then the rights list at the address found
  // there.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].accept, "application/*+xml;version=37.1");
  routes_.Add("GET /api/rights/r", {200, fmt::format(R"({}<Right id="urn:r" name="{{sso}}:r" href="h"/>)", kXmlHead), {}});
  auto right = (*rights)->FindRightWithName("{sso}:r");
  ASSERT_TRUE(right && right->has_value());
  EXPECT_EQ((*right)->ID, "urn:r");

  // The id "missing" has no route, so the 404 and its "not here" come from Routes itself and
  // appear inside the message.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"no-links", "getExtensionRightsURL: no Link headers present"},
      {"no-rights", "getExtensionRightsURL: admin rights link not found"},
      {"missing", "getExtensionRightsURL: cannot fetch extension \"missing\": rest request failed: status code "
                  "returned 404: not here"},
  };
  for (const auto& [id, text] : failures) {
    auto failed = api->GetExtensionRightRefsById(id);
    ASSERT_FALSE(failed) << id;
    EXPECT_EQ(failed.error().Text(), text);
  }
  // Replaces the working reply of the rights list. The body is no XML error document, so the
  // message quotes it unchanged.
  routes_.Add("GET /api/admin/extension/api/1/rights", {403, "<html>no</html>", {}});
  auto refused = api->GetExtensionRightRefsById("urn:vcloud:extension-api:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "failed to get extension right refs: GET request failed: status code returned 403: <html>no</html>");
}

}  // namespace
}  // namespace quillmark::vcd_client
