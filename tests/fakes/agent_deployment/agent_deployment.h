#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "fakes/brokers/process.h"
#include "fakes/temp_dir/temp_dir.h"
#include "http/client.h"

namespace quillmark::fakes {

class FakeVcd;
class FakeVesper;
class Simulator;

// One deployment of the agent binary in a temporary folder, written the way an
// installation is: a setup key file (mode 0600), a product version file, the additional
// configuration with its passwords encrypted under that key, the main configuration, a
// migrated database, and the environment overrides that move the fixed paths into the folder.
// Not thread-safe: one test thread drives it.
class AgentDeployment {
 public:
  struct Account {
    std::string login;
    std::string password;
  };
  struct Options {
    std::string binary;  // the agent program
    std::string vcd_address, vcd_login, vcd_password;
    std::string ca_file;  // trusted authority of Cloud Director; empty: certificates are not verified
    std::string api = "json";  // "xml" or "json"
    std::optional<Account> rmq;
    std::string vesper_socket;
    std::string vesper_info_file;  // empty: a file that does not exist
    std::string brand = "acme";
    int thread_count = 2;
    std::string log_level = "trace";
    std::string scan_interval = "1h";  // between whole walks
    std::string scan_interval_on_error = "1m";  // after a failed walk
    std::string org_filter_interval = "1m";  // between checks of the plug-in's tenants
    // Added to the agent's environment (e.g. a preloaded library).
    std::map<std::string, std::string> env;
  };

  static constexpr std::string_view kSetupKey = "00112233445566778899aabbccddeeff";
  static constexpr std::string_view kUnitName = "quillmark-e2e";

  // Options that point `binary` at a Cloud Director (its address, authority and
  // login) and at an agent-core service (its socket); the rest as by default.
  static Options Against(std::string binary, const FakeVcd& vcd, const FakeVesper& vesper);
  // The same at the simulator's peers, in its transport mode: the XML API and the
  // simulator's RabbitMQ account with AMQP, the JSON API with MQTT.
  static Options Against(std::string binary, Simulator& sim);

  explicit AgentDeployment(Options options);
  ~AgentDeployment();
  AgentDeployment(const AgentDeployment&) = delete;
  AgentDeployment& operator=(const AgentDeployment&) = delete;

  // Writes the key and both configuration files, then runs the agent with -migrate.
  core::Status Deploy();
  // Starts the agent in service mode; its output is appended to Log().
  core::Status Start();

  ChildProcess& Agent() { return agent_; }
  const TempDir& Dir() const { return dir_; }
  int HealthPort() const { return port_; }
  // The agent's output over all its runs.
  std::string Log() const { return dir_.Read("agent.log"); }
  std::map<std::string, std::string> Env() const;

  // Status of `method` on the health-check port; -1 without an answer.
  int HealthStatus(const std::string& path, const std::string& method = "GET");
  // Body of a GET on the health-check port answered 200; the failure otherwise.
  core::Result<std::string> HealthBody(const std::string& path);

  // The secrets the deployment holds: the passwords and the setup key.
  std::vector<std::string> ConfiguredSecrets() const;

 private:
  Options options_;
  TempDir dir_;
  int port_ = 0;
  ChildProcess agent_;
  std::shared_ptr<http::Client> client_;
};

// Appends the credential of every "Authorization" or "x-vcloud-authorization"
// header (the part after the scheme) to `secrets`.
void AddCredentials(const std::vector<std::pair<std::string, std::string>>& headers,
                    std::vector<std::string>& secrets);

// Fails the running test for every secret of 8 characters or more that `log`
// holds, naming only its first characters.
void ExpectNoSecretIn(const std::string& log, const std::vector<std::string>& secrets);

}  // namespace quillmark::fakes
