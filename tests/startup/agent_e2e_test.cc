// The agent binary as a process against the simulator's peers and real brokers:
// the legacy extension service over RabbitMQ, the cloud API extension over
// Mosquitto behind Cloud Director's WebSocket relay, and a walk cut by SIGKILL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "fakes/agent_deployment/agent_deployment.h"
#include "fakes/brokers/amqp_requester.h"
#include "fakes/brokers/process.h"
#include "fakes/brokers/rabbitmq_broker.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/sim/simulator.h"
#include "fakes/temp_dir/temp_dir.h"
#include "fakes/vesper/fake_vesper.h"
#include "storage/database.h"

namespace quillmark::startup {
namespace {

using namespace std::chrono_literals;
using fakes::AddCredentials;
using fakes::AgentDeployment;
using fakes::ExpectNoSecretIn;
using fakes::Simulator;
using object::ObjectType;
using Ids = std::map<ObjectType, std::set<std::string>>;

constexpr std::string_view kBrand = "acme";
constexpr std::string_view kContentType = "application/*+json;version=33.0";

constexpr std::string_view kUnknownUserText =
    "Login into Halcyra console via SSO failed. \n"
    "User must have \"Self-service VM backup operator\" permission enabled or have an \"Organization Administrator\" "
    "role in this VMware Cloud Director Organization. \n"
    "Note: users with \"System Administrator\" role cannot be used.";

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The value of the sample `name{labels}` in a metrics text; -1 when absent.
double Sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

class AgentE2ETest : public ::testing::Test {
 protected:
  void StartSimulator(Simulator::Transport transport, fakes::VcdDescription inventory) {
    Simulator::Options options;
    options.inventory = inventory;
    options.transport = transport;
    options.brand = std::string(kBrand);
    options.record_vcd_requests = true;
    options.keep_objects = true;
    if (transport == Simulator::Transport::kAmqp) {
      auto broker = fakes::RabbitMqBroker::Start({.user = "cloud", .password = "Rmq-Broker-S3cret-Passw0rd"});
      ASSERT_TRUE(broker) << broker.error().Text();
      rabbitmq_ = std::move(*broker);
      options.amqp_port = rabbitmq_->AmqpPort();
      options.amqp_user = rabbitmq_->User();
      options.amqp_password = rabbitmq_->Password();
    }
    auto sim = Simulator::Start(std::move(options));
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
  }

  void Deploy(int thread_count = 2) {
    AgentDeployment::Options options = AgentDeployment::Against(QUILLMARK_BINARY, *sim_);
    options.brand = std::string(kBrand);
    options.thread_count = thread_count;
    agent_ = std::make_unique<AgentDeployment>(std::move(options));
    ASSERT_TRUE(agent_->Deploy());
  }

  void StartAgent() { ASSERT_TRUE(agent_->Start()); }

  // One number read from the agent's database (parameters bound in order), next to
  // the running agent; -1 when it cannot be read.
  std::int64_t QueryDatabase(std::string_view sql, const std::vector<std::string>& params = {}) const {
    auto db = storage::Database::Open("sqlite3", agent_->Dir().File("agent.db") + "?mode=ro");
    if (!db) return -1;
    auto lease = (*db)->Acquire();
    if (!lease) return -1;
    auto statement = (*lease)->Prepare(sql);
    if (!statement) return -1;
    for (std::size_t i = 0; i < params.size(); ++i) statement->Bind(static_cast<int>(i) + 1, params[i]);
    auto row = statement->Step();
    return row && *row ? statement->Int(0) : -1;
  }
  std::string IntegrityCheck() const {
    auto db = storage::Database::Open("sqlite3", agent_->Dir().File("agent.db"));
    if (!db) return db.error().Text();
    auto lease = (*db)->Acquire();
    if (!lease) return lease.error().Text();
    auto statement = (*lease)->Prepare("PRAGMA integrity_check");
    if (!statement) return statement.error().Text();
    auto row = statement->Step();
    return row && *row ? std::string(statement->Text(0)) : "no answer";
  }
  std::int64_t StoredObjects() const { return QueryDatabase("SELECT count(*) FROM objects"); }
  std::int64_t DiscoveryState() const { return QueryDatabase("SELECT state FROM discovery_states WHERE id = 1"); }
  std::string Log() const { return agent_->Log(); }

  // Tenant organisations carry the plug-in; System does not.
  std::vector<std::string> TenantOrgs() const { return sim_->Vcd().TenantOrgIds(); }

  // The walked inventory's identifiers, per type (Cloud Director itself and its
  // vCenter servers aside).
  Ids Inventory() const {
    const fakes::FakeVcd& vcd = sim_->Vcd();
    Ids ids;
    for (const auto& org : TenantOrgs()) {
      ids[ObjectType::kOrg].insert(org);
      for (const auto& user : vcd.UserIds(org)) ids[ObjectType::kUser].insert(user);
      for (const auto& role : vcd.RoleIds(org)) ids[ObjectType::kRole].insert(role);
      for (const auto& vdc : vcd.VdcIds(org)) {
        ids[ObjectType::kVdc].insert(vdc);
        for (const auto& vapp : vcd.VAppIds(vdc)) {
          ids[ObjectType::kVApp].insert(vapp);
          for (const auto& vm : vcd.VmIds(vapp)) ids[ObjectType::kVm].insert(vm);
        }
      }
    }
    return ids;
  }

  // Distinct identifiers the management service accepted, per type.
  Ids Intake() const {
    Ids ids;
    for (const auto& o : sim_->Management().ReceivedObjects()) ids[o.Type].insert(o.Id);
    return ids;
  }

  // Everything of the inventory arrived, nothing else, and nothing was tombstoned.
  void ExpectIntakeEqualsInventory() {
    Ids intake = Intake();
    const auto summary = sim_->Management().Summary();
    EXPECT_EQ(summary.tombstones, 0u) << sim_->Summary();
    for (ObjectType type : {ObjectType::kVcd, ObjectType::kVCenter}) {
      EXPECT_EQ(intake[type].size(), sim_->Expected().at(type)) << static_cast<int>(type) << " " << sim_->Summary();
      intake.erase(type);
    }
    EXPECT_EQ(intake, Inventory()) << sim_->Summary();
  }

  // Asks until the agent answers (it subscribes in the background), each attempt
  // bounded; the first answer.
  Simulator::SignOnAnswer AnswerFor(const std::string& user, const std::string& org,
                                    const std::string& query = "lang=de&embedded=true") {
    std::string last;
    Simulator::SignOnAnswer got;
    const bool answered = fakes::WaitUntil(
        [&] {
          auto answer = sim_->SignOn(user, org, query, 2s);
          if (!answer) {
            last = answer.error().Text();
            return false;
          }
          got = std::move(*answer);
          return true;
        },
        60s);
    EXPECT_TRUE(answered) << last << "\n" << Log();
    return got;
  }

  // Every answer carries exactly its type and its length.
  static void ExpectTwoHeaders(const Simulator::SignOnAnswer& answer) {
    const std::map<std::string, std::string> want = {{"Content-Type", std::string(kContentType)},
                                                     {"Content-Length", std::to_string(answer.body.size())}};
    EXPECT_EQ(answer.headers, want) << answer.route;
  }

  static nlohmann::json ErrorBody(const std::string& domain, const std::string& code, const std::string& message) {
    return nlohmann::json{{"domain", domain}, {"code", code}, {"message", message}};
  }

  void ExpectNoSecretInLog() const {
    std::vector<std::string> secrets = agent_->ConfiguredSecrets();
    for (const auto& token : sim_->Vcd().ExtensionTokens()) secrets.push_back(token.token);
    for (const auto& request : sim_->Vesper().Requests()) AddCredentials(request.headers, secrets);
    for (const auto& request : sim_->Vcd().Requests()) AddCredentials(request.headers, secrets);
    const auto sign_on = sim_->SignOnSecrets();
    EXPECT_FALSE(sign_on.empty());
    secrets.insert(secrets.end(), sign_on.begin(), sign_on.end());
    ExpectNoSecretIn(Log(), secrets);
  }

  std::unique_ptr<fakes::RabbitMqBroker> rabbitmq_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<AgentDeployment> agent_;
};

TEST_F(AgentE2ETest, XmlOverAmqpRegistersTheServiceWalksAndAnswersSignOnThroughRabbitMq) {
  fakes::VcdDescription inventory;
  inventory.users_per_org = 3;
  StartSimulator(Simulator::Transport::kAmqp, inventory);
  Deploy();
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return sim_->WalkDelivered(); }, 60s)) << sim_->Summary() << "\n" << Log();

  // The legacy extension service, with every name derived from the brand.
  const auto services = sim_->Vcd().ExtensionServices();
  ASSERT_EQ(services.size(), 1u) << Log();
  EXPECT_EQ(services[0].name, "sso");
  EXPECT_EQ(services[0].namespace_, "com.acme.extension.sso");
  EXPECT_EQ(services[0].routing_key, "acmeExtension.sso.queue");
  EXPECT_EQ(services[0].exchange, "acmeExtension.sso.exchange");
  EXPECT_EQ(services[0].url_patterns, std::vector<std::string>{"(/api/acme/sso)"});
  EXPECT_TRUE(services[0].enabled);
  const std::string right = "{com.acme.extension.sso}:org-backup-operator";
  EXPECT_EQ(services[0].rights, std::vector<std::string>{right});
  EXPECT_TRUE(sim_->Vcd().CloudExtensions().empty());
  // The right is published into every walked organisation.
  for (const auto& org : TenantOrgs()) {
    const auto rights = sim_->Vcd().OrgRights(org);
    EXPECT_EQ(std::count(rights.begin(), rights.end(), right), 1) << sim_->Vcd().OrgName(org);
  }
  // The consumer declared its queue on the broker.
  auto requester = fakes::AmqpRequester::Connect(rabbitmq_->AmqpPort(), rabbitmq_->User(), rabbitmq_->Password());
  ASSERT_TRUE(requester) << requester.error().Text();
  EXPECT_TRUE((*requester)->QueueExists("acmeExtension.sso.queue"));

  ExpectIntakeEqualsInventory();

  // Three users of one organisation: one with a link, one the service does not
  // know, one who administers nothing.
  const std::string org = TenantOrgs().front();
  const auto users = sim_->Vcd().UserIds(org);
  ASSERT_EQ(users.size(), 3u);
  sim_->Management().RefuseSSOLink(users[1], fakes::SSORefusal::kUnknownUser);
  sim_->Management().RefuseSSOLink(users[2], fakes::SSORefusal::kNotOrgAdmin);

  const auto linked = AnswerFor(users[0], org);
  EXPECT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body, nlohmann::json({{"sso_link", "https://console.invalid/sso?user=" + users[0]}}).dump());
  ExpectTwoHeaders(linked);
  // The query reached the service as the link's language and embedding.
  bool asked = false;
  for (const auto& call : sim_->Management().Calls()) {
    if (call.path != "/sso_link") continue;
    const auto body = nlohmann::json::parse(call.body);
    EXPECT_EQ(body, nlohmann::json({{"user_vcd_id", users[0]}, {"lang", "de"}, {"embedded", "true"}}));
    asked = true;
  }
  EXPECT_TRUE(asked);

  struct Case {
    const char* name;
    std::string user;
    nlohmann::json body;
  } cases[] = {
      {"unknown user", users[1], ErrorBody("General", "general", std::string(kUnknownUserText))},
      {"not an administrator", users[2],
       ErrorBody("General", "general",
                 "request failed with error: failed to issue SSO link for user: rest request failed: status code "
                 "returned 403: sso.notOrgAdmin: user " + users[2] + " is not an organization administrator")},
  };
  for (const auto& c : cases) {
    const auto answer = AnswerFor(c.user, org, "");
    EXPECT_EQ(answer.status, 500) << c.name;
    EXPECT_EQ(nlohmann::json::parse(answer.body, nullptr, false), c.body) << c.name << ": " << answer.body;
    ExpectTwoHeaders(answer);
  }
  EXPECT_EQ(sim_->Management().Summary().sso_links, 1u);
  EXPECT_TRUE(agent_->Agent().Running()) << Log();
  const auto metrics = agent_->HealthBody("/api/quillmark/v1/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(Sample(*metrics, "quillmark_broker_connected{transport=\"amqp\"}"), 1) << *metrics;

  // A restart replaces the service under the same names and finds its right again.
  agent_->Agent().Kill();
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] {
    const auto now = sim_->Vcd().ExtensionServices();
    return now.size() == 1 && now[0].id != services[0].id;
  }, 60s)) << Log();
  const auto replaced = sim_->Vcd().ExtensionServices().at(0);
  EXPECT_EQ(replaced.namespace_, services[0].namespace_);
  EXPECT_EQ(replaced.rights, std::vector<std::string>{right});
  const auto again = AnswerFor(users[0], org);
  EXPECT_EQ(again.status, 200) << again.body << "\n" << Log();
  EXPECT_TRUE(agent_->Agent().Running()) << Log();
  agent_->Agent().Kill();
  ExpectNoSecretInLog();
}

TEST_F(AgentE2ETest, JsonOverMqttAnswersSignOnThroughTheRelayAndAgainAfterTheBrokerAndTheAgentRestart) {
  StartSimulator(Simulator::Transport::kMqtt, fakes::VcdDescription{});
  Deploy();
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return sim_->ExtensionRegistered(); }, 60s)) << Log();
  const std::string org = TenantOrgs().front();
  const std::string user = sim_->Vcd().UserIds(org).front();
  const std::string link = nlohmann::json({{"sso_link", "https://console.invalid/sso?user=" + user}}).dump();

  const auto first = AnswerFor(user, org);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, link);
  ExpectTwoHeaders(first);

  // The cloud API extension's right, published into every walked organisation.
  ASSERT_TRUE(fakes::WaitUntil([&] { return sim_->WalkDelivered(); }, 60s)) << sim_->Summary() << "\n" << Log();
  const auto extensions = sim_->Vcd().CloudExtensions();
  ASSERT_EQ(extensions.size(), 1u) << Log();
  EXPECT_EQ(extensions[0].name, "sso");
  EXPECT_EQ(extensions[0].vendor, kBrand);
  const std::string right = "{sso}:org-backup-operator";
  EXPECT_EQ(extensions[0].rights, std::vector<std::string>{right});
  EXPECT_TRUE(sim_->Vcd().ExtensionServices().empty());
  for (const auto& tenant : TenantOrgs()) {
    const auto rights = sim_->Vcd().OrgRights(tenant);
    EXPECT_EQ(std::count(rights.begin(), rights.end(), right), 1) << sim_->Vcd().OrgName(tenant);
  }

  ASSERT_TRUE(sim_->RestartBroker());
  const auto second = AnswerFor(user, org);
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, link);
  EXPECT_EQ(sim_->Management().Summary().sso_links, 2u);
  EXPECT_TRUE(Has(Log(), "MQTT client disconnected. Retry will follow.")) << Log();
  // The same registration served both: the agent reconnected rather than restarted.
  EXPECT_EQ(sim_->Vcd().CloudExtensions().size(), 1u);
  EXPECT_EQ(sim_->Vcd().CloudExtensions().at(0).id, extensions[0].id);
  EXPECT_TRUE(agent_->Agent().Running()) << Log();
  EXPECT_FALSE(Has(Log(), "runtime failure"));
  const auto metrics = agent_->HealthBody("/api/quillmark/v1/metrics");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(Sample(*metrics, "quillmark_broker_reconnects_total{transport=\"mqtt\"}"), 1) << *metrics;
  EXPECT_EQ(Sample(*metrics, "quillmark_broker_connected{transport=\"mqtt\"}"), 1) << *metrics;
  EXPECT_EQ(Sample(*metrics, "quillmark_broker_login_refusals{transport=\"mqtt\"}"), 0) << *metrics;

  // A restart replaces the extension under the same name and finds its right again.
  agent_->Agent().Kill();
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] {
    const auto now = sim_->Vcd().CloudExtensions();
    return now.size() == 1 && now[0].id != extensions[0].id && !now[0].rights.empty();
  }, 60s)) << Log();
  EXPECT_EQ(sim_->Vcd().CloudExtensions().at(0).rights, std::vector<std::string>{right});
  const auto third = AnswerFor(user, org);
  EXPECT_EQ(third.status, 200) << third.body << "\n" << Log();
  EXPECT_EQ(third.body, link);
  for (const auto& tenant : TenantOrgs()) {
    const auto rights = sim_->Vcd().OrgRights(tenant);
    EXPECT_EQ(std::count(rights.begin(), rights.end(), right), 1) << sim_->Vcd().OrgName(tenant);
  }
  EXPECT_TRUE(agent_->Agent().Running()) << Log();
  agent_->Agent().Kill();
  ExpectNoSecretInLog();
}

TEST_F(AgentE2ETest, WalkCutBySigkillIsCompletedByTheNextRunOnTheSameDatabase) {
  fakes::VcdDescription inventory;
  inventory.orgs = 3;
  inventory.vapps_per_vdc = 3;
  inventory.vms_per_vapp = 3;
  StartSimulator(Simulator::Transport::kMqtt, inventory);
  Deploy(/*thread_count=*/1);
  // Slow enough that the kill lands in the middle of the first walk, when part of
  // the inventory is stored and nothing is pushed yet.
  sim_->Vcd().SetLatency(50ms);
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return StoredObjects() >= 10; }, 60s)) << Log();
  agent_->Agent().Kill();
  // Cut in the middle: the walk never finished, so nothing was pushed. (The database
  // is left alone until the agent opens it again: a write may have been cut too.)
  const std::string first_run = Log();
  EXPECT_TRUE(Has(first_run, "\"msg\":\"discovering started\"")) << first_run;
  ASSERT_FALSE(Has(first_run, "\"msg\":\"discovering finished\"")) << "the walk ended before the kill";
  EXPECT_EQ(sim_->Batches(), 0u) << sim_->Summary();

  sim_->Vcd().SetLatency(0ms);
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return sim_->WalkDelivered(); }, 60s)) << sim_->Summary() << "\n" << Log();
  ExpectIntakeEqualsInventory();
  EXPECT_EQ(DiscoveryState(), 2);
  std::size_t total = 0;
  for (const auto& [type, count] : sim_->Expected()) total += count;
  EXPECT_EQ(StoredObjects(), static_cast<std::int64_t>(total));
  EXPECT_TRUE(agent_->Agent().Running()) << Log();
  EXPECT_FALSE(Has(Log(), "\"msg\":\"init failed\"")) << Log();
}

// After a walk the metrics agree with what the management service received.
TEST_F(AgentE2ETest, MetricsAfterAWalkAgreeWithTheIntake) {
  StartSimulator(Simulator::Transport::kMqtt, fakes::VcdDescription{});
  Deploy();
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return sim_->WalkDelivered(); }, 60s)) << sim_->Summary() << "\n" << Log();
  const std::string org = TenantOrgs().front();
  const auto answer = AnswerFor(sim_->Vcd().UserIds(org).front(), org);
  EXPECT_EQ(answer.status, 200);

  const std::map<ObjectType, std::string> names = {
      {ObjectType::kOrg, "org"},   {ObjectType::kUser, "user"}, {ObjectType::kVdc, "vdc"},
      {ObjectType::kVApp, "vapp"}, {ObjectType::kVm, "vm"},     {ObjectType::kVcd, "vcd"},
      {ObjectType::kVCenter, "vcenter"}, {ObjectType::kRole, "role"}};
  const Ids intake = Intake();
  std::string text;
  // The marks follow the acknowledgements a moment later.
  const bool agreed = fakes::WaitUntil(
      [&] {
        auto body = agent_->HealthBody("/api/quillmark/v1/metrics");
        if (!body) return false;
        text = *body;
        for (const auto& [type, name] : names) {
          const auto it = intake.find(type);
          const double want = it == intake.end() ? 0 : static_cast<double>(it->second.size());
          if (Sample(text, "quillmark_objects{state=\"acknowledged\",type=\"" + name + "\"}") != want) return false;
          if (Sample(text, "quillmark_objects{state=\"pending\",type=\"" + name + "\"}") != 0) return false;
        }
        return true;
      },
      30s);
  EXPECT_TRUE(agreed) << text << "\n" << sim_->Summary();
  std::size_t received = 0;
  for (const auto& o : sim_->Management().ReceivedObjects()) received += o.Id.empty() ? 0 : 1;
  EXPECT_EQ(Sample(text, "quillmark_push_objects_total{outcome=\"accepted\"}"), static_cast<double>(received)) << text;
  // Idle ticks push empty lists too, and one may land between two readings:
  // read again until the agent's count meets the service's.
  std::size_t pushes = 0;
  const bool pushes_agree = fakes::WaitUntil(
      [&] {
        auto body = agent_->HealthBody("/api/quillmark/v1/metrics");
        if (!body) return false;
        text = *body;
        const fakes::ManagementSummary summary = sim_->Management().Summary();
        pushes = summary.batches + summary.empty_batches;
        return Sample(text, "quillmark_push_batches_total{outcome=\"ok\"}") == static_cast<double>(pushes);
      },
      10s);
  EXPECT_TRUE(pushes_agree) << "the service answered " << pushes << " pushes\n" << text;
  EXPECT_EQ(Sample(text, "quillmark_walks_total{outcome=\"ok\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "quillmark_walk_last_success"), 1) << text;
  EXPECT_GT(Sample(text, "quillmark_vcd_requests_total{outcome=\"2xx\"}"), 0) << text;
  EXPECT_EQ(Sample(text, "quillmark_sign_on_requests_total{outcome=\"link\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "quillmark_sign_on_duration_seconds_count"), 1) << text;
  EXPECT_EQ(Sample(text, "quillmark_build_info{build=\"875\",version=\"1.43.0\"}"), 1) << text;
  agent_->Agent().Kill();
}

// An object the management service keeps refusing stays pending and is shown as
// held back, while everything else is delivered.
TEST_F(AgentE2ETest, ARefusedObjectIsHeldBackOnTheMetricsWhileTheRestIsDelivered) {
  StartSimulator(Simulator::Transport::kMqtt, fakes::VcdDescription{});
  const std::string refused = sim_->Vcd().UserIds(TenantOrgs().front()).front();
  management::SyncObjectsResponse answer;
  answer.not_synced_ids = {refused};
  sim_->Management().SetPushAnswer(answer);
  Deploy();
  StartAgent();
  Ids want = Inventory();
  want[ObjectType::kUser].erase(refused);
  std::string text;
  const bool held = fakes::WaitUntil(
      [&] {
        Ids intake = Intake();
        intake.erase(ObjectType::kVcd);
        intake.erase(ObjectType::kVCenter);
        auto body = agent_->HealthBody("/api/quillmark/v1/metrics");
        if (!body) return false;
        text = *body;
        // A role's save marks its organisation's users again: wait until the pushes settle.
        return intake == want && Sample(text, "quillmark_objects_held_back") == 1 &&
               Sample(text, "quillmark_objects{state=\"pending\",type=\"user\"}") == 1;
      },
      60s);
  EXPECT_TRUE(held) << text << "\n" << sim_->Summary() << "\n" << Log();
  EXPECT_GT(Sample(text, "quillmark_push_objects_total{outcome=\"refused\"}"), 0) << text;
  agent_->Agent().Kill();
}

// SIGTERM ends the run in order within the stop bound (10 s by default): in the
// middle of a walk, then in the middle of the pushes; the database stays sound and
// the next run delivers everything.
TEST_F(AgentE2ETest, SigtermDuringAWalkAndDuringThePushesStopsInOrderAndTheNextRunDeliversEverything) {
  fakes::VcdDescription inventory;
  inventory.orgs = 3;
  inventory.vapps_per_vdc = 2;
  inventory.vms_per_vapp = 3;
  StartSimulator(Simulator::Transport::kMqtt, inventory);
  Deploy(/*thread_count=*/1);
  auto count = [&](std::string_view part) {
    const std::string log = Log();
    std::size_t n = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  std::size_t stops = 0;
  auto stop_and_check = [&](const char* when) {
    ++stops;
    const auto asked = std::chrono::steady_clock::now();
    agent_->Agent().Signal(SIGTERM);
    ASSERT_TRUE(fakes::WaitUntil([&] { return !agent_->Agent().Running(); }, 15s)) << when << "\n" << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 11s) << when;
    EXPECT_EQ(agent_->Agent().ExitStatus(), 0) << when << "\n" << Log();
    EXPECT_EQ(count(R"("msg":"service stops","bound":"10s","signal":"SIGTERM")"), stops) << when << "\n" << Log();
    EXPECT_EQ(count(R"("msg":"service stopped")"), stops) << when;
    EXPECT_FALSE(Has(Log(), "runtime failure")) << when;
    EXPECT_EQ(IntegrityCheck(), "ok") << when;
  };

  sim_->Vcd().SetLatency(50ms);
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return StoredObjects() >= 10; }, 60s)) << Log();
  // The process keeps no core and its files are its owner's alone.
  EXPECT_TRUE(Has(core::ReadFile("/proc/" + std::to_string(agent_->Agent().Pid()) + "/limits").value_or(""),
                  "Max core file size        0                    0"));
  stop_and_check("during the walk");
  ASSERT_NE(DiscoveryState(), 2) << "the walk ended before the stop";
  for (const char* file : {"agent.db", "agent.db-wal", "agent.db-shm"}) {
    struct stat st {};
    if (::stat(agent_->Dir().File(file).c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
  }

  sim_->Vcd().SetLatency(0ms);
  sim_->Management().SetSyncConfig({std::chrono::nanoseconds(0), 8192, std::chrono::hours(1)});
  const std::size_t before = sim_->Batches();
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return sim_->Batches() >= before + 3; }, 60s)) << sim_->Summary() << "\n" << Log();
  stop_and_check("during the pushes");
  ASSERT_FALSE(sim_->WalkDelivered()) << "every object was pushed before the stop: " << sim_->Summary();

  sim_->Management().SetSyncConfig({std::chrono::nanoseconds(0), 4 * 1024 * 1024, std::chrono::hours(1)});
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return sim_->WalkDelivered(); }, 120s)) << sim_->Summary() << "\n" << Log();
  ExpectIntakeEqualsInventory();
}

// Small batches make the pushes outlast the walk; the kill lands between them,
// or inside one that the service has stored but the agent has not yet marked.
TEST_F(AgentE2ETest, PushesCutBySigkillAreCompletedByTheNextRun) {
  fakes::VcdDescription inventory;
  inventory.orgs = 3;
  inventory.vapps_per_vdc = 2;
  inventory.vms_per_vapp = 3;
  StartSimulator(Simulator::Transport::kMqtt, inventory);
  sim_->Management().SetSyncConfig({std::chrono::nanoseconds(0), 8192, std::chrono::hours(1)});
  Deploy();
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return sim_->Batches() >= 3; }, 60s)) << sim_->Summary() << "\n" << Log();
  agent_->Agent().Kill();
  ASSERT_FALSE(sim_->WalkDelivered()) << "every object was pushed before the kill: " << sim_->Summary();

  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return sim_->WalkDelivered(); }, 120s)) << sim_->Summary() << "\n" << Log();
  ExpectIntakeEqualsInventory();
  // Every push acknowledged is marked, so nothing waits in the store any more.
  EXPECT_TRUE(fakes::WaitUntil(
      [&] {
        return QueryDatabase("SELECT count(*) FROM objects LEFT JOIN sync_states ON object_id = id "
                             "WHERE synced_at IS NULL OR synced_at != sync_states.updated_at") == 0;
      },
      30s));
}

// The changes a cut walk stored wait in the database for the next run, which sees
// them as unchanged and must still push them; what vanished is tombstoned only by
// a walk that completes.
TEST_F(AgentE2ETest, ChangesStoredByACutWalkArePushedByTheNextRun) {
  StartSimulator(Simulator::Transport::kMqtt, fakes::VcdDescription{});
  Deploy(/*thread_count=*/1);
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil([&] { return sim_->WalkDelivered(); }, 60s)) << sim_->Summary() << "\n" << Log();
  agent_->Agent().Kill();

  fakes::FakeVcd& vcd = sim_->Vcd();
  const std::string vdc = vcd.VdcIds(TenantOrgs().front()).front();
  const std::string vapp = vcd.VAppIds(vdc).front();
  const auto vms = vcd.VmIds(vapp);
  ASSERT_GE(vms.size(), 2u);
  ASSERT_TRUE(vcd.ChangeVm(vms[0], {.name = "renamed-vm", .cpus = 8, .memory_mb = 16384}));
  ASSERT_TRUE(vcd.DeleteVm(vms[1]));
  auto added = vcd.AddVm(vapp, {.name = "added-vm"});
  ASSERT_TRUE(added) << added.error().Text();

  // The second run stores the changed vApp (its VMs in order, the new one last) and
  // is killed before its walk ends, so before it pushes anything.
  vcd.SetLatency(50ms);
  const std::size_t pushes = sim_->Batches();
  StartAgent();
  ASSERT_TRUE(fakes::WaitUntil(
      [&] { return QueryDatabase("SELECT count(*) FROM objects WHERE id = ?", {*added}) == 1; }, 60s))
      << Log();
  agent_->Agent().Kill();
  auto walks_finished = [&] {
    const std::string log = Log();
    std::size_t n = 0;
    for (auto at = log.find("\"msg\":\"discovering finished\""); at != std::string::npos;
         at = log.find("\"msg\":\"discovering finished\"", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_EQ(walks_finished(), 1u) << "the second walk ended before the kill";
  EXPECT_EQ(sim_->Batches(), pushes);

  vcd.SetLatency(0ms);
  StartAgent();
  // The latest version of every object the management service holds.
  auto latest = [&] {
    std::map<std::string, object::Object> out;
    for (auto& o : sim_->Management().ReceivedObjects()) out[o.Id] = std::move(o);
    return out;
  };
  ASSERT_TRUE(fakes::WaitUntil([&] {
    const auto now = latest();
    const auto gone = now.find(vms[1]);
    return now.contains(*added) && gone != now.end() && gone->second.DeletedAt.has_value();
  }, 60s)) << sim_->Summary() << "\n" << Log();
  const auto now = latest();
  const object::Object& renamed = now.at(vms[0]);
  EXPECT_TRUE(Has(renamed.Data + renamed.RawData.value_or(""), "renamed-vm")) << renamed.Data;
  EXPECT_FALSE(now.at(vms[0]).DeletedAt.has_value());
  EXPECT_FALSE(now.at(*added).DeletedAt.has_value());
  std::size_t tombstones = 0;
  for (const auto& [id, o] : now) tombstones += o.DeletedAt.has_value() ? 1 : 0;
  EXPECT_EQ(tombstones, 1u) << sim_->Summary();
  EXPECT_TRUE(agent_->Agent().Running()) << Log();
}

}  // namespace
}  // namespace quillmark::startup
