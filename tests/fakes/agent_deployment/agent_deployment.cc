/*
 * Sets up and drives one agent process for end-to-end tests. Deploy writes the key, version and
 * configuration files into the temporary folder and runs the binary once to migrate the database;
 * Start then launches the service on the same files, so Deploy must succeed first. Both runs get
 * the environment from Env. The port chosen at construction goes into the configuration and into
 * the health requests, which ties the two together. The free functions at the end gather
 * credentials and check that none shows up in a log.
 */
#include "fakes/agent_deployment/agent_deployment.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "startup/encryption.h"

namespace quillmark::fakes {

namespace {

using namespace std::chrono_literals;

bool IsCredential(const std::string& name) {
  return http::Header::NameEquals(name, "Authorization") || http::Header::NameEquals(name, "x-vcloud-authorization");
}

// Encrypts under the same key that Deploy writes to setup.key, so the two must change together for
// the agent to be able to decrypt its passwords.
core::Result<std::string> Encrypted(const std::string& password) {
  auto text = startup::EncryptPassword(password, AgentDeployment::kSetupKey);
  if (!text) return core::Wrapf("encrypt a password", text.error());
  return text;
}

}  // namespace

AgentDeployment::AgentDeployment(Options options)
    : options_(std::move(options)),
      port_(FreeLoopbackPort()),
      client_(http::NewClient(http::Config{}, "agent-deployment", core::SystemClock())) {}

// The body of a destructor runs before the members are destroyed, so the agent is killed while
// dir_, which holds its database and log, still exists.
AgentDeployment::~AgentDeployment() { agent_.Kill(); }

core::Status AgentDeployment::Deploy() {
  dir_.Write("setup.key", std::string(kSetupKey) + "\n", 0600);
  dir_.Write("ProductVersion.conf", "Major=1\nMinor=43\nPatch=0\nBuild=875\n", 0644);
  auto vcd_password = Encrypted(options_.vcd_password);
  if (!vcd_password) return std::unexpected(vcd_password.error());
  std::string additional = "vcd:\n  address: " + options_.vcd_address + "\n  login: " + options_.vcd_login +
                           "\n  password: " + *vcd_password + "\n  api: " + options_.api + "\n";
  // Without an account the whole rmq section is left out, not written with empty values.
  if (options_.rmq) {
    auto rmq_password = Encrypted(options_.rmq->password);
    if (!rmq_password) return std::unexpected(rmq_password.error());
    additional += "rmq:\n  login: " + options_.rmq->login + "\n  password: " + *rmq_password +
                  "\n  ssl_accept_all: false\n";
  }
  additional += "sync_parameters:\n  storage_id: 5f0c3c4e-8a52-4a8f-9f5e-1d2c3b4a5f60\n  billing_mode: monthly\n";
  dir_.Write("additional.yml", additional);
  // The blanks inside the literals carry the YAML nesting, so a new key needs the same indentation
  // as its siblings. The migrations come from the source tree, while the database lives in the
  // temporary folder, where the migration run and the service share it.
  dir_.Write("config.yaml",
             "log:\n  level: " + options_.log_level + "\n"
             "db:\n  enabled: true\n  dialect: sqlite3\n  params: " + dir_.File("agent.db") +
             "\n  migration_folder: " + std::string(QUILLMARK_SOURCE_DIR) + "/migrations\n"
             "gateways:\n  http_client:\n" +
                 (options_.ca_file.empty() ? std::string("    insecure: true\n") : "    ca_file: " + options_.ca_file + "\n") +
                 "    timeout: 30s\n    log_enabled: true\n"
             "  vesper:\n    client:\n      request_timeout: 10s\n    current_unit:\n      port: " +
                 std::to_string(port_) +
                 "\n    wait_for_agent_registration_delay: 100ms\n"
                 "sync:\n  delay_on_error: 1s\n  org_filter:\n    update_interval: " + options_.org_filter_interval + "\n"
                 "  discovering:\n    recurrent_initial_mode:\n      scan_interval: " + options_.scan_interval + "\n"
                 "      scan_interval_on_error: " + options_.scan_interval_on_error + "\n    thread_count: " + std::to_string(options_.thread_count) +
                 "\n"
                 "vcd_extensions:\n  registrator:\n    brand_name: " + options_.brand + "\n  sso:\n    enabled: true\n",
             0644);
  ChildProcess migrate;
  if (auto st = migrate.Start({options_.binary, "-migrate", "-config", dir_.File("config.yaml")}, Env(),
                              dir_.File("migrate.log"));
      !st) {
    return st;
  }
  // Migration runs as a process of its own and is given 30 s. Its exit status is looked at only
  // after it has ended, and a failure carries the migration log in the error text so that the test
  // output shows the cause.
  if (!WaitUntil([&] { return !migrate.Running(); }, 30s)) return core::Fail("-migrate does not end");
  if (migrate.ExitStatus() != 0) return core::Fail("-migrate failed: " + dir_.Read("migrate.log"));
  return core::Ok();
}

core::Status AgentDeployment::Start() {
  return agent_.Start({options_.binary, "-config", dir_.File("config.yaml")}, Env(), dir_.File("agent.log"));
}

std::map<std::string, std::string> AgentDeployment::Env() const {
  std::map<std::string, std::string> env{{"QUILLMARK_PRODUCT_VERSION_FILE", dir_.File("ProductVersion.conf")},
          {"QUILLMARK_ADDITIONAL_CONFIG_FILE", dir_.File("additional.yml")},
          {"QUILLMARK_SETUP_PASSWORD_KEY_FILE", dir_.File("setup.key")},
          {"QUILLMARK_VESPER_SOCKET", options_.vesper_socket},
          {"QUILLMARK_VESPER_INFO_FILE",
           options_.vesper_info_file.empty() ? dir_.File("no-vesper.info") : options_.vesper_info_file},
          {"AGENT_UNIT_NAME", std::string(kUnitName)}};
  // Applied last, so a test's own entry replaces a default of the same name; for example, it can
  // point the agent at another version file.
  for (const auto& [name, value] : options_.env) env[name] = value;
  return env;
}

int AgentDeployment::HealthStatus(const std::string& path, const std::string& method) {
  http::Request request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  // An HTTP error status such as 503 still counts as an answer and is returned as it is; -1 stands
  // for a request that got no response.
  auto got = client_->Do(std::move(request));
  return got ? got->status_code : -1;
}

core::Result<std::string> AgentDeployment::HealthBody(const std::string& path) {
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  auto got = client_->Do(std::move(request));
  if (!got) return std::unexpected(got.error());
  // Any other status becomes an error such as "status 503", and the body that came with it is
  // dropped.
  if (got->status_code != 200) return core::Fail("status " + std::to_string(got->status_code));
  return got->body;
}

std::vector<std::string> AgentDeployment::ConfiguredSecrets() const {
  std::vector<std::string> secrets{options_.vcd_password, std::string(kSetupKey)};
  if (options_.rmq) secrets.push_back(options_.rmq->password);
  return secrets;
}

void AddCredentials(const std::vector<std::pair<std::string, std::string>>& headers,
                    std::vector<std::string>& secrets) {
  for (const auto& [name, value] : headers) {
    if (!IsCredential(name)) continue;
    // Cuts after the first blank: "Bearer abc" gives "abc", and a value without a blank is taken
    // whole. A value ending in that blank gives an empty string, which ExpectNoSecretIn skips as
    // too short.
    const auto blank = value.find(' ');
    secrets.push_back(blank == std::string::npos ? value : value.substr(blank + 1));
  }
}

void ExpectNoSecretIn(const std::string& log, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // A short secret could turn up in ordinary log text by chance, and an empty one would be found
    // in every log.
    if (secret.size() < 8) continue;
    // Comparing positions keeps the log and the full secret out of the failure message, which
    // shows an offset and four characters; with the minimum of 8, at least half stays hidden.
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log: " << secret.substr(0, 4) << "...";
  }
}

}  // namespace quillmark::fakes
