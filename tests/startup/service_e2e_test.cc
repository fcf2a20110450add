// The agent binary in service mode, as a process, against the fake peers: the
// agent-core service, the management service behind it and Cloud Director.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/brokers/process.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/temp_dir/temp_dir.h"
#include "fakes/vcd/fake_vcd.h"
#include "fakes/vesper/fake_vesper.h"
#include "http/client.h"
#include "startup/encryption.h"

namespace quillmark::startup {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";
constexpr std::string_view kVcdPassword = "Vcd-S3cret-Passw0rd";
constexpr std::string_view kRmqPassword = "Rmq-S3cret-Passw0rd";
constexpr std::string_view kBrand = "acme";

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsCredential(const std::string& name) {
  const std::string n = Lower(name);
  return n == "authorization" || n == "x-vcloud-authorization";
}

// Headers that belong to one connection, or to the agent-core service's own authentication.
bool IsHopHeader(const std::string& name) {
  const std::string n = Lower(name);
  return n == "authorization" || n == "host" || n == "content-length" || n == "connection" ||
         n == "transfer-encoding";
}

// One deployment of the agent in a temporary folder, with its peers.
class ServiceE2ETest : public ::testing::Test {
 protected:
  void StartPeers(bool offer_mqtt) {
    auto management = fakes::FakeManagementService::Start();
    ASSERT_TRUE(management) << management.error().Text();
    management_ = std::move(*management);
    // The agent-core service forwards management calls to the management service.
    plain_ = http::NewClient(http::Config{}, "forwarder", core::SystemClock());
    vesper_.SetTenant("tenant-1");
    vesper_.SetForwardHandler([this](const fakes::FakeVesper::Request& in) {
      http::Request out;
      out.method = in.method;
      out.url = management_->Address() + in.target;
      for (const auto& [name, value] : in.headers) {
        if (!IsHopHeader(name)) out.header.Add(name, value);
      }
      out.body = in.body;
      fakes::FakeVesper::Response answer;
      auto got = plain_->Do(std::move(out));
      if (!got) {
        answer.status = 502;
        return answer;
      }
      answer.status = got->status_code;
      answer.body = got->body;
      answer.headers.emplace_back("Content-Type", "application/json");
      return answer;
    });

    fakes::FakeVcd::Options options;
    options.password = std::string(kVcdPassword);
    options.versions.offer_39_0 = offer_mqtt;
    auto vcd = fakes::FakeVcd::Start(options);
    ASSERT_TRUE(vcd) << vcd.error().Text();
    vcd_ = std::move(*vcd);
  }

  // Writes both configuration files and migrates the database.
  void Deploy(const std::string& api, bool with_rmq) {
    port_ = fakes::FreeLoopbackPort();
    dir_.Write("setup.key", std::string(kKey) + "\n", 0600);
    std::string additional = "vcd:\n  address: " + vcd_->BaseUrl() + "\n  login: " + vcd_->Login() +
                             "\n  password: " + *EncryptPassword(kVcdPassword, kKey) + "\n  api: " + api + "\n";
    if (with_rmq) {
      additional += "rmq:\n  login: agent\n  password: " + *EncryptPassword(kRmqPassword, kKey) + "\n";
    }
    additional += "sync_parameters:\n  storage_id: 5f0c3c4e-8a52-4a8f-9f5e-1d2c3b4a5f60\n  billing_mode: monthly\n";
    dir_.Write("additional.yml", additional);
    dir_.Write("config.yaml",
               "log:\n  level: trace\n"
               "db:\n  enabled: true\n  dialect: sqlite3\n  params: " + dir_.File("agent.db") +
               "\n  migration_folder: " + std::string(QUILLMARK_SOURCE_DIR) + "/migrations\n"
               "gateways:\n  http_client:\n    insecure: true\n    timeout: 30s\n    log_enabled: true\n"
               "  vesper:\n    client:\n      request_timeout: 10s\n    current_unit:\n      port: " +
                   std::to_string(port_) +
                   "\n    wait_for_agent_registration_delay: 100ms\n"
                   "sync:\n  delay_on_error: 1s\n  org_filter:\n    update_interval: 1m\n"
                   "  discovering:\n    recurrent_initial_mode:\n      scan_interval: 1h\n"
                   "      scan_interval_on_error: 1m\n    thread_count: 2\n"
                   "vcd_extensions:\n  registrator:\n    brand_name: " + std::string(kBrand) +
                   "\n  sso:\n    enabled: true\n");
    fakes::ChildProcess migrate;
    ASSERT_TRUE(migrate.Start({QUILLMARK_BINARY, "-migrate", "-config", dir_.File("config.yaml")}, Env(),
                              dir_.File("migrate.log")));
    ASSERT_TRUE(fakes::WaitUntil([&] { return !migrate.Running(); }, 30s)) << dir_.Read("migrate.log");
  }

  std::map<std::string, std::string> Env() const {
    return {{"QUILLMARK_PRODUCT_VERSION_FILE", dir_.File("ProductVersion.conf")},
            {"QUILLMARK_ADDITIONAL_CONFIG_FILE", dir_.File("additional.yml")},
            {"QUILLMARK_SETUP_PASSWORD_KEY_FILE", dir_.File("setup.key")},
            {"QUILLMARK_VESPER_SOCKET", vesper_.SocketPath()},
            {"QUILLMARK_VESPER_INFO_FILE", dir_.File("no-vesper.info")},
            {"AGENT_UNIT_NAME", "quillmark-e2e"}};
  }

  void StartAgent() {
    ASSERT_TRUE(agent_.Start({QUILLMARK_BINARY, "-config", dir_.File("config.yaml")}, Env(), dir_.File("agent.log")));
  }

  int Get(const std::string& path, const std::string& method = "GET") {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    auto got = plain_->Do(std::move(request));
    return got ? got->status_code : -1;
  }

  std::string Log() const { return dir_.Read("agent.log"); }

  // Every secret of the deployment that the agent saw.
  std::vector<std::string> Secrets() const {
    std::vector<std::string> secrets{std::string(kVcdPassword), std::string(kRmqPassword), std::string(kKey)};
    for (const auto& token : vcd_->ExtensionTokens()) secrets.push_back(token.token);
    auto add = [&secrets](const std::vector<std::pair<std::string, std::string>>& headers) {
      for (const auto& [name, value] : headers) {
        if (!IsCredential(name)) continue;
        const auto blank = value.find(' ');
        secrets.push_back(blank == std::string::npos ? value : value.substr(blank + 1));
      }
    };
    for (const auto& request : vesper_.Requests()) add(request.headers);
    for (const auto& request : vcd_->Requests()) add(request.headers);
    return secrets;
  }

  void ExpectNoSecretInLog() const {
    const std::string log = Log();
    const auto secrets = Secrets();
    // Beyond the configured ones: the login credential and the tokens the peers saw.
    EXPECT_GT(secrets.size(), 4u);
    for (const auto& secret : secrets) {
      if (secret.size() < 8) continue;
      EXPECT_FALSE(Has(log, secret)) << "a secret reached the log: " << secret.substr(0, 4) << "...";
    }
  }

  fakes::TempDir dir_;
  fakes::FakeVesper vesper_;
  std::unique_ptr<fakes::FakeManagementService> management_;
  std::unique_ptr<fakes::FakeVcd> vcd_;
  std::shared_ptr<http::Client> plain_;
  fakes::ChildProcess agent_;
  int port_ = 0;
};

TEST_F(ServiceE2ETest, JsonModeOverMqttRegistersTheExtensionAndAnswersHealthChecks) {
  StartPeers(/*offer_mqtt=*/true);
  std::vector<management::SyncedOrg> synced;
  for (const auto& id : vcd_->OrgIds()) synced.push_back({id, vcd_->OrgName(id)});
  management_->SetSyncedOrgs(true, synced);
  Deploy("json", /*with_rmq=*/false);
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return Get("/api/quillmark/v1/ready") == 200; }, 60s)) << Log();

  // The first walk reaches the management service: every VM of every organisation.
  std::vector<std::string> vms;
  for (const auto& org : vcd_->OrgIds()) {
    for (const auto& vdc : vcd_->VdcIds(org)) {
      for (const auto& vapp : vcd_->VAppIds(vdc)) {
        for (const auto& vm : vcd_->VmIds(vapp)) vms.push_back(vm);
      }
    }
  }
  ASSERT_FALSE(vms.empty());
  auto all_pushed = [&] {
    std::set<std::string> pushed;
    for (const auto& object : management_->ReceivedObjects()) pushed.insert(object.Id);
    return std::ranges::all_of(vms, [&](const std::string& vm) { return pushed.contains(vm); });
  };
  EXPECT_TRUE(fakes::WaitUntil(all_pushed, 60s)) << Log();

  // The cloud API extension, its token and its API filter, with their exact names.
  const auto extensions = vcd_->CloudExtensions();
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
  EXPECT_EQ(vesper_.Units().count("quillmark-e2e"), 1u);
  bool tuning_fetched = false;
  for (const auto& call : management_->Calls()) tuning_fetched |= call.path == "/sync/config";
  EXPECT_TRUE(tuning_fetched);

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
  EXPECT_TRUE(agent_.Running());
  EXPECT_FALSE(Has(Log(), "runtime failure"));
  agent_.Kill();
  ExpectNoSecretInLog();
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
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return !agent_.Running(); }, 60s)) << Log();
  ::close(holder);
  EXPECT_EQ(agent_.ExitStatus(), 1) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "\"level\":\"error\",\"msg\":\"runtime failure\",\"error\":\"server run failed: ")) << log;
  // It got that far: the extension was registered before the run.
  EXPECT_EQ(vcd_->CloudExtensions().size(), 1u);
  ExpectNoSecretInLog();
}

TEST_F(ServiceE2ETest, AmqpModeWithoutRmqAccountFailsAfterLogin) {
  StartPeers(/*offer_mqtt=*/false);
  Deploy("xml", /*with_rmq=*/false);
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return !agent_.Running(); }, 60s)) << Log();
  EXPECT_EQ(agent_.ExitStatus(), 1) << Log();
  const std::string log = Log();
  EXPECT_TRUE(Has(log, "\"level\":\"error\",\"msg\":\"init failed\",\"error\":\"failed to create RMQ client: vCD is "
                       "using RMQ transport but RMQ credentials are missing from config\"}"))
      << log;
  // Registered with the agent-core service and logged in to Cloud Director first.
  EXPECT_EQ(vesper_.Units().count("quillmark-e2e"), 1u);
  EXPECT_GE(vcd_->TokensIssued(), 1);
  EXPECT_TRUE(vcd_->ExtensionServices().empty());
  EXPECT_TRUE(vcd_->CloudExtensions().empty());
  EXPECT_FALSE(Has(log, "\"msg\":\"runtime failure\""));
  ExpectNoSecretInLog();
}

}  // namespace
}  // namespace quillmark::startup
