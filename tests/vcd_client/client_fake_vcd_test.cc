// The client against the fake Cloud Director over HTTPS, in both API variants.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/base64.h"
#include "core/clock.h"
#include "fakes/log_capture/log_capture.h"
#include "fakes/vcd/fake_vcd.h"
#include "fakes/vcd/vcd_connection.h"
#include "http/client.h"
#include "http/http_error.h"
#include "vcd_client/connect.h"
#include "vcd_client/records/codec.h"

namespace quillmark::vcd_client {
namespace {

using fakes::FakeVcd;
using fakes::VcdFault;

// Drives the client's connect, login, navigation and error paths against a running fake server,
// with each test run once for the "xml" and once for the "json" variant. A test boots a fake,
// connects to it, may then inject faults or expire its tokens, and checks both what the client
// returned and what the fake recorded: requests, tokens issued and inventory. The fake and the
// HTTP client that trusts it are shared state set by Boot, so Boot has to come before connecting.
// Booting again swaps in a new pair, which gives looped cases their own counters and faults.
class ClientFakeVcdTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A failed assertion in here returns from Boot but not from the calling test, and leaves vcd_
  // and http_ as they were before the call.
  void Boot(FakeVcd::Options options = {}, bool log_http = false) {
    auto started = FakeVcd::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().Text();
    vcd_ = std::move(*started);
    http::Config config;
    config.log_enabled = log_http;
    // Built after vcd_ is set because the trust configuration is derived from that running fake; a
    // client kept from an earlier Boot would belong to the earlier fake.
    http_ = http::NewClient(fakes::TrustingVcd(*vcd_, config), "quillmark-test/1.0", core::SystemClock());
  }

  core::Result<Connection> ConnectAs(const std::string& password, const std::string& api_type) {
    return Connect(vcd_->BaseUrl(), vcd_->Login(), password, api_type, http_);
  }

  // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed connect
  // therefore marks the test as failed but still hands back an empty Connection, and the caller
  // runs on.
  Connection MustConnect() {
    auto c = ConnectAs(vcd_->Password(), GetParam());
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : Connection{};
  }

  bool Xml() const { return GetParam() == "xml"; }

  // GET requests the fake received for `path`, answered or refused.
  std::size_t Gets(const std::string& path) {
    // One list is kept in a local so that begin and end belong to the same container.
    const auto requests = vcd_->Requests();
    // count_if yields a signed difference; the cast lets callers compare the result with unsigned
    // values such as 2u.
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.method == "GET" && r.path == path;
    }));
  }

  // The first organisation that has a VDC (the provider organisation has none).
  std::string TenantOrg() {
    for (const std::string& id : vcd_->OrgIds()) {
      if (!vcd_->VdcIds(id).empty()) return id;
    }
    // This failure does not stop the test: the caller goes on with an empty ID.
    ADD_FAILURE() << "no organisation with a VDC";
    return "";
  }

  std::unique_ptr<FakeVcd> vcd_;
  // Members are destroyed in reverse order of declaration, so the fixture lets go of its client
  // before the fake is destroyed.
  std::shared_ptr<http::Doer> http_;
};

// Gets every reference and gives the identifiers of what came back.
template <class Refs>
std::vector<std::string> FetchedIds(const Refs& refs) {
  // Filled in the order of the references, because callers compare it with the fake's ID list
  // element by element.
  std::vector<std::string> ids;
  for (const auto& ref : refs) {
    auto object = ref->Get();
    if (!object) {
      // A reference that cannot be fetched is reported and left out, so the caller's comparison
      // sees a shorter list as well, while the remaining references are still tried.
      ADD_FAILURE() << object.error().Text();
      continue;
    }
    // The ID is read from the fetched object and not from the reference, so a reference that leads
    // to the wrong document shows up in the comparison.
    ids.push_back((*object)->ID());
  }
  return ids;
}

// The parameter doubles as the test name suffix, as in
// Variants/ClientFakeVcdTest.ConnectFollowsTheVersionList/xml. gtest accepts only letters, digits
// and underscores there, so a new variant string has to keep to them.
INSTANTIATE_TEST_SUITE_P(Variants, ClientFakeVcdTest, ::testing::Values("xml", "json"),
                         [](const auto& variant) { return variant.param; });

// Expects 39.0 on offer to give MQTT with cloud API 39.0, and its absence to give RMQ with 37.1.
// Version 37.1 is needed in both situations: the last case still offers 39.0 and yet has to fail.
TEST_P(ClientFakeVcdTest, ConnectFollowsTheVersionList) {
  struct Case {
    const char* name;
    fakes::VcdVersions versions;
    std::string want_error;  // empty: connects
    std::string want_mode;
    std::string want_cloud_version;
    std::string want_login_path;
    bool want_deprecation_warning;
  };
  fakes::VcdVersions both;
  fakes::VcdVersions deprecated;
  deprecated.deprecate_37_1 = true;
  deprecated.offer_39_0 = false;
  // A listed 40.0 must not stand in for 39.0: with 36.0, 37.1 and 40.0 on offer the expected
  // choice is still RMQ and 37.1.
  fakes::VcdVersions higher_only;
  higher_only.offer_39_0 = false;
  higher_only.others = {"36.0", "40.0"};
  fakes::VcdVersions tenant_login;
  tenant_login.provider_login_url = false;
  fakes::VcdVersions without_37;
  without_37.offer_37_1 = false;
  const Case cases[] = {
      {"39.0 offered", both, "", "MQTT", "39.0", "/cloudapi/1.0.0/sessions/provider", false},
      {"deprecated 37.1", deprecated, "", "RMQ", "37.1", "/cloudapi/1.0.0/sessions/provider", true},
      {"only a higher version", higher_only, "", "RMQ", "37.1", "/cloudapi/1.0.0/sessions/provider", false},
      {"no provider login URL", tenant_login, "", "MQTT", "39.0", "/api/sessions", false},
      {"no 37.1", without_37, "failed to get version info: failed to get auth URL: failed to find API version 37.1",
       "", "", "", false},
  };
  for (const Case& c : cases) {
    FakeVcd::Options options;
    options.versions = c.versions;
    Boot(options);
    // A new capture for each case keeps the deprecation warning of one case from being counted in
    // the next.
    fakes::LogCapture logs;
    auto connection = ConnectAs(vcd_->Password(), GetParam());
    // One connect reads the version list twice, and the case that fails for want of 37.1 does so
    // too. The count starts at zero because each case has its own fake.
    EXPECT_EQ(Gets("/api/versions"), 2u) << c.name;
    EXPECT_EQ(logs.Text().find("vCD API version 37.1 is deprecated") != std::string::npos,
              c.want_deprecation_warning)
        << c.name << ": " << logs.Text();
    if (!c.want_error.empty()) {
      ASSERT_FALSE(connection) << c.name;
      EXPECT_EQ(connection.error().Text(), c.want_error) << c.name;
      // The version check comes before the login, so a failed check must leave no token issued.
      EXPECT_EQ(vcd_->TokensIssued(), 0) << c.name;
      continue;
    }
    ASSERT_TRUE(connection) << c.name << ": " << connection.error().Text();
    EXPECT_EQ(connection->transport_mode, c.want_mode) << c.name;
    EXPECT_EQ(connection->cloud_api_version, c.want_cloud_version) << c.name;
    EXPECT_EQ(connection->cloud_api_base_url, vcd_->BaseUrl() + "/cloudapi/extensions/ui") << c.name;
    EXPECT_EQ(vcd_->TokensIssued(), 1) << c.name;
    const auto logins = vcd_->Requests();
    // The login is found by its method because its path is the thing under test: it differs
    // between the provider URL and /api/sessions.
    const auto login = std::find_if(logins.begin(), logins.end(), [](const auto& r) { return r.method == "POST"; });
    ASSERT_NE(login, logins.end()) << c.name;
    EXPECT_EQ(login->path, c.want_login_path) << c.name;

    // The cloud API asks for JSON at the chosen version, with the session token.
    vcd_->ClearRequests();
    // The result of the probe is discarded; what counts is the single request the fake records for
    // it. The earlier requests were cleared first so that it is the only entry.
    http::RestRequest probe;
    probe.url = vcd_->BaseUrl() + "/cloudapi/extensions/ui";
    (void)connection->cloud_api_rest->Do(std::move(probe));
    const auto sent = vcd_->Requests();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].Header("Accept"), "application/json;version=" + c.want_cloud_version) << c.name;
    // GetToken gives the complete header value, scheme included, so it is compared without adding
    // a prefix.
    EXPECT_EQ(sent[0].Header("Authorization"), connection->token_provider->GetToken()) << c.name;
  }
}

// Each case breaks one step of the connect and checks that the error text names the chain of steps
// down to it. An unset fault, empty password or empty API type means that part is left working.
TEST_P(ClientFakeVcdTest, ConnectReportsEachFailure) {
  struct Case {
    const char* name;
    std::optional<VcdFault> fault;
    std::string password;  // empty: the right one
    std::string api_type;  // empty: the test's variant
    std::string want_prefix;
  };
  VcdFault not_xml;
  not_xml.method = "GET";
  not_xml.path = "/api/versions";
  not_xml.status = 200;
  not_xml.body = "this is not XML";
  not_xml.content_type = "text/plain";
  // The copy keeps the method and path, so the same request is hit; the expected error moves from
  // the parse step to the HTTP request step.
  VcdFault dropped = not_xml;
  dropped.kind = VcdFault::Kind::kDrop;
  // A refusal's error document must not be read as a list without versions,
  // which would also decide the extension transport.
  VcdFault versions_busy;
  versions_busy.method = "GET";
  versions_busy.path = "/api/versions";
  versions_busy.status = 429;
  // With -1 the fault stays in force for every matching request, whereas a fault with the default
  // count is used up by one. Asking for the list again therefore meets the same refusal.
  versions_busy.times = -1;
  VcdFault versions_down = versions_busy;
  versions_down.status = 503;
  VcdFault login_refused;
  login_refused.method = "POST";
  login_refused.path = "/cloudapi/1.0.0/sessions/provider";
  login_refused.status = 503;
  const Case cases[] = {
      {"versions not XML", not_xml, "", "",
       "failed to get supported versions: failed to parse vCD API supported versions: failed to parse xml response "
       "body: "},
      {"versions dropped", dropped, "", "",
       "failed to get supported versions: failed to fetch vCD API supported versions: xml http request failed: "},
      {"versions answer 429", versions_busy, "", "",
       "failed to get supported versions: failed to fetch vCD API supported versions: unexpected HTTP status code: "
       "429"},
      {"versions answer 503", versions_down, "", "",
       "failed to get supported versions: failed to fetch vCD API supported versions: unexpected HTTP status code: "
       "503"},
      {"wrong password", std::nullopt, "wrong", "",
       "token provider creation failed: failed to issue token: incorrect vCD username or password"},
      {"login answers 503", login_refused, "", "",
       "token provider creation failed: failed to issue token: unexpected HTTP status code: 503"},
      {"unknown API type", std::nullopt, "", "soap", "unexpected vCD API type: \"soap\""},
  };
  for (const Case& c : cases) {
    // Starting a new fake per case also drops the previous case's fault, including the ones that
    // repeat without end.
    Boot();
    if (c.fault) vcd_->AddFault(*c.fault);
    auto connection = ConnectAs(c.password.empty() ? vcd_->Password() : c.password,
                                c.api_type.empty() ? GetParam() : c.api_type);
    ASSERT_FALSE(connection) << c.name;
    // Only the beginning is compared, since several of these errors end in text from the parser or
    // the transport, which follows the last colon.
    EXPECT_TRUE(connection.error().Text().starts_with(c.want_prefix)) << c.name << ": " << connection.error().Text();
  }
}

TEST_P(ClientFakeVcdTest, LoginOnAnotherHostIsRefusedOnlyWhenAsked) {
  Boot();
  // The fake names its login URLs by address; "localhost" is another host name for the same server.
  const std::string by_name = "https://localhost:" + vcd_->BaseUrl().substr(vcd_->BaseUrl().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string address;
    bool same_host_only;
    bool want_connected;
  };
  const Case cases[] = {
      {"same host, checked", vcd_->BaseUrl(), true, true},
      {"other host, not checked", by_name, false, true},
      {"other host, checked", by_name, true, false},
  };
  for (const Case& c : cases) {
    // All three cases share one fake, so its token count keeps growing; the refused case is
    // measured against the count taken just before it.
    const int issued = vcd_->TokensIssued();
    auto connection = Connect(c.address, vcd_->Login(), vcd_->Password(), GetParam(), http_, nullptr, c.same_host_only);
    EXPECT_EQ(connection.has_value(), c.want_connected) << c.name;
    if (c.want_connected) continue;
    EXPECT_EQ(connection.error().Text(), "token provider creation failed: login URL \"" + vcd_->BaseUrl() +
                                             "/cloudapi/1.0.0/sessions/provider\" is not on the host of \"" + by_name +
                                             "\", refused while certificates are not verified")
        << c.name;
    // An unchanged count shows that the refusal came before the password was exchanged for a
    // token.
    EXPECT_EQ(vcd_->TokensIssued(), issued) << c.name;
  }
}

TEST_P(ClientFakeVcdTest, ExpiredTokenCostsExactlyOneLogin) {
  Boot();
  Connection c = MustConnect();
  const std::string old_token = c.token_provider->GetToken();
  vcd_->ExpireTokens();
  auto session = c.client->GetSession();
  ASSERT_TRUE(session) << session.error().Text();
  // One token comes from the connect and one from the renewal that the expired token forced.
  EXPECT_EQ(vcd_->TokensIssued(), 2);
  EXPECT_NE(c.token_provider->GetToken(), old_token);
  // The first GET carries the old token and is refused, the second repeats it with the new one.
  // The caller sees just the successful result.
  EXPECT_EQ(Gets("/api/session"), 2u);
  // The new token serves later calls without further logins.
  ASSERT_TRUE(c.client->GetSession());
  EXPECT_EQ(vcd_->TokensIssued(), 2);
}

// A call that is refused logs in once, repeats the request once and then gives up with the second
// 401. This bounds the work when a new token does not help.
TEST_P(ClientFakeVcdTest, RefusedTwiceGivesTheSecond401WithOneLoginPerCall) {
  Boot();
  Connection c = MustConnect();
  VcdFault refuse;
  refuse.path = "/api/session";
  refuse.status = 401;
  refuse.times = -1;
  vcd_->AddFault(refuse);
  for (int call = 1; call <= 2; ++call) {
    auto session = c.client->GetSession();
    ASSERT_FALSE(session);
    // Find looks through the wrapped error for the HTTP status, so the added step text must not
    // replace the original error.
    const auto* status = session.error().Find<http::HTTPError>();
    ASSERT_NE(status, nullptr) << session.error().Text();
    EXPECT_EQ(status->Code(), 401);
    EXPECT_EQ(vcd_->TokensIssued(), 1 + call);
    // After the first call there are 2 tokens and 2 GETs, after the second 3 tokens and 4 GETs:
    // each call adds one login and two requests.
    EXPECT_EQ(Gets("/api/session"), 2u * call);
  }
  if (!Xml()) {
    // This is a third call with its own login and requests, so it has to come after the counts
    // above.
    EXPECT_TRUE(c.client->GetSession().error().Text().starts_with("failed to fetch json session: "));
  }
}

// Walks the whole graph the way the inventory walk does and compares what it
// reads with the fake's inventory.
TEST_P(ClientFakeVcdTest, NavigatesFromSessionToVmsAndVimServers) {
  FakeVcd::Options options;
  // Two of nearly everything makes a walk that follows only the first child fail the list
  // comparisons; the one template per VDC tests that templates are kept out of the vApp list.
  options.inventory.orgs = 2;
  options.inventory.vdcs_per_org = 2;
  options.inventory.vapps_per_vdc = 2;
  options.inventory.templates_per_vdc = 1;
  options.inventory.vms_per_vapp = 2;
  options.inventory.vcenters = 2;
  options.amqp_host = "broker.example";
  options.amqp_port = 5671;
  options.amqp_use_ssl = true;
  Boot(options);
  Connection c = MustConnect();

  auto session = c.client->GetSession();
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ((*session)->LocationID(), vcd_->LocationId());

  auto vcloud = (*session)->GetVCloud();
  ASSERT_TRUE(vcloud) << vcloud.error().Text();
  std::vector<std::string> listed;
  for (const auto& ref : (*vcloud)->GetAdminOrgList()) {
    auto org = ref->Get();
    ASSERT_TRUE(org) << org.error().Text();
    EXPECT_EQ(ref->Name(), (*org)->Name());
    listed.push_back((*org)->ID());
  }
  EXPECT_EQ(listed, vcd_->OrgIds());

  auto resolver = (*session)->GetEntityResolver();
  ASSERT_TRUE(resolver) << resolver.error().Text();
  std::size_t vms_seen = 0;
  for (const std::string& org_id : vcd_->OrgIds()) {
    // Reaches the same organisations a second way, by ID through the resolver instead of through
    // the listed references.
    auto org = (*resolver)->GetAdminOrg(org_id);
    ASSERT_TRUE(org) << org.error().Text();
    EXPECT_EQ((*org)->ID(), org_id);
    EXPECT_EQ((*org)->Name(), vcd_->OrgName(org_id));

    EXPECT_EQ(FetchedIds((*org)->GetRoleReferences()), vcd_->RoleIds(org_id));
    EXPECT_EQ(FetchedIds((*org)->GetUserList()), vcd_->UserIds(org_id));

    std::vector<std::string> vdcs;
    for (const auto& vdc_ref : (*org)->GetAdminVdcList()) {
      auto vdc = vdc_ref->Get();
      ASSERT_TRUE(vdc) << vdc.error().Text();
      vdcs.push_back((*vdc)->ID());
      if (Xml()) {
        // Data holds a different record type per variant, and std::get throws if the XML walk was
        // given a JSON record. The links used for navigation must be gone from the record handed
        // out.
        const auto record = std::get<vcd::AdminVdc>((*vdc)->Data());
        EXPECT_TRUE(record.Link.empty());
        EXPECT_EQ(record.Id, (*vdc)->ID());
      } else {
        EXPECT_TRUE(std::holds_alternative<vcd_json::AdminVdc>((*vdc)->Data()));
      }
      // Templates are listed among the resource entities but are no vApps.
      std::vector<std::string> vapps;
      for (const auto& vapp_ref : (*vdc)->GetVAppList()) {
        auto vapp = vapp_ref->Get();
        ASSERT_TRUE(vapp) << vapp.error().Text();
        vapps.push_back((*vapp)->ID());
        std::vector<std::string> vms;
        for (const auto& vm : (*vapp)->GetVmList()) {
          vms.push_back(vm->ID());
          ++vms_seen;
          EXPECT_FALSE(vm->Name().empty());
          if (Xml()) {
            // In the stored form an empty Link list is written as null and not as an empty array,
            // so the encoded text is checked too.
            const auto stored = vcd_records::EncodeStored(std::get<vcd::Vm>(vm->Data()));
            EXPECT_NE(stored.find("\"Link\":null"), std::string::npos) << stored;
          } else {
            EXPECT_FALSE(vm->HasExtensionData());
            EXPECT_TRUE(std::get<vcd_json::VM>(vm->Data()).Link.empty());
          }
        }
        EXPECT_EQ(vms, vcd_->VmIds((*vapp)->ID()));
        if (Xml()) {
          const auto data = std::get<vcd::VApp>((*vapp)->Data());
          EXPECT_TRUE(data.Link.empty());
          EXPECT_FALSE(data.Tasks.has_value());
          // The size is checked first because the loop below would pass without looking at
          // anything if the children had been lost.
          ASSERT_EQ(data.Children.Vm.size(), vms.size());
          for (const auto& vm : data.Children.Vm) EXPECT_TRUE(vm.Link.empty());
        } else {
          const auto data = std::get<vcd_json::VApp>((*vapp)->Data());
          EXPECT_TRUE(data.Link.empty());
          for (const auto& vm : data.Children.VM) EXPECT_TRUE(vm.Link.empty());
        }
      }
      EXPECT_EQ(vapps, vcd_->VAppIds((*vdc)->ID()));
    }
    EXPECT_EQ(vdcs, vcd_->VdcIds(org_id));
  }
  EXPECT_EQ(vms_seen, vcd_->VmCount());

  auto extension = (*session)->GetVMWExtension();
  ASSERT_TRUE(extension) << extension.error().Text();
  auto references = (*extension)->GetVimServerReferences();
  ASSERT_TRUE(references) << references.error().Text();
  auto servers = (*references)->GetVimServers();
  ASSERT_TRUE(servers) << servers.error().Text();
  std::vector<std::string> server_ids;
  for (const auto& server : *servers) server_ids.push_back(server->ID());
  EXPECT_EQ(server_ids, vcd_->VimServerIds());

  auto settings = (*extension)->GetSystemSettings();
  ASSERT_TRUE(settings) << settings.error().Text();
  const AmqpSettings amqp = (*settings)->GetAmqpSettings();
  EXPECT_EQ(amqp.Host, "broker.example");
  EXPECT_EQ(amqp.Port, 5671);
  EXPECT_TRUE(amqp.UseSSL);
  // Exchange and virtual host were not set above, so these compare with the defaults in options,
  // which are still intact because Boot received a copy.
  EXPECT_EQ(amqp.Exchange, options.amqp_exchange);
  EXPECT_EQ(amqp.VHost, options.amqp_vhost);

  // Without the extension-services API installed, that one step says so.
  auto services = (*extension)->GetExtensionServices();
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error().Text(), "extension services API is not available");
}

TEST_P(ClientFakeVcdTest, VmWithoutExtensionSectionHasNoExtensionData) {
  if (!Xml()) GTEST_SKIP() << "the JSON VM carries no extension section";
  FakeVcd::Options options;
  options.inventory.orgs = 1;
  options.inventory.vdcs_per_org = 1;
  options.inventory.vapps_per_vdc = 1;
  options.inventory.vms_per_vapp = 3;
  // With three VMs and a value of 2, the second VM lacks the section, which gives the expected
  // true, false, true.
  options.inventory.vm_without_extension_every = 2;
  Boot(options);
  Connection c = MustConnect();
  auto session = c.client->GetSession();
  ASSERT_TRUE(session);
  auto org = (*(*session)->GetEntityResolver())->GetAdminOrg(TenantOrg());
  ASSERT_TRUE(org) << org.error().Text();
  auto vdc = (*org)->GetAdminVdcList().at(0)->Get();
  ASSERT_TRUE(vdc);
  auto vapp = (*vdc)->GetVAppList().at(0)->Get();
  ASSERT_TRUE(vapp);
  std::vector<bool> has;
  for (const auto& vm : (*vapp)->GetVmList()) {
    has.push_back(vm->HasExtensionData());
    const auto stored = vcd_records::EncodeStored(std::get<vcd::Vm>(vm->Data()));
    // The stored record and HasExtensionData must agree for each VM: the field is null exactly
    // when the VM reports no extension data.
    EXPECT_EQ(stored.find("\"VCloudExtension\":null") != std::string::npos, !vm->HasExtensionData()) << stored;
  }
  EXPECT_EQ(has, (std::vector<bool>{true, false, true}));
}

TEST_P(ClientFakeVcdTest, ResolverAndFetchFailuresNameTheirStep) {
  Boot();
  Connection c = MustConnect();
  auto session = c.client->GetSession();
  ASSERT_TRUE(session);
  auto resolver = (*session)->GetEntityResolver();
  ASSERT_TRUE(resolver);

  // A VDC's entity has no alternate link of the organisation type.
  const std::string vdc_id = vcd_->VdcIds(TenantOrg()).front();
  auto not_org = (*resolver)->GetAdminOrg(vdc_id);
  ASSERT_FALSE(not_org);
  const std::string org_type =
      Xml() ? "application/vnd.vmware.admin.organization+xml" : "application/vnd.vmware.admin.organization+json";
  EXPECT_EQ(not_org.error().Text(), "failed to get link for org with ID " + vdc_id +
                                        ": failed to get link for entity with ID " + vdc_id +
                                        ": alternate link with type " + org_type + " not found");

  const std::string unknown = "urn:vcloud:org:00000000-0000-0000-0000-000000000000";
  auto missing = (*resolver)->GetAdminOrg(unknown);
  ASSERT_FALSE(missing);
  // The phrase is expected twice in a row, so the full text names the organisation link, then the
  // entity twice, then the failed request.
  const std::string twice = "failed to get entity with ID " + unknown + ": ";
  EXPECT_TRUE(missing.error().Text().starts_with("failed to get link for org with ID " + unknown + ": " + twice +
                                                 twice + "failed to get entity: "))
      << missing.error().Text();

  // An organisation fetch that fails is wrapped by the step.
  VcdFault refuse;
  refuse.method = "GET";
  // The star covers whichever organisation ID is fetched. The resolver's own lookup uses other
  // paths and still succeeds, so the error comes from the organisation fetch.
  refuse.path = "/api/admin/org/*";
  refuse.status = 403;
  refuse.times = -1;
  vcd_->AddFault(refuse);
  auto org = (*resolver)->GetAdminOrg(TenantOrg());
  ASSERT_FALSE(org);
  EXPECT_TRUE(org.error().Text().starts_with(Xml() ? "failed get AdminOrg: GET request failed: status code returned 403: "
                                                   : "failed to fetch json org: rest request failed: status code "
                                                     "returned 403: "))
      << org.error().Text();
  ASSERT_NE(org.error().Find<http::HTTPError>(), nullptr);
}

TEST_P(ClientFakeVcdTest, BrokenDocumentsFailWithoutCrashing) {
  Boot();
  Connection c = MustConnect();
  VcdFault empty;
  empty.method = "GET";
  empty.path = "/api/session";
  empty.status = 200;
  empty.body = "\n";  // an empty body would make the fake send its error document
  empty.content_type = "application/xml";
  // This fault is used up by one request, which is why GetSession succeeds further down on the
  // same connection.
  vcd_->AddFault(empty);
  auto session = c.client->GetSession();
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().Text().starts_with(Xml() ? "GET result parsing failed: "
                                                       : "failed to fetch json session: rest parse body failed: "))
      << session.error().Text();

  VcdFault cut;
  // No status or body is set here; the client must report a parse error for the damaged document,
  // prefixed with the extension step.
  cut.kind = VcdFault::Kind::kMalformed;
  cut.path = "/api/admin/extension";
  vcd_->AddFault(cut);
  auto good = c.client->GetSession();
  ASSERT_TRUE(good) << good.error().Text();
  auto extension = (*good)->GetVMWExtension();
  ASSERT_FALSE(extension);
  EXPECT_TRUE(extension.error().Text().starts_with(Xml() ? "failed to get VCloud extension: GET result parsing failed: "
                                                         : "failed to fetch json vmw extension: rest parse body failed: "))
      << extension.error().Text();
}

// One session shared by several workers while the token expires under them:
// every read succeeds, and no worker refreshes more than once per expiry.
TEST_P(ClientFakeVcdTest, SharedObjectsServeConcurrentWalksAcrossATokenExpiry) {
  FakeVcd::Options options;
  options.inventory.orgs = 4;
  options.inventory.vapps_per_vdc = 3;
  Boot(options);
  Connection c = MustConnect();
  auto session = c.client->GetSession();
  ASSERT_TRUE(session);
  auto vcloud = (*session)->GetVCloud();
  ASSERT_TRUE(vcloud);
  const auto orgs = (*vcloud)->GetAdminOrgList();

  constexpr int kWorkers = 4;
  std::atomic<int> failures{0};
  std::atomic<std::size_t> vms{0};
  // Lets the main thread hold back the expiry until all workers are running.
  std::atomic<int> started{0};
  {
    // The inner scope matters: the jthread destructors join at its closing brace, so the counters
    // are final when they are read below.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      // Everything is captured by reference, which holds because the threads are joined before
      // those locals go away. The body must not read w, which changes and ends while workers still
      // run.
      workers.emplace_back([&] {
        ++started;
        for (int round = 0; round < 3; ++round) {
          for (const auto& ref : orgs) {
            auto org = ref->Get();
            if (!org) {
              // Failures are counted and the walk goes on, so one broken read does not hide later
              // ones; the main thread judges the total.
              ++failures;
              continue;
            }
            for (const auto& vdc_ref : (*org)->GetAdminVdcList()) {
              auto vdc = vdc_ref->Get();
              if (!vdc) {
                ++failures;
                continue;
              }
              for (const auto& vapp_ref : (*vdc)->GetVAppList()) {
                auto vapp = vapp_ref->Get();
                if (!vapp) {
                  ++failures;
                  continue;
                }
                vms += (*vapp)->GetVmList().size();
              }
            }
          }
        }
      });
    }
    while (started.load() < kWorkers) std::this_thread::yield();
    // The expiry can fall at any point of a worker's walk, so the checks below may not depend on
    // where it hit.
    vcd_->ExpireTokens();
  }
  EXPECT_EQ(failures.load(), 0);
  // Four workers read every VM in three rounds, so the sum is 12 times the inventory. A skipped
  // branch or a partly read document would lower it.
  EXPECT_EQ(vms.load(), 3 * kWorkers * vcd_->VmCount());
  // One login for the connect plus at most one per worker gives an upper limit of 5. It is no
  // exact count because how many workers meet the old token depends on timing.
  EXPECT_LE(vcd_->TokensIssued(), 1 + kWorkers);
}

TEST_P(ClientFakeVcdTest, TraceLogsHoldNoCredentialOrToken) {
  Boot({}, /*log_http=*/true);
  fakes::LogCapture logs;
  // The level has to be raised before connecting, so that the login exchange, which carries the
  // credentials, is traced too.
  core::DefaultLogger().SetLevel(core::Level::kTrace);
  Connection c = MustConnect();
  const std::string first_token = c.token_provider->GetToken();
  // Forces a second login, so that a renewed token passes through the log as well as the first
  // one.
  vcd_->ExpireTokens();
  auto session = c.client->GetSession();
  ASSERT_TRUE(session) << session.error().Text();
  ASSERT_TRUE((*session)->GetVCloud());
  const std::string second_token = c.token_provider->GetToken();
  auto refused = ConnectAs("not-the-password", GetParam());
  ASSERT_FALSE(refused);

  const std::string text = logs.Text();
  // Guards the searches below: an empty log would contain no secret either and the test would pass
  // without proving anything.
  ASSERT_NE(text.find("[REDACTED]"), std::string::npos) << "no trace output was captured";
  // The Base64 entries are needed because a search for the plain password misses the encoded
  // user@System:password form. Tokens are cut after the first space, so the value is found even
  // without its scheme; with no space, npos + 1 wraps to 0 and the whole string is used.
  const std::string secrets[] = {
      vcd_->Password(),
      "not-the-password",
      core::Base64Encode(vcd_->Login() + "@System:" + vcd_->Password()),
      core::Base64Encode(vcd_->Login() + "@System:not-the-password"),
      first_token.substr(first_token.find(' ') + 1),
      second_token.substr(second_token.find(' ') + 1),
  };
  for (const std::string& secret : secrets) {
    // The message leaves out which secret was found, so that a failing test does not print it.
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret reached the log";
    EXPECT_EQ(refused.error().Text().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace quillmark::vcd_client
