// The simulator as the agent meets it: the files it leaves, the agent-core service
// found through them, and the management service behind it.
#include "fakes/sim/simulator.h"

#include <sys/stat.h>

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

}  // namespace
}  // namespace quillmark::fakes
