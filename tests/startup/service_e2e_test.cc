// The agent binary in service mode, as a process, against the fake peers: the
// agent-core service, the management service behind it and Cloud Director.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "fakes/agent_deployment/agent_deployment.h"
#include "fakes/brokers/process.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/vcd/fake_vcd.h"
#include "fakes/vesper/fake_vesper.h"

namespace quillmark::startup {
namespace {

using namespace std::chrono_literals;
using fakes::AddCredentials;
using fakes::AgentDeployment;
using fakes::ExpectNoSecretIn;

constexpr std::string_view kVcdPassword = "Vcd-S3cret-Passw0rd";
constexpr std::string_view kRmqPassword = "Rmq-S3cret-Passw0rd";
// Expected back in two places: as the vendor of the extension and as a path segment of its API
// filter, /api/acme/sso.
constexpr std::string_view kBrand = "acme";

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// One deployment of the agent in a temporary folder, with its peers.
class ServiceE2ETest : public ::testing::Test {
 protected:
  // Has to run before Deploy, which dereferences vcd_. The flag decides whether the fake Cloud
  // Director offers version 39.0, and with it whether the agent uses MQTT or falls back to RMQ.
  void StartPeers(bool offer_mqtt) {
    auto management = fakes::FakeManagementService::Start();
    ASSERT_TRUE(management) << management.error().Text();
    management_ = std::move(*management);
    // The agent-core service forwards management calls to the management service.
    vesper_.SetTenant("tenant-1");
    // Needs the address of a running management service, so that one is started first.
    vesper_.SetForwardHandler(fakes::ForwardTo(management_->Address()));

    fakes::FakeVcd::Options options;
    options.password = std::string(kVcdPassword);
    options.versions.offer_39_0 = offer_mqtt;
    auto vcd = fakes::FakeVcd::Start(options);
    ASSERT_TRUE(vcd) << vcd.error().Text();
    vcd_ = std::move(*vcd);
  }

  // Writes both configuration files and migrates the database.
  void Deploy(const std::string& api, bool with_rmq) {
    // Takes the peers by reference to build the options; the lines below change just what differs
    // between tests.
    AgentDeployment::Options options = AgentDeployment::Against(QUILLMARK_BINARY, *vcd_, vesper_);
    options.api = api;
    // Without this the agent has no RMQ credentials, which is harmless over MQTT but ends the
    // start when RMQ is the transport.
    if (with_rmq) options.rmq = AgentDeployment::Account{"agent", std::string(kRmqPassword)};
    options.brand = std::string(kBrand);
    agent_ = std::make_unique<AgentDeployment>(std::move(options));
    ASSERT_TRUE(agent_->Deploy());
  }

  void StartAgent() { ASSERT_TRUE(agent_->Start()); }
  int Get(const std::string& path, const std::string& method = "GET") { return agent_->HealthStatus(path, method); }
  std::string Log() const { return agent_->Log(); }
  int Port() const { return agent_->HealthPort(); }

  // Call it at the end of a test: the tokens and request headers it searches for exist only once
  // the agent has talked to its peers.
  void ExpectNoSecretInLog() const {
    // Beyond the configured ones: the login credential and the tokens the peers saw.
    std::vector<std::string> secrets = agent_->ConfiguredSecrets();
    secrets.emplace_back(kRmqPassword);
    for (const auto& token : vcd_->ExtensionTokens()) secrets.push_back(token.token);
    for (const auto& request : vesper_.Requests()) AddCredentials(request.headers, secrets);
    for (const auto& request : vcd_->Requests()) AddCredentials(request.headers, secrets);
    // Guards the check itself, because a search for too few secrets would pass without showing
    // much.
    EXPECT_GT(secrets.size(), 4u);
    ExpectNoSecretIn(Log(), secrets);
  }

  // Members are destroyed in reverse order, so agent_ goes first and the peers it talks to go
  // after it.
  fakes::FakeVesper vesper_;
  std::unique_ptr<fakes::FakeManagementService> management_;
  std::unique_ptr<fakes::FakeVcd> vcd_;
  std::unique_ptr<AgentDeployment> agent_;
};

TEST_F(ServiceE2ETest, JsonModeOverMqttRegistersTheExtensionAndAnswersHealthChecks) {
  StartPeers(/*offer_mqtt=*/true);
  std::vector<management::SyncedOrg> synced;
  for (const auto& id : vcd_->OrgIds()) synced.push_back({id, vcd_->OrgName(id)});
  // Set before the agent starts, so its first request for the synced organisations already gets
  // the full list.
  management_->SetSyncedOrgs(true, synced);
  Deploy("json", /*with_rmq=*/false);
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return Get("/api/quillmark/v1/ready") == 200; }, 60s)) << Log();

  // The first walk reaches the management service: every VM of every organisation.
  std::vector<std::string> vms;
  // Walks the fake inventory from organisation to VDC to vApp to VM, which gives the ids the agent
  // is expected to push.
  for (const auto& org : vcd_->OrgIds()) {
    for (const auto& vdc : vcd_->VdcIds(org)) {
      for (const auto& vapp : vcd_->VAppIds(vdc)) {
        for (const auto& vm : vcd_->VmIds(vapp)) vms.push_back(vm);
      }
    }
  }
  // all_of is true for an empty range, so without this check an empty inventory would count as
  // fully pushed.
  ASSERT_FALSE(vms.empty());
  // Rebuilds the set on each poll. The order of the pushes, repeated pushes and objects other than
  // VMs make no difference to the result.
  auto all_pushed = [&] {
    std::set<std::string> pushed;
    for (const auto& object : management_->ReceivedObjects()) pushed.insert(object.Id);
    return std::ranges::all_of(vms, [&](const std::string& vm) { return pushed.contains(vm); });
  };
  EXPECT_TRUE(fakes::WaitUntil(all_pushed, 60s)) << Log();

  // The cloud API extension, its token and its API filter, with their exact names.
  const auto extensions = vcd_->CloudExtensions();
  // Ends the test here if the extension is missing, since the lines below read element 0.
  ASSERT_EQ(extensions.size(), 1u) << Log();
  EXPECT_EQ(extensions[0].name, "sso");
  EXPECT_EQ(extensions[0].vendor, kBrand);
  EXPECT_EQ(extensions[0].version, "0.0.1");
  EXPECT_EQ(extensions[0].priority, 100);
  EXPECT_TRUE(extensions[0].enabled);
  EXPECT_FALSE(extensions[0].authorization_enabled);
  const auto tokens = vcd_->ExtensionTokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].name, "sso");
  EXPECT_EQ(tokens[0].type, "EXTENSION");
  // The token and the filter must both carry the id of the extension registered in this run, not
  // merely its name.
  EXPECT_EQ(tokens[0].extension_id, extensions[0].id);
  const auto filters = vcd_->ApiFilters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].external_system_id, extensions[0].id);
  EXPECT_EQ(filters[0].external_system_name, "sso");
  EXPECT_EQ(filters[0].url_pattern, "/api/acme/sso");
  EXPECT_EQ(filters[0].url_scope, "API");
  // No legacy extension service in this mode.
  EXPECT_TRUE(vcd_->ExtensionServices().empty());

  // The unit was announced and the management service was asked for its tuning.
  EXPECT_EQ(vesper_.Units().count(std::string(AgentDeployment::kUnitName)), 1u);
  bool tuning_fetched = false;
  for (const auto& call : management_->Calls()) tuning_fetched |= call.path == "/sync/config";
  EXPECT_TRUE(tuning_fetched);

  // The method makes no difference, as DELETE on ready gives 200 too, but the path has to match in
  // full: a missing prefix, a missing last part or another version gives 404.
  struct Route {
    std::string method, path;
    int status;
  } routes[] = {
      {"GET", "/api/quillmark/v1/ready", 200},  {"GET", "/api/quillmark/v1/status", 200},
      {"POST", "/api/quillmark/v1/status", 200}, {"DELETE", "/api/quillmark/v1/ready", 200},
      {"GET", "/api/quillmark/v1/other", 404},   {"GET", "/ready", 404},
      {"GET", "/api/quillmark/v1", 404},         {"GET", "/api/quillmark/v2/ready", 404},
  };
  for (const auto& r : routes) EXPECT_EQ(Get(r.path, r.method), r.status) << r.method << " " << r.path;

  // The AMQP activity ended at once in this mode without stopping the service.
  EXPECT_TRUE(agent_->Agent().Running());
  EXPECT_FALSE(Has(Log(), "runtime failure"));

  // SIGTERM ends the service in order.
  agent_->Agent().Signal(SIGTERM);
  // Waits 15s, which leaves 5s beyond the 10s bound that the service logs for its own stop.
  ASSERT_TRUE(fakes::WaitUntil([&] { return !agent_->Agent().Running(); }, 15s)) << Log();
  // Status 0 means that the service ended by itself, because a stop that outlasts its bound ends
  // the process with 1.
  EXPECT_EQ(agent_->Agent().ExitStatus(), 0) << Log();
  EXPECT_TRUE(Has(Log(), R"("msg":"service stops","bound":"10s","signal":"SIGTERM")")) << Log();
  EXPECT_TRUE(Has(Log(), R"("msg":"service stopped")")) << Log();
  ExpectNoSecretInLog();
}

// Both rows use one deployment and run in order: the first removes the database file and the
// second puts an empty one in its place. Neither may reach a peer, so no unit is announced and no
// token is issued.
TEST_F(ServiceE2ETest, DatabaseNotReadyEndsTheStartBeforeAnythingIsRegistered) {
  StartPeers(/*offer_mqtt=*/true);
  Deploy("json", /*with_rmq=*/false);
  const std::string db = agent_->Dir().File("agent.db");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // Searched for in JSON log text, where quotes around the path are escaped, hence the
    // backslashes in the first row.
    std::string want;
  } cases[] = {
      {"no database file", [&] { std::filesystem::remove(db); },
       "database file \\\"" + db + "\\\" does not exist: run quillmark -migrate"},
      {"database never migrated", [&] { agent_->Dir().Write("agent.db", ""); },
       "unapplied migration(s), the first"},
  };
  for (const auto& c : cases) {
    c.prepare();
    StartAgent();
    ASSERT_TRUE(fakes::WaitUntil([&] { return !agent_->Agent().Running(); }, 30s)) << c.name << "\n" << Log();
    EXPECT_EQ(agent_->Agent().ExitStatus(), 1) << c.name;
    EXPECT_TRUE(Has(Log(), c.want)) << c.name << "\n" << Log();
    EXPECT_TRUE(vesper_.Units().empty()) << c.name;
    EXPECT_EQ(vcd_->TokensIssued(), 0) << c.name;
  }
  // Relies on the last row having written an empty file, so a row added after it must leave the
  // file empty as well.
  EXPECT_EQ(std::filesystem::file_size(db), 0u) << "the service wrote into an unmigrated database";
}

TEST_F(ServiceE2ETest, HealthPortInUseEndsTheRunWithRuntimeFailure) {
  StartPeers(/*offer_mqtt=*/true);
  Deploy("xml", /*with_rmq=*/false);
  // Hold the port on all interfaces, as the health-check server wants it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port belongs to the deployment, so it is known before the agent runs. It has to be taken
  // before StartAgent, or the agent could bind it first.
  address.sin_port = htons(static_cast<std::uint16_t>(Port()));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return !agent_->Agent().Running(); }, 60s)) << Log();
  ::close(holder);
  EXPECT_EQ(agent_->Agent().ExitStatus(), 1) << Log();
  const std::string log = Log();
  // Stops after the fixed prefix, because the rest of the message describes the system error.
  EXPECT_TRUE(Has(log, "\"level\":\"error\",\"msg\":\"runtime failure\",\"error\":\"server run failed: ")) << log;
  // It got that far: the extension was registered before the run.
  EXPECT_EQ(vcd_->CloudExtensions().size(), 1u);
  ExpectNoSecretInLog();
}

// Without version 39.0 the agent turns to RMQ, and the deployment gives it no account for that.
// The start gets through the unit announcement and the login, then fails before any extension is
// registered.
TEST_F(ServiceE2ETest, AmqpModeWithoutRmqAccountFailsAfterLogin) {
  StartPeers(/*offer_mqtt=*/false);
  Deploy("xml", /*with_rmq=*/false);
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return !agent_->Agent().Running(); }, 60s)) << Log();
  EXPECT_EQ(agent_->Agent().ExitStatus(), 1) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "\"level\":\"error\",\"msg\":\"init failed\",\"error\":\"failed to create RMQ client: vCD is "
                       "using RMQ transport but RMQ credentials are missing from config\"}"))
      << log;
  // Registered with the agent-core service and logged in to Cloud Director first.
  EXPECT_EQ(vesper_.Units().count(std::string(AgentDeployment::kUnitName)), 1u);
  // At least one token shows that the login took place, unlike the database failures, where the
  // count stays 0.
  EXPECT_GE(vcd_->TokensIssued(), 1);
  EXPECT_TRUE(vcd_->ExtensionServices().empty());
  EXPECT_TRUE(vcd_->CloudExtensions().empty());
  // The failure belongs to the start, so it is logged as a failed init and the run itself never
  // begins.
  EXPECT_FALSE(Has(log, "\"msg\":\"runtime failure\""));
  ExpectNoSecretInLog();
}

}  // namespace
}  // namespace quillmark::startup
