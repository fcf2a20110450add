/*
 * Runs the cloud API client over the real HTTP client against a loopback peer and checks both
 * ends: the request the peer saw and the value or error the caller got. The fixture supplies a
 * clock and a shared peer, while the table tests that count requests per case start a peer of
 * their own so that the count begins at zero. A test installs its answer before making the call,
 * then reads what was seen afterwards. The cases run from the version gate and exact request bytes
 * through error wrapping, identifier escaping, paging and filters to keeping the extension token
 * out of the trace.
 */
#include "vcd_client/open_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/logger.h"
#include "http/client.h"
#include "http/http_error.h"
#include "fakes/log_capture/log_capture.h"
#include "vcd_client/authorizing_client.h"
#include "vcd_client/cloud_api_peer.h"
#include "vcd_client/xml_client.h"

namespace quillmark::vcd_client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LoopbackPeer;
using testing::PeerReply;
using testing::SeenRequest;

// Discards the value so that calls with different result types fit in one table. The error object
// is passed on whole, so both its text and a typed lookup through Find still work on the returned
// status.
template <class T>
core::Status Drop(const core::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return core::Ok();
}

// Cloud API client over the real HTTP client, talking to a loopback peer.
class OpenAPITest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a peer
  // that did not start.
  void SetUp() override { ASSERT_TRUE(peer_.Started()); }

  // The version is handed over twice, to the JSON client and to the API object, and both must get
  // the same text: one ends up in the Accept header, the other is compared by the version gate.
  // The JSON and XML sides share one plain HTTP client.
  std::unique_ptr<OpenAPI> Api(const std::string& version = "39.0") {
    http::Config config;
    // The token test searches the trace for request and reply text, so logging is switched on
    // here. Tests that build their own client keep the default.
    config.log_enabled = true;
    auto plain = http::NewClient(config, "quillmark-test/1", clock_);
    auto json = std::make_shared<VcdJsonClient>(plain, "json", version);
    auto xml = std::make_shared<Transport>(std::make_shared<XmlClient>(plain, XmlConfig{true}), "37.1");
    return NewOpenAPI({peer_.Address(), std::make_shared<http::RestClient>(json), xml, version});
  }

  // Installs one fixed reply for whatever is asked; calling it again replaces the earlier reply.
  // The lambda captures by value because it is run after this function has returned, when
  // references to the parameters would dangle.
  void AnswerAll(int status, std::string body) {
    peer_.Answer([status, body](const SeenRequest&) { return PeerReply{status, body, {}}; });
  }

  // Clients that the table tests build for themselves use this same clock.
  core::ManualClock clock_;
  LoopbackPeer peer_;
};

// ---- version gate ----

TEST_F(OpenAPITest, ExtensionOperationsNeedVersion39AndSendNothing) {
  auto api = Api("37.1");
  // Wrapping each call in a function delays it until the loop, where its name is at hand. That
  // name doubles as the feature name in the expected error. The identifiers are non-empty, so the
  // refusal comes from the version and not from the empty-identifier check.
  const std::vector<std::pair<std::string, std::function<core::Status()>>> cases = {
      {"CreateExtension", [&] { return Drop(api->CreateExtension({})); }},
      {"ListExtensions", [&] { return Drop(api->ListExtensions()); }},
      {"UpdateExtensionById", [&] { return Drop(api->UpdateExtensionById("urn:x", {})); }},
      {"DeleteExtensionById", [&] { return api->DeleteExtensionById("urn:x"); }},
      {"CreateApiFilter", [&] { return Drop(api->CreateApiFilter({})); }},
      {"CreateExtensionToken", [&] { return Drop(api->CreateExtensionToken({})); }},
  };
  for (const auto& [name, call] : cases) {
    auto st = call();
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Text(),
              fmt::format("feature \"{}\" requires openAPI version 39.0, but got 37.1", name));
  }
  // The gate has to refuse before anything goes out; an error made from a reply would leave an
  // entry here.
  EXPECT_TRUE(peer_.Seen().empty());
}

TEST_F(OpenAPITest, VersionGateComparesExactText) {
  // As numbers 39.00 and 39.0 are equal, but the gate compares strings, so this one is refused.
  auto api = Api("39.00");
  auto st = api->ListExtensions();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "feature \"ListExtensions\" requires openAPI version 39.0, but got 39.00");
}

// ---- single requests on the wire ----

struct WireCase {
  // One operation with its expected request and the canned reply. The call itself checks the
  // decoded reply, while method, path and body are compared by the loop with what the peer saw.
  std::string name;
  std::function<core::Status(OpenAPI&)> call;
  std::string method;
  std::string path;
  std::string body;  // expected request body ("" for none)
  // An empty reply also switches the peer's status from 200 to 204.
  std::string reply;
};

TEST_F(OpenAPITest, RequestsOnTheWire) {
  // Shared by create and update as the whole reply, and by the listing as its first element, so
  // one set of checks covers all three.
  const std::string extension_reply =
      R"({"name":"sso","id":"urn:vcloud:extension-api:1","version":"0.0.1","vendor":"demo","priority":100,)"
      R"("enabled":true,"authorizationEnabled":false,"description":"d",)"
      R"("mqttTopics":{"monitor":"topic/m","respond":"topic/r"}})";
  const ExtensionCreateRequest create{"sso", "0.0.1", "demo", 100, true, false};
  // Compared byte for byte, so tabs, line breaks and key order are part of the expectation. Adding
  // or reordering a field in the request means changing this text too.
  const std::string create_body =
      "{\n\t\"name\": \"sso\",\n\t\"version\": \"0.0.1\",\n\t\"vendor\": \"demo\",\n\t\"priority\": 100,\n"
      "\t\"enabled\": true,\n\t\"authorizationEnabled\": false\n}";
  // Looks at fields of each kind: text, number, flag, and the nested mqttTopics object, which is
  // decoded into Topics.
  auto expect_extension = [](const ApiExtension& e) {
    EXPECT_EQ(e.ID, "urn:vcloud:extension-api:1");
    EXPECT_EQ(e.Priority, 100);
    EXPECT_TRUE(e.Enabled);
    EXPECT_EQ(e.Topics.Respond, "topic/r");
  };
  // Several lambdas hold references to the locals above, so those must be declared first and
  // outlive the table.
  const std::vector<WireCase> cases = {
      {"CreateExtension",
       [&](OpenAPI& api) {
         auto r = api.CreateExtension(create);
         // The value is read only on success. A failed call is not lost: the dropped status is
         // returned and reported by the loop.
         if (r) expect_extension(*r);
         return Drop(r);
       },
       "POST", "/cloudapi/extensions/api", create_body, extension_reply},
      {"UpdateExtensionById",
       [&](OpenAPI& api) {
         auto r = api.UpdateExtensionById("urn:vcloud:extension-api:1", create);
         if (r) expect_extension(*r);
         return Drop(r);
       },
       "PUT", "/cloudapi/extensions/api/urn:vcloud:extension-api:1", create_body, extension_reply},
      {"DeleteExtensionById", [](OpenAPI& api) { return api.DeleteExtensionById("urn:vcloud:extension-api:1"); },
       "DELETE", "/cloudapi/extensions/api/urn:vcloud:extension-api:1", "", ""},
      {"ListExtensions",
       [&](OpenAPI& api) {
         auto r = api.ListExtensions();
         if (r) {
           EXPECT_EQ(r->size(), 2u);
           // The size check above is not fatal, so this guard keeps front() from being called on
           // an empty list. The second element has just a name, which shows that missing fields do
           // not fail the listing.
           if (r->size() == 2) expect_extension(r->front());
         }
         return Drop(r);
       },
       "GET", "/cloudapi/extensions/api", "", R"({"values":[)" + extension_reply + R"(,{"name":"other"}]})"},
      {"CreateApiFilter",
       [](OpenAPI& api) {
         // The first pair fills the external system and the second the URL matcher, matching the
         // nesting of the expected body.
         auto r = api.CreateApiFilter({{"urn:x", "sso"}, {"/api/demo/sso", "API"}});
         if (r) {
           EXPECT_EQ(r->ID, "urn:vcloud:apiFilter:7");
           EXPECT_EQ(r->Matcher.URLScope, "API");
         }
         return Drop(r);
       },
       "POST", "/cloudapi/1.0.0/apiFilters",
       "{\n\t\"externalSystem\": {\n\t\t\"id\": \"urn:x\",\n\t\t\"name\": \"sso\"\n\t},\n\t\"urlMatcher\": {\n"
       "\t\t\"urlPattern\": \"/api/demo/sso\",\n\t\t\"urlScope\": \"API\"\n\t}\n}",
       R"({"id":"urn:vcloud:apiFilter:7","externalSystem":{"id":"urn:x","name":"sso"},)"
       R"("urlMatcher":{"urlPattern":"/api/demo/sso","urlScope":"API"}})"},
      {"CreateExtensionToken",
       [](OpenAPI& api) {
         auto r = api.CreateExtensionToken({"sso", "EXTENSION", "urn:x"});
         if (r) {
           EXPECT_EQ(r->Token, "secret-token-value");
           EXPECT_EQ(r->Owner.Name, "administrator");
           // The reply's time has a fractional second, 05.5Z, and must still parse. Only its
           // presence is checked, not the value.
           EXPECT_TRUE(r->ExpirationTimeUtc.has_value());
         }
         return Drop(r);
       },
       "POST", "/cloudapi/1.0.0/tokens",
       "{\n\t\"name\": \"sso\",\n\t\"type\": \"EXTENSION\",\n\t\"extensionId\": \"urn:x\"\n}",
       R"({"id":"urn:t","name":"sso","token":"secret-token-value","expirationTimeUtc":"2030-01-02T03:04:05.5Z",)"
       R"("requireRotation":false,"owner":{"name":"administrator","id":"urn:u"},"org":{"name":"System","id":"urn:o"},)"
       R"("type":"EXTENSION"})"},
      {"GetUIPlugins",
       [](OpenAPI& api) {
         // The reply is a bare array here, unlike the listings that wrap their elements in a
         // values object with page fields. Its keys also mix camel case and underscores.
         auto r = api.GetUIPlugins();
         if (r) {
           EXPECT_EQ(r->size(), 1u);
           if (!r->empty()) {
             EXPECT_EQ(r->front().Name, "Halcyra");
             EXPECT_TRUE(r->front().TenantScoped);
             EXPECT_EQ(r->front().PluginStatus, "ready");
           }
         }
         return Drop(r);
       },
       "GET", "/cloudapi/extensions/ui", "",
       R"([{"pluginName":"Halcyra","id":"urn:p","enabled":true,"tenant_scoped":true,"plugin_status":"ready"}])"},
      {"GetUIPlugin",
       [](OpenAPI& api) {
         auto r = api.GetUIPlugin("urn:vcloud:uiPlugin:1");
         if (r) {
           EXPECT_EQ(r->ID, "urn:vcloud:uiPlugin:1");
         }
         return Drop(r);
       },
       "GET", "/cloudapi/extensions/ui/urn:vcloud:uiPlugin:1", "", R"({"id":"urn:vcloud:uiPlugin:1"})"},
  };
  for (const auto& c : cases) {
    // A new peer for each case means the single request checked below can only belong to this
    // case.
    LoopbackPeer peer;
    ASSERT_TRUE(peer.Started());
    peer.Answer([&](const SeenRequest&) { return PeerReply{c.reply.empty() ? 204 : 200, c.reply, {}}; });
    http::Config config;
    auto plain = http::NewClient(config, "quillmark-test/1", clock_);
    // With a null XML transport these operations must get by on the JSON client alone.
    auto api = NewOpenAPI({peer.Address(),
                           std::make_shared<http::RestClient>(std::make_shared<VcdJsonClient>(plain, "json", "39.0")),
                           nullptr, "39.0"});
    auto st = c.call(*api);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not read
    // on a successful status.
    EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    const auto seen = peer.Seen();
    // Fatal, because the checks that follow index the first request and would read past the end of
    // an empty list.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, c.method) << c.name;
    EXPECT_EQ(seen[0].path, c.path) << c.name;
    EXPECT_EQ(seen[0].raw_query, "") << c.name;
    EXPECT_EQ(seen[0].body, c.body) << c.name;
    EXPECT_EQ(seen[0].accept, "application/json;version=39.0") << c.name;
    // Expected on requests without a body as well, such as the GET and DELETE cases.
    EXPECT_EQ(seen[0].content_type, "application/json") << c.name;
  }
}

TEST_F(OpenAPITest, FailuresAreWrappedWithTheOperation) {
  AnswerAll(400, R"({"minorErrorCode":"BAD_REQUEST","message":"no"})");
  auto api = Api();
  // The calls run while the table is being built, all against the same 400 reply. The last entry
  // has an empty prefix because GetUIPlugin passes the HTTP error on without adding the
  // operation's name.
  const std::vector<std::pair<std::string, core::Status>> cases = {
      {"CreateExtension failed: ", Drop(api->CreateExtension({}))},
      {"ListExtensions failed: ", Drop(api->ListExtensions())},
      {"UpdateExtensionById failed: ", Drop(api->UpdateExtensionById("x", {}))},
      {"DeleteExtensionById failed: ", api->DeleteExtensionById("x")},
      {"CreateApiFilter failed: ", Drop(api->CreateApiFilter({}))},
      {"CreateExtensionToken failed: ", Drop(api->CreateExtensionToken({}))},
      {"failed to get plugins info: ", Drop(api->GetUIPlugins())},
      {"failed to get UI plugin tenants urn:p, error: ", Drop(api->GetUIPluginTenants("urn:p"))},
      {"failed to get urn:v org vdc storage policies: ",
       Drop(api->GetOrgVdcStoragePoliciesApplicableToVM("urn:v"))},
      {"failed to get urn:v vdc placement policies: ",
       Drop(api->GetVdcPlacementPolicies("urn:v"))},
      {"failed to get urn:v vdc sizing policies: ", Drop(api->GetVdcSizingPolicies("urn:v"))},
      {"", Drop(api->GetUIPlugin("urn:p"))},
  };
  for (const auto& [prefix, st] : cases) {
    ASSERT_FALSE(st) << prefix;
    // The full text is the operation's prefix, then the common HTTP message with the status, then
    // the reply body unchanged.
    EXPECT_EQ(st.error().Text(),
              prefix + "rest request failed: status code returned 400: " +
                  R"({"minorErrorCode":"BAD_REQUEST","message":"no"})")
        << prefix;
    // Wrapping must not flatten the error to text: callers can still reach the typed HTTP error
    // and branch on its code.
    const auto* status = st.error().Find<http::HTTPError>();
    ASSERT_NE(status, nullptr) << prefix;
    EXPECT_EQ(status->Code(), 400) << prefix;
  }
}

TEST_F(OpenAPITest, GetUIPluginServerErrorKeepsTheStatusFindable) {
  AnswerAll(500, "");
  auto plugin = Api()->GetUIPlugin("urn:vcloud:uiPlugin:1");
  ASSERT_FALSE(plugin);
  // With an empty body the message simply ends after the colon and space.
  EXPECT_EQ(plugin.error().Text(), "rest request failed: status code returned 500: ");
  const auto* status = plugin.error().Find<http::HTTPError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Code(), 500);
}

// ---- identifiers in paths ----

TEST_F(OpenAPITest, IdentifiersStayOneSegment) {
  // An empty object decodes as a plugin, so each identifier gets a successful call and the test
  // can look at the paths alone.
  AnswerAll(200, "{}");
  auto api = Api();
  // Characters that would end or split the segment are escaped: slash, question mark, hash,
  // percent and space. Colon and equals stay as they are. For example, "50% off" becomes
  // 50%25%20off. A lone ".." has its dots escaped too, since path normalisation would otherwise
  // climb one level.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"urn:vcloud:uiPlugin:5c4d-01", "/cloudapi/extensions/ui/urn:vcloud:uiPlugin:5c4d-01"},
      {"9d3e1f0a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "/cloudapi/extensions/ui/9d3e1f0a-1b2c-4d5e-8f90-a1b2c3d4e5f6"},
      {"a/../../api?x=1#f", "/cloudapi/extensions/ui/a%2F..%2F..%2Fapi%3Fx=1%23f"},
      {"..", "/cloudapi/extensions/ui/%2E%2E"},
      {"50% off", "/cloudapi/extensions/ui/50%25%20off"},
  };
  for (const auto& [id, target] : cases) {
    ASSERT_TRUE(api->GetUIPlugin(id)) << id;
  }
  const auto seen = peer_.Seen();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The raw path is what was sent. Requests are matched to cases by position, which works
    // because the calls are made one after another.
    EXPECT_EQ(seen[i].raw_path, cases[i].second) << cases[i].first;
    // A question mark inside an identifier must not start a query.
    EXPECT_EQ(seen[i].raw_query, "") << cases[i].first;
    // Decoding the path gives back the original identifier, so escaping loses nothing and is
    // applied once.
    EXPECT_EQ(seen[i].path, "/cloudapi/extensions/ui/" + cases[i].first) << cases[i].first;
  }
}

TEST_F(OpenAPITest, EmptyIdentifierIsRefusedBeforeSending) {
  auto api = Api();
  auto deleted = api->DeleteExtensionById("");
  ASSERT_FALSE(deleted);
  // An empty identifier would leave the path pointing at the collection itself. The full text is
  // pinned for this one operation; for the others it is enough that they refuse.
  EXPECT_EQ(deleted.error().Text(), "DeleteExtensionById failed: identifier is empty");
  EXPECT_FALSE(api->UpdateExtensionById("", {}));
  EXPECT_FALSE(api->GetUIPlugin(""));
  EXPECT_FALSE(api->GetUIPluginTenants(""));
  EXPECT_FALSE(api->GetVdcSizingPolicies(""));
  EXPECT_TRUE(peer_.Seen().empty());
}

// ---- tenants: paging ----

std::string TenantsPage(int page, int page_count, const std::vector<std::string>& ids,
                        const std::string& extra = "") {
  // Builds one page of a tenant listing. For the identifier t1 the element is
  // {"id":"t1","name":"org-t1"}. Text given as extra lands right after pageSize, so it has to
  // bring its own leading comma.
  std::string values;
  for (const auto& id : ids) {
    if (!values.empty()) values += ",";
    values += fmt::format(R"({{"id":"{}","name":"org-{}"}})", id, id);
  }
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format(R"({{"page":{},"pageCount":{},"pageSize":10000{},"values":[{}]}})", page, page_count, extra,
                     values);
}

TEST_F(OpenAPITest, TenantsReadEveryPageOfTheFirstPageCount) {
  struct Case {
    std::string name;
    int first_count;
    int later_count;  // what later pages claim (ignored)
    std::size_t requests;
  };
  // The number of pages is fixed by the first reply. With a first count of 2 and a later claim of
  // 9, pages 1 and 2 are requested and the reading stops. A count of zero or below still costs one
  // request, because the first page must be fetched to learn the count, and its values are kept.
  const std::vector<Case> cases = {
      {"three pages", 3, 3, 3},
      {"later page claims more", 2, 9, 2},
      {"one page", 1, 1, 1},
      {"zero pages", 0, 0, 1},
      {"negative count", -4, 0, 1},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer;
    ASSERT_TRUE(peer.Started());
    // Each tenant is named after the page that was asked for, so the order of the result reveals
    // the order in which pages were read.
    peer.Answer([&](const SeenRequest& r) {
      const int page = std::stoi(r.Param("page"));
      return PeerReply{200, TenantsPage(page, page == 1 ? c.first_count : c.later_count, {"t" + r.Param("page")}),
                       {}};
    });
    http::Config config;
    auto plain = http::NewClient(config, "quillmark-test/1", clock_);
    // The extension operations refuse version 37.1; this listing has no such gate.
    auto api = NewOpenAPI({peer.Address(),
                           std::make_shared<http::RestClient>(std::make_shared<VcdJsonClient>(plain, "json", "37.1")),
                           nullptr, "37.1"});
    auto tenants = api->GetUIPluginTenants("urn:vcloud:uiPlugin:1");
    ASSERT_TRUE(tenants) << c.name << ": " << tenants.error().Text();
    const auto seen = peer.Seen();
    ASSERT_EQ(seen.size(), c.requests) << c.name;
    // One tenant comes back per page, so the same number serves for both counts.
    ASSERT_EQ(tenants->size(), c.requests) << c.name;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, "GET");
      EXPECT_EQ(seen[i].path, "/cloudapi/extensions/ui/urn:vcloud:uiPlugin:1/tenants") << c.name;
      // Page numbers start at 1, hence i + 1. Page size is sent on later requests as well as the
      // first.
      EXPECT_EQ(seen[i].raw_query, fmt::format("page={}&pageSize=10000", i + 1)) << c.name;
      EXPECT_EQ(seen[i].accept, "application/json;version=37.1");
      EXPECT_EQ((*tenants)[i], (UIPluginTenant{fmt::format("t{}", i + 1), fmt::format("org-t{}", i + 1)}))
          << c.name;
    }
  }
}

TEST_F(OpenAPITest, TenantsFailWholeOnABadLaterPage) {
  struct Case {
    std::string name;
    PeerReply page2;
    std::string error;
  };
  // Both bad pages follow a good first page, whose tenant must not be returned as a partial
  // result. The second case has status 200 and is rejected by the parser instead.
  const std::vector<Case> cases = {
      {"server error", {500, "boom", {}},
       "failed to get UI plugin tenants urn:p, error: rest request failed: status code returned 500: boom"},
      {"values not an array", {200, R"({"pageCount":3,"values":{"id":"x"}})", {}},
       "failed to get UI plugin tenants urn:p, error: rest parse body failed: "},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer;
    ASSERT_TRUE(peer.Started());
    peer.Answer([&](const SeenRequest& r) {
      const int page = std::stoi(r.Param("page"));
      if (page == 2) return c.page2;
      // The first page announces three pages, so a reader that went on after the failure would
      // show up as a third request.
      return PeerReply{200, TenantsPage(page, 3, {"t"}), {}};
    });
    http::Config config;
    auto api = NewOpenAPI(
        {peer.Address(),
         std::make_shared<http::RestClient>(
             std::make_shared<VcdJsonClient>(http::NewClient(config, "quillmark-test/1", clock_), "json", "39.0")),
         nullptr, "39.0"});
    auto tenants = api->GetUIPluginTenants("urn:p");
    ASSERT_FALSE(tenants) << c.name;
    // Just the start is compared, because the parser's own wording follows in the second case.
    EXPECT_THAT(tenants.error().Text(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_EQ(peer.Seen().size(), 2u) << c.name;  // page 3 is never asked for
  }
}

TEST_F(OpenAPITest, ImplausiblePageCountsFailAfterOneRequest) {
  struct Case {
    std::string name;
    std::string first_page;
    std::string error;
  };
  // Without a total, a fixed limit of 1000 pages applies; 2147483648 is one more than a signed
  // 32-bit integer can hold. With a total, the count is checked against it: 20 results at 10 per
  // page fill 2 pages, so a claim of 5 is refused. A total of 0 still allows one page, so 2 is
  // refused.
  const std::vector<Case> cases = {
      {"2^31 pages without total", R"({"page":1,"pageCount":2147483648,"pageSize":10000,"values":[]})",
       "implausible page count 2147483648: a listing reads at most 1000 pages"},
      {"more pages than the total fills", R"({"page":1,"pageCount":5,"pageSize":10,"resultTotal":20,"values":[]})",
       "implausible page count 5: 20 results of 10 per page fill 2 pages"},
      {"pages for an empty total", R"({"page":1,"pageCount":2,"pageSize":10,"resultTotal":0,"values":[]})",
       "implausible page count 2: 0 results of 10 per page fill 1 pages"},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer;
    ASSERT_TRUE(peer.Started());
    peer.Answer([&](const SeenRequest&) { return PeerReply{200, c.first_page, {}}; });
    http::Config config;
    auto api = NewOpenAPI(
        {peer.Address(),
         std::make_shared<http::RestClient>(
             std::make_shared<VcdJsonClient>(http::NewClient(config, "quillmark-test/1", clock_), "json", "39.0")),
         nullptr, "39.0"});
    auto tenants = api->GetUIPluginTenants("urn:p");
    ASSERT_FALSE(tenants) << c.name;
    EXPECT_EQ(tenants.error().Text(), "failed to get UI plugin tenants urn:p, error: " + c.error) << c.name;
    // The same reply goes through a policy listing to show that the limit is not special to
    // tenants; only the prefix differs.
    auto policies = api->GetVdcSizingPolicies("urn:v");
    ASSERT_FALSE(policies) << c.name;
    EXPECT_EQ(policies.error().Text(), "failed to get urn:v vdc sizing policies: " + c.error) << c.name;
    // One request from each of the two listings: the count is rejected before a second page is
    // asked for.
    EXPECT_EQ(peer.Seen().size(), 2u) << c.name;
  }
}

TEST_F(OpenAPITest, PageCountWithinTheTotalIsRead) {
  // A peer that caps the page size: 25 results at 10 per page fill three pages.
  peer_.Answer([](const SeenRequest& r) {
    const int page = std::stoi(r.Param("page"));
    // The total is divided by the page size in the reply, not by the size the client asked for. 25
    // over 10 rounds up to 3 pages, so the claimed 3 is accepted. Dividing by a requested size of
    // 1000 would allow just one page and refuse this reply.
    return PeerReply{200,
                     fmt::format(R"({{"page":{},"pageCount":3,"pageSize":10,"resultTotal":25,"values":[{{"id":"{}"}}]}})",
                                 page, page),
                     {}};
  });
  auto policies = Api()->GetOrgVdcStoragePoliciesApplicableToVM("urn:v");
  ASSERT_TRUE(policies) << policies.error().Text();
  // Each page holds a single value, so three come out although the total says 25. The total bounds
  // the page count and is not compared with the number of values received.
  EXPECT_EQ(policies->size(), 3u);
  EXPECT_EQ(peer_.Seen().size(), 3u);
}

// ---- policies: filters, paging, decoding ----

TEST_F(OpenAPITest, PolicyListingsSendTheirFilters) {
  AnswerAll(200, R"({"page":1,"pageCount":1,"values":[]})");
  auto api = Api();
  const std::string vdc = "urn:vcloud:vdc:0f1e2d3c-aaaa-bbbb-cccc-111122223333";
  ASSERT_TRUE(api->GetOrgVdcStoragePoliciesApplicableToVM(vdc));
  ASSERT_TRUE(api->GetVdcPlacementPolicies(vdc));
  ASSERT_TRUE(api->GetVdcSizingPolicies(vdc));
  const auto seen = peer_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/cloudapi/1.0.0/orgVdcStoragePolicies");
  // The raw query pins the encoding and the parameter order: "==" is sent as %3D%3D, ";" as %3B
  // and ":" as %3A. The next check reads the same filter after decoding.
  EXPECT_EQ(seen[0].raw_query,
            "filter=isEnabled%3D%3Dtrue%3BorgVdcRef.id%3D%3Durn%3Avcloud%3Avdc%3A0f1e2d3c-aaaa-bbbb-cccc-111122223333"
            "%3BentityTypeName%3D%3Durn%3Avcloud%3Atype%3Avmware%3Avm&filterEncoded=true&page=1&pageSize=1000");
  EXPECT_EQ(seen[0].Param("filter"),
            "isEnabled==true;orgVdcRef.id==" + vdc + ";entityTypeName==urn:vcloud:type:vmware:vm");
  // Placement and sizing policies share one path and differ only in the isSizingOnly term of the
  // filter, checked below.
  for (int i : {1, 2}) {
    EXPECT_EQ(seen[i].path, "/cloudapi/2.0.0/vdcs/" + vdc + "/computePolicies");
    EXPECT_EQ(seen[i].Param("filterEncoded"), "true");
    EXPECT_EQ(seen[i].Param("page"), "1");
    EXPECT_EQ(seen[i].Param("pageSize"), "1000");
  }
  EXPECT_EQ(seen[1].Param("filter"), "isSizingOnly==false;isVgpuPolicy==false;policyType==VdcVmPolicy");
  EXPECT_EQ(seen[2].Param("filter"), "isSizingOnly==true;isVgpuPolicy==false;policyType==VdcVmPolicy");
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.accept, "application/json;version=39.0");
  }
}

TEST_F(OpenAPITest, FilterValuesCannotAddTerms) {
  AnswerAll(200, R"({"pageCount":1,"values":[]})");
  // The semicolon and equals signs inside the value are escaped once as filter data and again as
  // part of the query. After the peer's one decoding, x%3BisEnabled%3D%3Dfalse is still a single
  // value, and the filter keeps its three terms.
  ASSERT_TRUE(Api()->GetOrgVdcStoragePoliciesApplicableToVM("x;isEnabled==false"));
  const auto seen = peer_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Param("filter"),
            "isEnabled==true;orgVdcRef.id==x%3BisEnabled%3D%3Dfalse;entityTypeName==urn:vcloud:type:vmware:vm");
}

TEST_F(OpenAPITest, SizingPoliciesDecodeEachValueOnItsOwn) {
  peer_.Answer([](const SeenRequest& r) {
    // The first page carries all the numeric fields and the second none, which separates a decoded
    // number from an absent one.
    if (r.Param("page") == "1") {
      return PeerReply{200,
                       R"({"page":1,"pageCount":2,"values":[{"id":"p1","name":"big","isSizingOnly":true,)"
                       R"("hasSizingInfo":true,"memory":4096,"cpuCount":4,"coresPerSocket":2}]})",
                       {}};
    }
    // Page 2 claims five pages; only the first page's count counts.
    return PeerReply{200, R"({"page":2,"pageCount":5,"values":[{"id":"p2","name":"bare","isVgpuPolicy":false}]})",
                     {}};
  });
  auto policies = Api()->GetVdcSizingPolicies("urn:v");
  ASSERT_TRUE(policies) << policies.error().Text();
  // Two requests, following the first page's count of 2.
  EXPECT_EQ(peer_.Seen().size(), 2u);
  ASSERT_EQ(policies->size(), 2u);
  const auto& big = (*policies)[0];
  EXPECT_EQ(big.Memory, 4096u);
  EXPECT_EQ(big.CpuCount, 4u);
  EXPECT_EQ(big.CorePerSocket, 2u);
  EXPECT_TRUE(big.IsSizingOnly);
  const auto& bare = (*policies)[1];
  EXPECT_EQ(bare.ID, "p2");
  // Absent numbers stay empty and do not become 0, so callers can tell "not set" from a real zero.
  // The absent isSizingOnly flag, by contrast, reads as false.
  EXPECT_FALSE(bare.Memory.has_value());
  EXPECT_FALSE(bare.CpuCount.has_value());
  EXPECT_FALSE(bare.CorePerSocket.has_value());
  EXPECT_FALSE(bare.IsSizingOnly);
}

TEST_F(OpenAPITest, StoragePolicyKeyMatchesWhateverItsCase) {
  // The key is spelled isEnabled in one value and IsEnabled in the other. The second value also
  // lacks a name and still decodes.
  AnswerAll(200, R"({"pageCount":1,"values":[{"id":"a","name":"gold","isEnabled":true},{"id":"b","IsEnabled":false}]})");
  auto policies = Api()->GetOrgVdcStoragePoliciesApplicableToVM("urn:v");
  ASSERT_TRUE(policies) << policies.error().Text();
  ASSERT_EQ(policies->size(), 2u);
  EXPECT_TRUE((*policies)[0].IsEnabled);
  EXPECT_FALSE((*policies)[1].IsEnabled);
}

TEST_F(OpenAPITest, ValuesThatDoNotDecodeEndTheListing) {
  struct Case {
    std::string name;
    std::string values;
    std::string error;
  };
  // A single bad value fails the whole listing, even after a good one as in the first case, and
  // the error quotes that value's JSON. A memory of -1 is refused and not wrapped to a huge
  // number, and the text "4" is not converted to a count. In the last case the reply fails to
  // parse before any value is looked at.
  const std::vector<Case> cases = {
      {"not an object", R"([{"id":"a"},"just-a-text"])",
       "failed to get urn:v vdc sizing policies: failed to unmarshal argument \"just-a-text\", error: "},
      {"negative memory", R"([{"id":"a","memory":-1}])",
       "failed to get urn:v vdc sizing policies: failed to unmarshal argument {\"id\":\"a\",\"memory\":-1}, error: "},
      {"count as text", R"([{"cpuCount":"4"}])",
       "failed to get urn:v vdc sizing policies: failed to unmarshal argument {\"cpuCount\":\"4\"}, error: "},
      {"values not an array", R"({"id":"a"})", "failed to get urn:v vdc sizing policies: rest parse body failed: "},
  };
  for (const auto& c : cases) {
    // The shared peer is enough here because requests are not counted; each round simply replaces
    // the previous answer.
    AnswerAll(200, R"({"pageCount":1,"values":)" + c.values + "}");
    auto policies = Api()->GetVdcSizingPolicies("urn:v");
    ASSERT_FALSE(policies) << c.name;
    EXPECT_THAT(policies.error().Text(), ::testing::StartsWith(c.error)) << c.name;
  }
}

TEST_F(OpenAPITest, ListExtensionsFollowsPagesOnlyWhenThereAreSome) {
  peer_.Answer([](const SeenRequest& r) {
    const std::string page = r.Param("page");
    // The first request goes out without a query, so an empty page parameter identifies it.
    if (page.empty()) return PeerReply{200, R"({"pageCount":2,"pageSize":25,"values":[{"name":"a"}]})", {}};
    return PeerReply{200, R"({"pageCount":2,"values":[{"name":"sso"}]})", {}};
  });
  auto extensions = Api()->ListExtensions();
  ASSERT_TRUE(extensions) << extensions.error().Text();
  ASSERT_EQ(extensions->size(), 2u);
  EXPECT_EQ((*extensions)[1].Name, "sso");
  const auto seen = peer_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].raw_query, "");
  // The page size of 25 comes from the first reply, so that page 2 continues exactly where page 1
  // ended.
  EXPECT_EQ(seen[1].raw_query, "page=2&pageSize=25");
}

// ---- the extension token stays out of logs and errors ----

TEST_F(OpenAPITest, ExtensionTokenNeverReachesTheTrace) {
  // The capture has to be in place before the first call, or that call's log lines would be
  // missed.
  fakes::LogCapture capture;
  // At a quieter level the trace lines would be dropped, and the absence of the token would prove
  // nothing.
  core::DefaultLogger().SetLevel(core::Level::kTrace);
  AnswerAll(200, R"({"id":"urn:t","name":"sso","token":"tok-3f9a-secret","type":"EXTENSION"})");
  auto api = Api();
  auto token = api->CreateExtensionToken({"sso", "EXTENSION", "urn:x"});
  ASSERT_TRUE(token) << token.error().Text();
  // The caller still receives the real token; it is kept out of the log, not out of the result.
  EXPECT_EQ(token->Token, "tok-3f9a-secret");
  // A reply that does not decode must not quote the body in the error either.
  AnswerAll(200, R"({"token":"tok-3f9a-secret", broken)");
  auto broken = api->CreateExtensionToken({"sso", "EXTENSION", "urn:x"});
  ASSERT_FALSE(broken);
  // Compares with a fragment of the token, so a shortened quote of the body would be caught too.
  EXPECT_THAT(broken.error().Text(), Not(HasSubstr("tok-3f9a")));
  // Other calls keep their bodies in the trace.
  AnswerAll(200, R"([{"pluginName":"visible-in-trace"}])");
  ASSERT_TRUE(api->GetUIPlugins());
  // Read after all three calls, so the checks below cover the reply that failed to decode as well.
  const std::string text = capture.Text();
  // This and the next check show that the trace was really recorded: the token request itself was
  // logged, and so was the body of an ordinary reply. Only then does the missing token mean
  // something.
  EXPECT_THAT(text, HasSubstr("/cloudapi/1.0.0/tokens"));
  EXPECT_THAT(text, HasSubstr("visible-in-trace"));
  EXPECT_THAT(text, Not(HasSubstr("tok-3f9a")));
}

}  // namespace
}  // namespace quillmark::vcd_client
