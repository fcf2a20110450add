// The simulator as the agent meets it: the files it leaves, the agent-core service
// found through them, and the management service behind it.
#include "fakes/sim/simulator.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "agent_core/agent_core_client.h"
#include "core/clock.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/temp_dir/temp_dir.h"
#include "fakes/vesper/fake_vesper.h"
#include "management/management_service.h"

namespace quillmark::fakes {
namespace {

using namespace std::chrono_literals;

// The management-service client reaches the service through the agent-core client.
class ThroughAgentCore final : public http::Doer {
 public:
  explicit ThroughAgentCore(std::shared_ptr<agent_core::AgentCoreClient> client) : client_(std::move(client)) {}
  core::Result<http::Response> Do(http::Request request) override { return client_->RoundTrip(std::move(request)); }

 private:
  std::shared_ptr<agent_core::AgentCoreClient> client_;
};

// KEY='value' lines, as the simulator writes them.
std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find("='");
    if (line.starts_with("#") || eq == std::string::npos || !line.ends_with("'")) continue;
    out[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
  }
  return out;
}

// True when the MQTT listener on `port` answers a CONNECT within `bound` (any
// CONNACK will do: the broker refuses anonymous clients, but it answers).
bool MqttAnswers(int port, std::chrono::milliseconds bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // MQTT 3.1.1, clean session, keep-alive 60 s, client id "probe".
    const unsigned char connect[] = {0x10, 17, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60, 0, 5, 'p', 'r', 'o', 'b', 'e'};
    pollfd p{fd, POLLIN, 0};
    unsigned char first = 0;
    answered = ::send(fd, connect, sizeof connect, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof connect) &&
               ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && ::recv(fd, &first, 1, 0) == 1 &&
               first == 0x20;
  }
  ::close(fd);
  return answered;
}

mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_core::SetUnitName("quillmark");
    agent_core::SetPrintFunc([](std::string_view) {});
    Simulator::Options options;
    options.inventory.orgs = 3;
    options.inventory.published_orgs = 2;
    options.out_dir = dir_.File("agent");
    auto sim = Simulator::Start(options);
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    ASSERT_TRUE(sim_->WriteAgentFiles());
    env_ = ReadEnv(dir_.File("agent/sim.env"));
  }

  TempDir dir_;
  std::unique_ptr<Simulator> sim_;
  std::map<std::string, std::string> env_;
};

TEST_F(SimulatorTest, AgentFilesNameThePeersAndKeepSecretsPrivate) {
  EXPECT_EQ(env_["SIM_VCD_ADDRESS"], sim_->Vcd().BaseUrl());
  EXPECT_EQ(env_["SIM_VCD_LOGIN"], sim_->Vcd().Login());
  EXPECT_EQ(env_["SIM_TRANSPORT"], "mqtt");
  EXPECT_FALSE(env_["SIM_MQTT_BROKER_PORT"].empty());
  EXPECT_EQ(env_["QUILLMARK_VESPER_SOCKET"], sim_->Vesper().SocketPath());
  EXPECT_EQ(dir_.Read("agent/vcd.password"), sim_->Vcd().Password());
  EXPECT_EQ(Mode(dir_.File("agent/vcd.password")), 0600u);
  // The address is all the environment file tells; no secret stands in it.
  EXPECT_EQ(dir_.Read("agent/sim.env").find(sim_->Vcd().Password()), std::string::npos);
}

TEST_F(SimulatorTest, AgentCoreServiceFoundThroughTheFilesForwardsToTheManagementService) {
  struct Case {
    const char* name;
    std::string socket;
  };
  const Case cases[] = {
      {"over the socket", env_["QUILLMARK_VESPER_SOCKET"]},
      {"through the service info file", dir_.File("no-such.sock")},
  };
  int links = 0;
  for (const Case& c : cases) {
    agent_core::LookupPaths paths;
    paths.SocketPath = c.socket;
    paths.InfoFile = env_["QUILLMARK_VESPER_INFO_FILE"];
    auto client = agent_core::AgentCoreClient::Connect([paths] { return agent_core::LookupDefault(core::SystemClock(), paths); },
                                                       agent_core::AuthSharedKeypair(), core::SystemClock(),
                                                       {agent_core::ClientRequestTimeout(5s)});
    ASSERT_TRUE(client) << c.name << ": " << client.error().Text();
    auto management = management::NewManagementService(std::make_shared<ThroughAgentCore>(*client));

    auto link = management->IssueSSOLinkForUser(core::Context{}, "urn:vcloud:user:u-1", "en", std::nullopt);
    ASSERT_TRUE(link) << c.name << ": " << link.error().Text();
    EXPECT_NE(link->find("urn:vcloud:user:u-1"), std::string::npos) << c.name << ": " << *link;
    ++links;

    management::SyncObjectsRequest batch;
    object::Object vm;
    vm.Id = "vm-" + std::to_string(links);
    vm.Type = object::ObjectType::kVm;
    vm.OrgId = "org-1";
    vm.Data = "{}";
    batch.items.push_back(vm);
    auto pushed = management->SyncObjects(core::Context{}, batch);
    ASSERT_TRUE(pushed) << c.name << ": " << pushed.error().Text();
  }
  const std::string summary = sim_->Summary();
  EXPECT_NE(summary.find("2 batches, 2 objects"), std::string::npos) << summary;
  // Two published organisations with one VDC, two vApps and two VMs each by default.
  EXPECT_NE(summary.find("vm 2/8"), std::string::npos) << summary;
  EXPECT_NE(summary.find("SSO links 2"), std::string::npos) << summary;
  EXPECT_FALSE(sim_->WalkDelivered());
}

TEST_F(SimulatorTest, SignOnRequestWaitsForTheAgentsExtension) {
  EXPECT_FALSE(sim_->ExtensionRegistered());
  auto answer = sim_->SendSignOnRequest();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().Text().find("has not registered its extension"), std::string::npos)
      << answer.error().Text();
}

TEST_F(SimulatorTest, TombstonesAreLoggedWithTheirArrivalTimeWhetherTakenOrRefused) {
  auto management = NewClientOf(sim_->Management());
  auto object = [](std::string id, bool deleted) {
    object::Object o;
    o.Id = std::move(id);
    o.Type = object::ObjectType::kVm;
    o.OrgId = "org-1";
    o.Data = "{}";
    if (deleted) o.DeletedAt = 1;
    return o;
  };
  const auto before = std::chrono::system_clock::now();
  management::SyncObjectsRequest first;
  first.items = {object("vm-live", false), object("vm-gone", true)};
  ASSERT_TRUE(management->SyncObjects(core::Context{}, first));
  // A refused tombstone reached the service all the same: the agent sent it.
  management::SyncObjectsResponse refuse;
  refuse.not_synced_ids = {"vm-refused"};
  sim_->Management().SetPushAnswer(refuse);
  management::SyncObjectsRequest second;
  second.items = {object("vm-refused", true), object("vm-gone", true)};
  ASSERT_TRUE(management->SyncObjects(core::Context{}, second));
  const auto after = std::chrono::system_clock::now();

  const auto log = sim_->Tombstones();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].first, "vm-gone");
  EXPECT_EQ(log[1].first, "vm-refused");
  EXPECT_EQ(log[2].first, "vm-gone");
  for (const auto& [id, at] : log) {
    EXPECT_LE(before, at) << id;
    EXPECT_LE(at, after) << id;
  }
  EXPECT_LE(log[0].second, log[1].second);
}

TEST_F(SimulatorTest, BrokerOutagesFreezeKillAndBringBack) {
  const int port = std::stoi(env_["SIM_MQTT_PLAIN_PORT"]);
  ASSERT_TRUE(MqttAnswers(port, 5s));
  struct Step {
    const char* name;
    core::Status (Simulator::*action)();
    bool answers;
  };
  const Step steps[] = {
      {"frozen", &Simulator::FreezeBroker, false},
      {"thawed", &Simulator::ThawBroker, true},
      {"frozen again", &Simulator::FreezeBroker, false},
      // Killing a frozen broker must not wait for it to wake.
      {"killed while frozen", &Simulator::KillBroker, false},
      {"started", &Simulator::StartBroker, true},
      {"restarted", &Simulator::RestartBroker, true},
  };
  for (const Step& step : steps) {
    auto st = (sim_.get()->*step.action)();
    ASSERT_TRUE(st) << step.name << ": " << st.error().Text();
    // A silent broker is given a short while; a live one the whole bound.
    EXPECT_EQ(MqttAnswers(port, step.answers ? 5000ms : 300ms), step.answers) << step.name;
  }
  // Left frozen: the simulator thaws it to stop it.
  ASSERT_TRUE(sim_->FreezeBroker());
}

}  // namespace
}  // namespace quillmark::fakes
