// The simulator as the agent meets it: the files it leaves, the agent-core service
// found through them, and the management service behind it.
#include "fakes/sim/simulator.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "agent_core/agent_core_client.h"
#include "core/base64.h"
#include "core/clock.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/temp_dir/temp_dir.h"
#include "fakes/vesper/fake_vesper.h"
#include "http/client.h"
#include "http/json_codec.h"
#include "management/management_service.h"

namespace quillmark::fakes {
namespace {

using namespace std::chrono_literals;

// The management-service client reaches the service through the agent-core client.
class ThroughAgentCore final : public http::Doer {
 public:
  explicit ThroughAgentCore(std::shared_ptr<agent_core::AgentCoreClient> client) : client_(std::move(client)) {}
  // The request is moved straight into the agent-core round trip, so the management calls of a
  // test pass over the same socket the agent uses instead of going to the service's own address.
  core::Result<http::Response> Do(http::Request request) override { return client_->RoundTrip(std::move(request)); }

 private:
  // Shared, so the management client built on this adapter keeps the connection alive by itself.
  std::shared_ptr<agent_core::AgentCoreClient> client_;
};

// KEY='value' lines, as the simulator writes them.
std::map<std::string, std::string> ReadEnv(const std::string& path) {
  // A file that cannot be opened gives an empty map, not an error; the tests then see empty
  // values.
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find("='");
    if (line.starts_with("#") || eq == std::string::npos || !line.ends_with("'")) continue;
    // Cuts off "='" and the closing quote. For SIM_TRANSPORT='mqtt' eq is 13 and the line has 20
    // characters, so the key is the first 13 and the value the 20 - 13 - 3 = 4 characters from
    // position 15. Values are taken as they stand, with no unescaping.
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
    // The 17 in the packet's second byte counts what follows it: 6 for the protocol name with its
    // length, 1 for the level, 1 for the flags, 2 for the keep-alive and 7 for the client id with
    // its length. Changing the id means changing both that byte and the id's own length.
    pollfd p{fd, POLLIN, 0};
    unsigned char first = 0;
    // With a frozen broker the kernel still completes the connect and buffers the packet, so only
    // the poll tells silence from an answer. A closed connection also wakes the poll, but then
    // recv does not return 1 and the result is false. The byte 0x20 opens a CONNACK; its return
    // code is not read. MSG_NOSIGNAL keeps a closed peer from ending the test with SIGPIPE.
    answered = ::send(fd, connect, sizeof connect, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof connect) &&
               ::poll(&p, 1, static_cast<int>(bound.count())) == 1 && ::recv(fd, &first, 1, 0) == 1 &&
               first == 0x20;
  }
  ::close(fd);
  return answered;
}

// Only the nine permission bits are kept, so the result compares directly with a literal such as
// 0600. If stat fails the test is marked failed and the zeroed struct gives 0.
mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Each test gets a simulator of its own, with the agent's files already written and read back. No
// agent runs here: the tests play its part themselves, which is why nothing registers an extension
// or walks the inventory.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_core::SetUnitName("quillmark");
    agent_core::SetPrintFunc([](std::string_view) {});
    Simulator::Options options;
    // One organisation stays without the plug-in, so a count that wrongly took in all three would
    // show: 12 VMs instead of 8.
    options.inventory.orgs = 3;
    options.inventory.published_orgs = 2;
    options.out_dir = dir_.File("agent");
    auto sim = Simulator::Start(options);
    // A fatal failure in SetUp keeps the test body from running, so the tests use sim_ without
    // checking it.
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    // Has to come before ReadEnv, which would otherwise find no file.
    ASSERT_TRUE(sim_->WriteAgentFiles());
    env_ = ReadEnv(dir_.File("agent/sim.env"));
  }

  // Declared before sim_ and so destroyed after it: the simulator stops its peers while the
  // directory it wrote into is still held.
  TempDir dir_;
  std::unique_ptr<Simulator> sim_;
  // Not const, because the tests read it with operator[]; a key the simulator did not write then
  // shows up as an empty string in the comparison.
  std::map<std::string, std::string> env_;
};

TEST_F(SimulatorTest, AgentFilesNameThePeersAndKeepSecretsPrivate) {
  EXPECT_EQ(env_["SIM_VCD_ADDRESS"], sim_->Vcd().BaseUrl());
  EXPECT_EQ(env_["SIM_VCD_LOGIN"], sim_->Vcd().Login());
  // The options leave the transport alone, so this is the default, kMqtt.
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
  // In the second case nothing listens on the socket path, which leaves the service info file as
  // the only way to find the service. Both cases are given the same info file.
  const Case cases[] = {
      {"over the socket", env_["QUILLMARK_VESPER_SOCKET"]},
      {"through the service info file", dir_.File("no-such.sock")},
  };
  // Counts the rounds that got a link and also numbers the pushed VMs, so both cases together
  // leave 2 links and 2 objects for the summary.
  int links = 0;
  for (const Case& c : cases) {
    agent_core::LookupPaths paths;
    paths.SocketPath = c.socket;
    paths.InfoFile = env_["QUILLMARK_VESPER_INFO_FILE"];
    // The lookup captures the paths by copy, so it does not depend on this round's local variable.
    auto client = agent_core::AgentCoreClient::Connect([paths] { return agent_core::LookupDefault(core::SystemClock(), paths); },
                                                       agent_core::AuthSharedKeypair(), core::SystemClock(),
                                                       {agent_core::ClientRequestTimeout(5s)});
    ASSERT_TRUE(client) << c.name << ": " << client.error().Text();
    auto management = management::NewManagementService(std::make_shared<ThroughAgentCore>(*client));

    auto link = management->IssueSSOLinkForUser(core::Context{}, "urn:vcloud:user:u-1", "en", std::nullopt);
    ASSERT_TRUE(link) << c.name << ": " << link.error().Text();
    // The user id given in the call has to come back inside the link, which ties the answer to
    // this request.
    EXPECT_NE(link->find("urn:vcloud:user:u-1"), std::string::npos) << c.name << ": " << *link;
    ++links;

    management::SyncObjectsRequest batch;
    object::Object vm;
    // Each case pushes an id of its own, vm-1 and then vm-2, so "vm 2/8" below can only be reached
    // when both ways delivered.
    vm.Id = "vm-" + std::to_string(links);
    vm.Type = object::ObjectType::kVm;
    vm.OrgId = "org-1";
    vm.Data = "{}";
    batch.items.push_back(vm);
    auto pushed = management->SyncObjects(core::Context{}, batch);
    ASSERT_TRUE(pushed) << c.name << ": " << pushed.error().Text();
  }
  // Read once after both cases: the one simulator adds up what came over either way.
  const std::string summary = sim_->Summary();
  EXPECT_NE(summary.find("2 batches, 2 objects"), std::string::npos) << summary;
  // Two published organisations with one VDC, two vApps and two VMs each by default.
  EXPECT_NE(summary.find("vm 2/8"), std::string::npos) << summary;
  EXPECT_NE(summary.find("SSO links 2"), std::string::npos) << summary;
  // Two of the eight expected VMs have arrived, and nothing of the other types.
  EXPECT_FALSE(sim_->WalkDelivered());
}

TEST_F(SimulatorTest, SignOnRequestWaitsForTheAgentsExtension) {
  EXPECT_FALSE(sim_->ExtensionRegistered());
  auto answer = sim_->SendSignOnRequest();
  // Has to be fatal, since the next check reads the error, which exists only when the call failed.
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
    // Any set DeletedAt makes the object a tombstone here; the value 1 is not meant as a real
    // deletion time.
    if (deleted) o.DeletedAt = 1;
    return o;
  };
  // Taken from the same wall clock the log uses, so the arrival times can be bracketed between
  // before and after.
  const auto before = std::chrono::system_clock::now();
  management::SyncObjectsRequest first;
  // The live object travels in the same batch to show that the log picks out the tombstones and
  // not whole batches.
  first.items = {object("vm-live", false), object("vm-gone", true)};
  ASSERT_TRUE(management->SyncObjects(core::Context{}, first));
  // A refused tombstone reached the service all the same: the agent sent it.
  management::SyncObjectsResponse refuse;
  refuse.not_synced_ids = {"vm-refused"};
  // Replaces the answer to the pushes that follow, so it must be set after the first batch and
  // before the second.
  sim_->Management().SetPushAnswer(refuse);
  management::SyncObjectsRequest second;
  // vm-gone is sent a second time on purpose: the log records arrivals, not distinct ids.
  second.items = {object("vm-refused", true), object("vm-gone", true)};
  ASSERT_TRUE(management->SyncObjects(core::Context{}, second));
  const auto after = std::chrono::system_clock::now();

  const auto log = sim_->Tombstones();
  // One tombstone from the first batch and two from the second, in the order they were sent;
  // vm-live is absent.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].first, "vm-gone");
  EXPECT_EQ(log[1].first, "vm-refused");
  EXPECT_EQ(log[2].first, "vm-gone");
  for (const auto& [id, at] : log) {
    EXPECT_LE(before, at) << id;
    EXPECT_LE(at, after) << id;
  }
  // Not a strict comparison, because two arrivals may fall on the same clock tick.
  EXPECT_LE(log[0].second, log[1].second);
}

TEST_F(SimulatorTest, BrokerOutagesFreezeKillAndBringBack) {
  // The plain port, because MqttAnswers speaks no TLS. It is read once and used for every step,
  // which also checks that the broker comes back on the port it had.
  const int port = std::stoi(env_["SIM_MQTT_PLAIN_PORT"]);
  ASSERT_TRUE(MqttAnswers(port, 5s));
  struct Step {
    const char* name;
    core::Status (Simulator::*action)();
    bool answers;
  };
  // The order matters: every step starts from the state the one before it left, so a step cannot
  // be moved or dropped on its own.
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

// A request straight to a peer; `token` empty: none.
core::Result<http::Response> Call(http::Client& client, std::string method, std::string url, std::string token = {},
                                  std::string body = {}) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header.Set("Accept", "application/*+xml;version=37.1");
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  // Looks at the body before the next line moves it away; the other way round the header would be
  // missing.
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  return client.Do(std::move(req));
}

TEST_F(SimulatorTest, VcdBurstsAnswerAsABusyServerThenPass) {
  FakeVcd& vcd = sim_->Vcd();
  http::Config config;
  config.ca_file = vcd.CaFile();
  // Shorter than the 3 s the slow burst adds, so a slow answer counts as no answer at all.
  config.timeout = 1s;
  auto client = http::NewClient(config, "sim-test/1", core::SystemClock());
  // Opens a new session and returns its token, or an empty string when the request failed or was
  // not answered with 200. It is called again at the end, once the first token has been expired.
  auto login = [&]() -> std::string {
    http::Request req;
    req.method = "POST";
    req.url = vcd.BaseUrl() + "/api/sessions";
    req.header.Set("Accept", "application/*+xml;version=37.1");
    req.header.Set("Authorization", "Basic " + core::Base64Encode(vcd.Login() + "@System:" + vcd.Password()));
    auto res = client->Do(std::move(req));
    return res && res->status_code == 200 ? res->header.Get("x-vcloud-authorization") : "";
  };
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  const std::string url = vcd.BaseUrl() + "/api/session";

  // requests is what the simulator is told to spoil, calls is how often the test asks. They differ
  // for the reset, where one call uses up two requests.
  struct Case {
    const char* name;
    Simulator::VcdBurstKind kind;
    int requests;
    int calls;   // the client's calls that meet the burst
    int status;  // 0: no answer within the client's second
  };
  const Case cases[] = {
      {"429", Simulator::VcdBurstKind::kTooManyRequests, 2, 2, 429},
      {"503", Simulator::VcdBurstKind::kUnavailable, 2, 2, 503},
      // The client sends a request lost on a reused connection once more, on a new one.
      {"reset", Simulator::VcdBurstKind::kReset, 2, 1, 0},
      {"slow", Simulator::VcdBurstKind::kSlow, 1, 1, 0},
  };
  for (const Case& c : cases) {
    // No spell is given, so the default of 5 s applies.
    sim_->VcdBurst(c.kind, c.requests, 3s);
    for (int i = 0; i < c.calls; ++i) {
      auto res = Call(*client, "GET", url, token);
      if (c.status == 0) {
        // The burst shows as a failed result and not as a status, so there are no headers to look
        // at.
        EXPECT_FALSE(res) << c.name << " #" << i;
        continue;
      }
      ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
      EXPECT_EQ(res->status_code, c.status) << c.name;
      EXPECT_EQ(res->header.Get("Retry-After"), "3") << c.name;
    }
    // The calls before this one take at most about 2 s at the client's limit of one second each,
    // well inside the 5 s spell. The 200 therefore shows that the count was used up, not that time
    // ran out.
    auto after = Call(*client, "GET", url, token);
    ASSERT_TRUE(after) << c.name << ": " << after.error().Text();
    EXPECT_EQ(after->status_code, 200) << c.name << " burst over";
  }

  // A busy spell ends with its time even when the agent sent fewer requests than
  // it would have refused: few callers must not stretch it without end.
  sim_->VcdBurst(Simulator::VcdBurstKind::kUnavailable, 5, 3s, 0ms);
  // The spell of 0 ms is over before this call arrives, although none of the five refusals was
  // used.
  auto over = Call(*client, "GET", url, token);
  ASSERT_TRUE(over) << over.error().Text();
  EXPECT_EQ(over->status_code, 200) << "spell over";

  // An expired session stays refused until the next login.
  sim_->VcdBurst(Simulator::VcdBurstKind::kExpiredSession, 1, 0s);
  // Asks twice although the burst was given a count of 1: for an expired session the count has no
  // effect.
  for (int i = 0; i < 2; ++i) {
    auto res = Call(*client, "GET", url, token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status_code, 401);
  }
  auto fresh = Call(*client, "GET", url, login());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status_code, 200);
}

TEST_F(SimulatorTest, ManagementRefusesChosenObjectsForSomePushesAndAsksForAResyncOnce) {
  auto management = NewClientOf(sim_->Management());
  // Pushes one VM per id and returns the service's answer. An empty list still makes a push, which
  // is how the resync request is collected below.
  auto push = [&](std::vector<std::string> ids) {
    management::SyncObjectsRequest batch;
    for (auto& id : ids) {
      object::Object o;
      o.Id = std::move(id);
      o.Type = object::ObjectType::kVm;
      o.OrgId = "org-1";
      o.Data = "{}";
      batch.items.push_back(std::move(o));
    }
    auto answer = management->SyncObjects(core::Context{}, batch);
    EXPECT_TRUE(answer) << answer.error().Text();
    return answer.value_or(management::SyncObjectsResponse{});
  };
  // Each id has its own allowance of 2. vm-a uses one in the first step and one in the third; vm-c
  // uses one in the third and one in the fourth; the fifth push is taken whole.
  sim_->Management().RefuseObjects({"vm-a", "vm-c"}, 2);
  struct Step {
    std::vector<std::string> pushed;
    std::vector<std::string> refused;
  };
  // A refusal is spent only by pushes that carry the object.
  const Step steps[] = {
      {{"vm-a", "vm-b"}, {"vm-a"}},
      {{"vm-b"}, {}},
      {{"vm-a", "vm-c"}, {"vm-a", "vm-c"}},
      {{"vm-a", "vm-c"}, {"vm-c"}},
      {{"vm-a", "vm-c"}, {}},
  };
  for (const Step& step : steps) EXPECT_EQ(push(step.pushed).not_synced_ids, step.refused) << step.pushed.front();
  // Three distinct ids over five pushes: vm-a, vm-b and vm-c, each counted once however often it
  // was sent.
  EXPECT_EQ(sim_->Management().Summary().distinct_by_type[object::ObjectType::kVm], 3u);

  sim_->Management().RequestResync("repush_objects");
  const auto asked = push({});
  EXPECT_EQ(asked.resync, std::optional<std::string>("repush_objects"));
  // No organisation is named, so the request is not limited to one.
  EXPECT_FALSE(asked.org_id);
  // The request was handed out with the answer before, so a second push no longer carries it.
  EXPECT_FALSE(push({}).resync);
}

TEST_F(SimulatorTest, ManagementBurstsCarryRetryAfterAndEndAfterTheirCount) {
  FakeManagementService& fake = sim_->Management();
  auto client = http::NewClient(http::Config{}, "sim-test/1", core::SystemClock());
  const std::string base = fake.Address() + fake.BasePath();
  // Returns -1 when no response came, which matches none of the expected codes and so fails the
  // check. The same empty batch is posted to either route.
  auto status = [&](const std::string& path, std::string* retry_after = nullptr) {
    auto res = Call(*client, "POST", base + path, {}, R"({"items":[]})");
    if (!res) return -1;
    if (retry_after != nullptr) *retry_after = res->header.Get("Retry-After");
    return res->status_code;
  };
  for (const int code : {429, 503}) {
    // The two refusals are shared by the routes: the config call takes the first, the push takes
    // the second, and the third call gets 200.
    fake.Burst(code, 2, 4s);
    std::string retry_after;
    EXPECT_EQ(status("/sync/config", &retry_after), code);
    EXPECT_EQ(retry_after, "4");
    EXPECT_EQ(status("/sync/objects"), code);
    EXPECT_EQ(status("/sync/objects"), 200) << code;
  }
  // A burst on the push alone lets the other routes through.
  fake.Burst(503, 1, 1s, "/sync/objects");
  // This call passes and does not use up the single refusal, which still meets the push on the
  // next line.
  EXPECT_EQ(status("/sync/config"), 200);
  EXPECT_EQ(status("/sync/objects"), 503);
  EXPECT_EQ(status("/sync/objects"), 200);
}

// The object the agent would push for `e`, its record reduced to the fields the
// simulator checks (key case as in the XML form).
object::Object Record(const VcdEntity& e) {
  static const std::map<VcdEntity::Kind, object::ObjectType> kTypes = {
      {VcdEntity::Kind::kVimServer, object::ObjectType::kVCenter}, {VcdEntity::Kind::kOrg, object::ObjectType::kOrg},
      {VcdEntity::Kind::kUser, object::ObjectType::kUser},         {VcdEntity::Kind::kRole, object::ObjectType::kRole},
      {VcdEntity::Kind::kVdc, object::ObjectType::kVdc},           {VcdEntity::Kind::kVApp, object::ObjectType::kVApp},
      {VcdEntity::Kind::kVm, object::ObjectType::kVm}};
  http::Json data = {{"Name", e.name}};
  // Optional fields are left out when empty, not written as empty values; the same goes for
  // vapp_ids below.
  if (!e.role.empty()) data["Role"] = {{"Name", e.role}};
  if (e.kind == VcdEntity::Kind::kVm) data["VmSpecSection"] = {{"NumCpus", e.cpus}, {"MemoryResourceMb", {{"Configured", e.memory_mb}}}};
  if (!e.vapp_ids.empty()) data["vapp_ids"] = e.vapp_ids;
  object::Object o;
  o.Id = e.id;
  // at() throws for a kind missing from the table, so a new kind of entity has to be added there
  // first.
  o.Type = kTypes.at(e.kind);
  // OrgId stays unset for an entity that belongs to no organisation.
  if (!e.org_id.empty()) o.OrgId = e.org_id;
  o.Data = data.dump();
  return o;
}

// The tests here change Cloud Director's inventory and compare it with what the intake was given.
// PushInventory stands in for the agent's walk, so a test decides exactly which versions the
// service holds.
class SimulatorChurnTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(Simulator::ChurnOptions{}); }

  void Start(const Simulator::ChurnOptions& churn) {
    // Stops the running simulator before the next one starts with the same out_dir. SetUp has
    // already started one when a test calls Start with options of its own.
    sim_.reset();
    Simulator::Options options;
    options.churn = churn;
    options.inventory.orgs = 3;
    options.inventory.published_orgs = 2;
    // Two VDCs per organisation give a vApp somewhere to move to. The walk finds 2 organisations x
    // 2 VDCs x 3 vApps x 4 VMs = 48 VMs, enough for rounds that delete 10.
    options.inventory.vdcs_per_org = 2;
    options.inventory.vapps_per_vdc = 3;
    options.inventory.vms_per_vapp = 4;
    options.inventory.users_per_org = 3;
    options.inventory.roles_per_org = 3;
    // IntakeMismatches has to work without the kept objects.
    options.keep_objects = false;
    options.out_dir = dir_.File("agent");
    auto sim = Simulator::Start(options);
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    // Made anew with each simulator, because the client belongs to that simulator's management
    // service.
    management_ = NewClientOf(sim_->Management());
  }

  std::map<std::string, VcdEntity> Walked() {
    std::map<std::string, VcdEntity> out;
    // The key is copied before the record is moved, because a pair builds its first member first.
    for (auto& e : sim_->Vcd().Walked()) out.emplace(e.id, std::move(e));
    return out;
  }

  void Push(std::vector<object::Object> items) {
    management::SyncObjectsRequest batch;
    batch.items = std::move(items);
    auto pushed = management_->SyncObjects(core::Context{}, batch);
    ASSERT_TRUE(pushed) << pushed.error().Text();
  }

  // Everything a correct walk would push now.
  void PushInventory() {
    std::vector<object::Object> items;
    for (const auto& [id, e] : Walked()) items.push_back(Record(e));
    // The cloud itself is part of the mirrored inventory but is not among the entities Walked
    // returns, so it is added by hand; without it the comparison would report it missing.
    object::Object cloud;
    cloud.Id = "urn:vcloud:vcloud:00000000-0000-0000-0000-000000000000";
    cloud.Type = object::ObjectType::kVcd;
    cloud.Data = "{}";
    items.push_back(cloud);
    Push(std::move(items));
  }

  TempDir dir_;
  std::unique_ptr<Simulator> sim_;
  std::shared_ptr<management::ManagementService> management_;
};

TEST_F(SimulatorChurnTest, RoundsChangeEveryKindAndKeepTheSize) {
  FakeVcd& vcd = sim_->Vcd();
  const std::size_t start_vms = vcd.VmCount();
  const auto sso_org = vcd.OrgIds()[1];  // org-1, after System
  const auto before = Walked();
  std::set<VcdEntity::Kind> changed, added, deleted;
  std::set<std::string> was_published;
  for (const auto& org : vcd.OrgIds()) {
    if (vcd.PluginPublished(org)) was_published.insert(org);
  }
  std::size_t flips = 0;
  // The round number is the seed, so a failing round can be repeated.
  for (std::uint64_t round = 1; round <= 20; ++round) {
    const auto was = Walked();
    auto st = sim_->Churn(round);
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().Text();
    const auto now = Walked();
    for (const auto& [id, e] : now) {
      const auto old = was.find(id);
      // Only objects present before and after the round can count as changed; arrivals are left to
      // the comparison of the first and last snapshots.
      if (old == was.end()) continue;
      if (old->second.name != e.name || old->second.cpus != e.cpus || old->second.vapp_ids != e.vapp_ids) {
        changed.insert(e.kind);
      }
    }
    // At most one organisation changes hands, every fourth round, and one keeps the plug-in.
    std::set<std::string> published;
    for (const auto& org : vcd.OrgIds()) {
      if (vcd.PluginPublished(org)) published.insert(org);
    }
    std::vector<std::string> flipped;
    // Gives the organisations that gained or lost the plug-in: from {a, b} to {a} it yields {b}.
    // It needs sorted input, which std::set provides.
    std::set_symmetric_difference(published.begin(), published.end(), was_published.begin(), was_published.end(),
                                  std::back_inserter(flipped));
    EXPECT_LE(flipped.size(), round % 4 == 0 ? 1u : 0u) << "round " << round;
    flips += flipped.size();
    was_published = published;
    EXPECT_GE(published.size(), 1u) << "round " << round;
    EXPECT_TRUE(vcd.PluginPublished(sso_org)) << "round " << round;
    // Both counts are unsigned, so they are converted before subtracting; a shrunken inventory
    // would otherwise wrap to a huge number.
    const long drift = static_cast<long>(vcd.VmCount()) - static_cast<long>(start_vms);
    EXPECT_LE(std::abs(drift), 12) << "round " << round;
  }
  const auto after = Walked();
  for (const auto& [id, e] : after) {
    if (!before.contains(id)) added.insert(e.kind);
  }
  for (const auto& [id, e] : before) {
    // An entity without org_id is looked up by its own id. Objects that vanished because their
    // organisation lost the plug-in say nothing about deletions, so they are skipped.
    if (!vcd.PluginPublished(e.org_id.empty() ? id : e.org_id)) continue;  // left with its organisation
    if (!after.contains(id)) deleted.insert(e.kind);
  }
  EXPECT_GE(flips, 1u);
  using K = VcdEntity::Kind;
  // VDCs change through the vApps they hold.
  EXPECT_EQ(changed, (std::set<K>{K::kUser, K::kRole, K::kVdc, K::kVm}));
  // vApps are added and deleted but not among the changed: a moved one keeps its id and shows only
  // in the vapp_ids of the VDCs.
  EXPECT_EQ(added, (std::set<K>{K::kUser, K::kRole, K::kVApp, K::kVm}));
  EXPECT_EQ(deleted, (std::set<K>{K::kUser, K::kRole, K::kVApp, K::kVm}));
}

TEST_F(SimulatorChurnTest, MirroredThroughoutFollowsWhatLeftAndCame) {
  const auto t0 = std::chrono::system_clock::now();
  const auto before = Walked();
  // t0 to t1 lies wholly before the churn and t0 to t2 spans it, so one id can be asked about both
  // intervals.
  const auto t1 = std::chrono::system_clock::now();
  ASSERT_TRUE(sim_->Churn(7));
  const auto t2 = std::chrono::system_clock::now();
  const auto after = Walked();
  std::vector<std::string> gone, came, stayed;
  for (const auto& [id, e] : before) (after.contains(id) ? stayed : gone).push_back(id);
  for (const auto& [id, e] : after) {
    if (!before.contains(id)) came.push_back(id);
  }
  // Without these two checks an idle round would leave the loops below empty and the test would
  // pass without testing anything.
  ASSERT_FALSE(gone.empty());
  ASSERT_FALSE(came.empty());
  for (const auto& id : gone) {
    EXPECT_TRUE(sim_->MirroredThroughout(id, t0, t1)) << id;
    // The same id fails over the longer interval: being mirrored at its start is not enough.
    EXPECT_FALSE(sim_->MirroredThroughout(id, t0, t2)) << id;
  }
  for (const auto& id : came) {
    EXPECT_FALSE(sim_->MirroredThroughout(id, t0, t2)) << id;
    // The interval opens at t2, after Churn returned, so the arrival itself lies outside it.
    EXPECT_TRUE(sim_->MirroredThroughout(id, t2, std::chrono::system_clock::now())) << id;
  }
  for (const auto& id : stayed) EXPECT_TRUE(sim_->MirroredThroughout(id, t0, t2)) << id;
  EXPECT_TRUE(sim_->MirroredThroughout("urn:vcloud:vcloud:00000000-0000-0000-0000-000000000000", t0, t2));
  EXPECT_FALSE(sim_->MirroredThroughout("urn:vcloud:vm:never-there", t0, t2));
  // Even an object that stayed does not count for an hour in which no simulator was running.
  EXPECT_FALSE(sim_->MirroredThroughout(stayed.front(), t0 - std::chrono::hours(1), t2)) << "before the start";
}

TEST_F(SimulatorChurnTest, IntakeMismatchesNameEachObjectTheIntakeGetsWrong) {
  PushInventory();
  // Starts from agreement, so every line found later comes from the changes made below.
  EXPECT_EQ(sim_->IntakeMismatches(), std::vector<std::string>{});

  FakeVcd& vcd = sim_->Vcd();
  const auto orgs = vcd.OrgIds();  // System, org-1 (published), org-2 (published), org-3
  const auto vdc = vcd.VdcIds(orgs[1])[0];
  const auto vapps = vcd.VAppIds(vdc);
  const auto vms = vcd.VmIds(vapps[0]);
  const auto users = vcd.UserIds(orgs[1]);
  const auto roles = vcd.RoleIds(orgs[1]);
  // Taken before the changes, so the tombstone and the stray are built from the versions already
  // pushed.
  const auto inventory = Walked();
  // Five faults of the intake, one per line.
  ASSERT_TRUE(vcd.ChangeVm(vms[0], {"vm-grown", 6, 8192, true}));  // never pushed again
  object::Object tombstone = Record(inventory.at(vms[1]));
  tombstone.DeletedAt = 1;
  object::Object stray = Record(inventory.at(vms[2]));
  // A copy of a real VM under an id the inventory does not have, so only the id makes it wrong.
  stray.Id = "urn:vcloud:vm:00000000-0000-0000-0000-00000000beef";
  Push({tombstone, stray});
  ASSERT_TRUE(vcd.RenameRole(roles[0], "role-renamed"));  // the users holding it are stale
  auto added = vcd.AddVm(vapps[1], {"vm-new", 2, 2048, true});
  ASSERT_TRUE(added);
  // Moved out of the VDC whose record lists it.
  ASSERT_TRUE(vcd.MoveVApp(vapps[2], vcd.VdcIds(orgs[1])[1]));
  // An organisation the plug-in left keeps its objects only once it was disabled.
  ASSERT_TRUE(vcd.SetPluginPublished(orgs[2], false));

  const auto lines = sim_->IntakeMismatches();
  auto count = [&](const std::string& part) {
    // Matches part of a line, since the rest of the wording is not what is tested.
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  // The whole report goes with each check, as a bare count would not show which line is missing.
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(count("vm " + vms[0] + " \"vm-grown\": the latest version received lacks"), 1) << all;
  EXPECT_EQ(count("tombstoned but in the inventory: vm " + vms[1]), 1) << all;
  EXPECT_EQ(count("not in the inventory but live in the intake: vm urn:vcloud:vm:00000000-0000-0000-0000-00000000beef"), 1)
      << all;
  EXPECT_EQ(count("role " + roles[0] + " \"role-renamed\": the latest version received lacks"), 1) << all;
  // At least one, because the number of users holding the renamed role depends on the generated
  // inventory.
  EXPECT_GE(count("user "), 1) << all;
  EXPECT_EQ(count("missing: vm " + *added + " \"vm-new\""), 1) << all;
  EXPECT_EQ(count("vdc " + vcd.VdcIds(orgs[1])[1]), 1) << all;
  EXPECT_GE(count("not in the inventory but live in the intake: org " + orgs[2]), 1) << all;

  // Disabled on the service, the organisation that left is no longer a mismatch.
  auto disabled = management_->DisableOrg(core::Context{}, core::Uuid{}, orgs[2]);
  ASSERT_TRUE(disabled) << disabled.error().Text();
  for (const auto& l : sim_->IntakeMismatches()) EXPECT_EQ(l.find(orgs[2]), std::string::npos) << l;
}

TEST_F(SimulatorChurnTest, AnOrganisationThatLeftIsExcusedOnlyOnceDisabledAfterLeaving) {
  // Everything but the publication is switched off and that is tried every round, so organisations
  // can come and go while their contents stay as pushed. vms_per_new_vapp keeps its default, which
  // has no effect without new vApps.
  Start({.vms_added = 0, .vms_changed = 0, .vms_deleted = 0, .vapps_added = 0, .vapps_moved = 0, .vapps_deleted = 0,
         .users_added = 0, .users_changed = 0, .users_deleted = 0, .roles_added = 0, .roles_changed = 0,
         .roles_deleted = 0, .publication_every = 1});
  PushInventory();
  const std::string org2 = sim_->Vcd().OrgIds()[2];
  // Counts the mismatch lines that name this organisation, comparing afresh on each call.
  auto org2_lines = [&] {
    std::size_t n = 0;
    for (const auto& l : sim_->IntakeMismatches()) n += l.find("org " + org2) != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(org2_lines(), 0u);
  // Disabled while it still had the plug-in: that does not cover its leaving later.
  ASSERT_TRUE(management_->DisableOrg(core::Context{}, core::Uuid{}, org2));
  // The seed decides which organisation a round touches, so seeds are tried until org2 has lost
  // the plug-in. The bound turns an endless search into a failure.
  for (std::uint64_t seed = 1; sim_->Vcd().PluginPublished(org2); ++seed) {
    ASSERT_LT(seed, 100u) << "the organisation never left";
    ASSERT_TRUE(sim_->Churn(seed));
  }
  // The earlier disabling does not excuse it; only the one that follows, made after it left,
  // clears the line.
  EXPECT_EQ(org2_lines(), 1u);
  ASSERT_TRUE(management_->DisableOrg(core::Context{}, core::Uuid{}, org2));
  EXPECT_EQ(org2_lines(), 0u);
}

}  // namespace
}  // namespace quillmark::fakes
