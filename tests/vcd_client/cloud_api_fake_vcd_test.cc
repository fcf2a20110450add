// The extension-services, rights and cloud API clients against the fake Cloud Director.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/clock.h"
#include "fakes/vcd/fake_vcd.h"
#include "fakes/vcd/vcd_connection.h"
#include "http/client.h"
#include "vcd_client/connect.h"
#include "vcd_client/extension_api_factory.h"
#include "vcd_client/open_api.h"

namespace quillmark::vcd_client {
namespace {

using fakes::FakeVcd;

// Each test runs once per parameter value, a string that Boot hands to ConnectTo to choose the
// legacy API variant. A test calls Boot before anything else, because the members below hold no
// server, connection or API until then.
class CloudApiFakeVcdTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Starts the fake, connects to it and builds the cloud API client on that connection, in this
  // order because each step uses the one before. It returns void since ASSERT_TRUE leaves a
  // function with a plain return.
  void Boot(FakeVcd::Options options = {}, std::size_t max_body_bytes = http::Config{}.max_body_bytes) {
    auto started = FakeVcd::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().Text();
    vcd_ = std::move(*started);
    http::Config config;
    // The cap goes into the config before ConnectTo, which receives that config along with the
    // clock and the extension factory.
    config.max_body_bytes = max_body_bytes;
    auto connection = fakes::ConnectTo(*vcd_, GetParam(), clock_, config, NewExtensionApiFactory());
    ASSERT_TRUE(connection) << connection.error().Text();
    connection_ = std::move(*connection);
    api_ = NewOpenAPI(connection_);
  }

  // Walks from the session through the VMware extension to its services anew on each call, so two
  // calls share no object. The checks are EXPECT_TRUE because ASSERT_TRUE does not compile in a
  // function that returns a value.
  std::shared_ptr<ExtensionServices> Services() {
    auto session = connection_.client->GetSession();
    EXPECT_TRUE(session) << session.error().Text();
    auto extension = (*session)->GetVMWExtension();
    EXPECT_TRUE(extension) << extension.error().Text();
    auto services = (*extension)->GetExtensionServices();
    EXPECT_TRUE(services) << services.error().Text();
    return *services;
  }

  // Members are destroyed in reverse order: the API client, the connection, the fake server and
  // last the clock that was passed to the connection. Keep this order when adding members.
  core::ManualClock clock_;
  std::unique_ptr<FakeVcd> vcd_;
  Connection connection_;
  std::unique_ptr<OpenAPI> api_;
};

// Runs the registration twice. Round 0 finds nothing and creates the service; round 1 finds that
// one, disables and deletes it, and creates it again.
TEST_P(CloudApiFakeVcdTest, LegacyServiceCycleAndRights) {
  Boot();
  auto services = Services();
  const NewExtensionService wanted{"sso", "com.demo.extension.sso", "demoExtension.sso.queue",
                                   "demoExtension.sso.exchange", "(/api/demo/sso)"};
  const QueryExtensionServicesParameters by_name{QueryExtensionServicesFilter{"sso", "com.demo.extension.sso"}, true};
  for (int round = 0; round < 2; ++round) {
    auto found = services->Query(by_name);
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_EQ(found->size(), round == 0 ? 0u : 1u);
    for (auto& service : *found) {
      ASSERT_TRUE(service->Disable());
      ASSERT_TRUE(service->Delete());
    }
    auto created = services->CreateService(wanted);
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_EQ((*created)->Namespace(), "com.demo.extension.sso");
    // The second round stops here and leaves its new service in place for the checks on the fake's
    // stored state; the rights steps run in round 0 only.
    if (round == 1) break;

    auto rights = (*created)->GetRightRefs();
    ASSERT_TRUE(rights) << rights.error().Text();
    // A right is looked up as "{namespace}:name", while CreateRight takes the bare name and the
    // namespace apart. No match is a successful call with an empty optional, not an error.
    auto right = (*rights)->FindRightWithName("{com.demo.extension.sso}:org-backup-operator");
    ASSERT_TRUE(right) << right.error().Text();
    EXPECT_FALSE(right->has_value());
    auto made = (*rights)->CreateRight({"org-backup-operator", "d", "c", "k", "com.demo.extension.sso"});
    ASSERT_TRUE(made) << made.error().Text();
    // The list in rights was read before the right existed, so the references are fetched again.
    // The search uses the name the server returned, not the one sent.
    auto again = (*(*created)->GetRightRefs())->FindRightWithName(made->Name);
    ASSERT_TRUE(again && again->has_value());
    EXPECT_EQ(**again, *made);
  }
  // Reads the fake's own state rather than asking through the client. A size of 1 after two
  // creations shows that the delete in round 1 took effect.
  const auto stored = vcd_->ExtensionServices();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_EQ(stored[0].routing_key, "demoExtension.sso.queue");
  EXPECT_EQ(stored[0].url_patterns, std::vector<std::string>{"(/api/demo/sso)"});
}

TEST_P(CloudApiFakeVcdTest, OrgRightsArePublishedOnce) {
  Boot();
  auto session = connection_.client->GetSession();
  ASSERT_TRUE(session);
  auto resolver = (*session)->GetEntityResolver();
  ASSERT_TRUE(resolver);
  const std::string org_id = vcd_->OrgIds().front();
  auto org = (*resolver)->GetAdminOrg(org_id);
  ASSERT_TRUE(org) << org.error().Text();
  // This list is taken before the new right is made, so the right cannot be in it.
  auto rights = (*org)->GetRightReferences();
  ASSERT_TRUE(rights) << rights.error().Text();

  auto made = (*Services()->CreateService({"sso", "ns", "q", "x", "(/p)"}))->GetRightRefs();
  ASSERT_TRUE(made);
  auto right = (*made)->CreateRight({"r", "d", "c", "k", "ns"});
  ASSERT_TRUE(right) << right.error().Text();
  EXPECT_FALSE((*rights)->HasRight(right->Name));
  // AddRight takes the href of a right, not its name, and hands back a new list object, which is
  // the one to ask afterwards. The fake's own list is then checked as well.
  auto added = (*rights)->AddRight(right->Href);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_TRUE((*added)->HasRight(right->Name));
  const auto published = vcd_->OrgRights(org_id);
  EXPECT_NE(std::find(published.begin(), published.end(), right->Name), published.end());
}

TEST_P(CloudApiFakeVcdTest, CloudExtensionCycle) {
  Boot();
  // Creating an extension needs version 39.0, so a lower negotiated version would make the rest of
  // the test pointless.
  ASSERT_EQ(connection_.cloud_api_version, "39.0");
  auto created = api_->CreateExtension({"sso", "0.0.1", "demo", 100, true, false});
  ASSERT_TRUE(created) << created.error().Text();
  auto listed = api_->ListExtensions();
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const auto& e) { return e.ID == created->ID; }));
  auto filter = api_->CreateApiFilter({{created->ID, created->Name}, {"/api/demo/sso", "API"}});
  ASSERT_TRUE(filter) << filter.error().Text();
  auto token = api_->CreateExtensionToken({created->Name, "EXTENSION", created->ID});
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_FALSE(token->Token.empty());

  auto rights = api_->GetExtensionRightRefsById(created->ID);
  ASSERT_TRUE(rights) << rights.error().Text();
  auto right = (*rights)->CreateRight({"org-backup-operator", "d", "c", "k", created->Name});
  ASSERT_TRUE(right) << right.error().Text();
  // For a cloud API extension the extension's name stands in the braces, here "sso", where a
  // legacy service has its namespace.
  auto found = (*api_->GetExtensionRightRefsById(created->ID))->FindRightWithName("{sso}:org-backup-operator");
  ASSERT_TRUE(found && found->has_value()) << (found ? "not found" : found.error().Text());

  // An update sends the whole set of values again; only the fifth, the enabled flag, differs from
  // the creation.
  auto disabled = api_->UpdateExtensionById(created->ID, {"sso", "0.0.1", "demo", 100, false, false});
  ASSERT_TRUE(disabled) << disabled.error().Text();
  EXPECT_FALSE(disabled->Enabled);
  ASSERT_EQ(vcd_->ApiFilters().size(), 1u);
  EXPECT_EQ(vcd_->ApiFilters()[0].url_pattern, "/api/demo/sso");
  ASSERT_TRUE(api_->DeleteExtensionById(created->ID));
  EXPECT_TRUE(vcd_->CloudExtensions().empty());
}

TEST_P(CloudApiFakeVcdTest, WithoutVersion39TheExtensionOperationsSendNothing) {
  FakeVcd::Options options;
  options.versions.offer_39_0 = false;
  Boot(options);
  // Drops what was recorded while connecting, so that the empty list below speaks for
  // CreateExtension alone.
  vcd_->ClearRequests();
  auto created = api_->CreateExtension({"sso", "0.0.1", "demo", 100, true, false});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "feature \"CreateExtension\" requires openAPI version 39.0, but got 37.1");
  EXPECT_TRUE(vcd_->Requests().empty());
  EXPECT_TRUE(api_->GetUIPlugins());  // the other operations work at 37.1
}

TEST_P(CloudApiFakeVcdTest, TenantsAndPoliciesOverManyPages) {
  FakeVcd::Options options;
  options.inventory.orgs = 300;
  options.inventory.vdcs_per_org = 0;
  options.inventory.published_orgs = 290;
  options.max_page_size = 128;
  Boot(options);
  auto plugins = api_->GetUIPlugins();
  ASSERT_TRUE(plugins) << plugins.error().Text();
  const auto plugin = std::find_if(plugins->begin(), plugins->end(), [](const auto& p) { return p.Name == "Halcyra"; });
  ASSERT_NE(plugin, plugins->end());
  EXPECT_EQ(plugin->ID, vcd_->PluginId());
  vcd_->ClearRequests();
  // 290 tenants at no more than 128 a page make pages of 128, 128 and 34, hence exactly three
  // requests. Clearing the record just before keeps the plugin query out of that count.
  auto tenants = api_->GetUIPluginTenants(plugin->ID);
  ASSERT_TRUE(tenants) << tenants.error().Text();
  EXPECT_EQ(tenants->size(), 290u);
  EXPECT_EQ(vcd_->Requests().size(), 3u);
}

TEST_P(CloudApiFakeVcdTest, PoliciesOfAVdc) {
  FakeVcd::Options options;
  options.inventory.vm_storage_profiles_per_vdc = 1;
  options.inventory.placement_policies_per_vdc = 1;
  options.inventory.sizing_policies_per_vdc = 2;
  Boot(options);
  std::string vdc;
  // Not every organisation needs to have a VDC. The loop ends with the first VDC of the last
  // organisation that has one.
  for (const auto& org : vcd_->OrgIds()) {
    if (!vcd_->VdcIds(org).empty()) vdc = vcd_->VdcIds(org).front();
  }
  ASSERT_FALSE(vdc.empty());
  auto storage = api_->GetOrgVdcStoragePoliciesApplicableToVM(vdc);
  ASSERT_TRUE(storage) << storage.error().Text();
  EXPECT_EQ(storage->size(), 1u);
  auto placement = api_->GetVdcPlacementPolicies(vdc);
  ASSERT_TRUE(placement) << placement.error().Text();
  EXPECT_EQ(placement->size(), 1u);
  // Placement and sizing policies are set up in different numbers, 1 and 2, so returning the same
  // list for both calls would fail.
  auto sizing = api_->GetVdcSizingPolicies(vdc);
  ASSERT_TRUE(sizing) << sizing.error().Text();
  EXPECT_EQ(sizing->size(), 2u);
  for (const auto& p : *sizing) EXPECT_TRUE(p.IsSizingOnly);
}

TEST_P(CloudApiFakeVcdTest, UntidyHabitsOfTheRealService) {
  FakeVcd::Options options;
  options.paged_extension_list = true;
  options.joined_link_headers = true;
  options.rebound_prefixes = true;
  options.max_page_size = 2;
  Boot(options);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto created = api_->CreateExtension({"sso" + std::to_string(i), "0.0.1", "demo", 100, true, false});
    ASSERT_TRUE(created) << created.error().Text();
    ids.push_back(created->ID);
  }
  // With at most two entries a page, five extensions arrive as 2, 2 and 1; a client that read the
  // first page only would report two.
  auto listed = api_->ListExtensions();
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->size(), 5u);
  // The rights address is taken from the Link header of the extension's reply, so this call
  // depends on how those headers are laid out.
  auto rights = api_->GetExtensionRightRefsById(ids[0]);
  ASSERT_TRUE(rights) << rights.error().Text();
  auto right = (*rights)->CreateRight({"org-backup-operator", "d", "c", "k", "sso0"});
  ASSERT_TRUE(right) << right.error().Text();
}

TEST_P(CloudApiFakeVcdTest, FractionalPageCountsAreRefused) {
  FakeVcd::Options options;
  options.inventory.orgs = 5;
  options.inventory.vdcs_per_org = 0;
  options.inventory.published_orgs = 5;
  options.max_page_size = 2;
  options.fractional_numbers = true;
  Boot(options);
  auto plugins = api_->GetUIPlugins();
  ASSERT_TRUE(plugins) << plugins.error().Text();
  // Five tenants in pages of two need three pages. The client must refuse a count of 3.9 and quote
  // it, not cut it down to 3 and carry on.
  auto tenants = api_->GetUIPluginTenants(vcd_->PluginId());
  ASSERT_FALSE(tenants) << "read " << tenants->size() << " tenants of a fractional page count";
  EXPECT_NE(tenants.error().Text().find("3.9"), std::string::npos) << tenants.error().Text();
}

TEST_P(CloudApiFakeVcdTest, DeepAndOversizedRepliesFailTheCall) {
  constexpr std::size_t kLimit = 1 << 20;
  Boot({}, kLimit);
  // 200,000 brackets stay well below the limit of 1,048,576 bytes, so this reply has to fail on
  // its nesting and not on its size.
  const std::string deep = R"({"pageCount":1,"values":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  // The string value alone fills the limit, and the JSON around it takes the body over.
  const std::string big = R"({"pageCount":1,"values":[")" + std::string(kLimit, 'v') + R"("]})";
  for (const std::string& body : {deep, big}) {
    vcd_->AddFault({.kind = fakes::VcdFault::Kind::kStatus,
                    .method = "GET",
                    .path = "/cloudapi/extensions/ui/" + vcd_->PluginId() + "/tenants",
                    .status = 200,
                    .body = body,
                    .content_type = "application/json"});
    auto tenants = api_->GetUIPluginTenants(vcd_->PluginId());
    ASSERT_FALSE(tenants) << body.size();
    // Both bodies are far longer than 1000 characters, so this bound fails if an error message
    // quotes the whole reply.
    EXPECT_LT(tenants.error().Text().size(), 1000u) << tenants.error().Text();
  }
}

// Every TEST_P above runs twice, once with each legacy variant.
INSTANTIATE_TEST_SUITE_P(BothVariants, CloudApiFakeVcdTest, ::testing::Values("xml", "json"));

}  // namespace
}  // namespace quillmark::vcd_client
