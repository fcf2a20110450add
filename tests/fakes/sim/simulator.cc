#include "fakes/sim/simulator.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/base64.h"
#include "core/uuid.h"
#include "fakes/brokers/amqp_requester.h"
#include "fakes/brokers/mosquitto_broker.h"
#include "fakes/brokers/mqtt_requester.h"
#include "fakes/brokers/rabbitmq_broker.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/vesper/fake_vesper.h"
#include "http/client.h"

namespace quillmark::fakes {

namespace {

using nlohmann::json;
using object::ObjectType;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kAnswerBound{15};

// Cloud Director's own account on the broker, for the requests it forwards.
const std::string kBrokerUser = "vcd";

// Single quotes keep a value literal in a shell assignment.
std::string ShellQuoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

core::Status WriteFile(const std::string& path, const std::string& content, std::filesystem::perms mode) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return core::Fail("cannot write " + tmp);
    std::filesystem::permissions(tmp, mode);
    out << content;
    if (!out.flush()) return core::Fail("cannot write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return core::Fail("cannot write " + path + ": " + ec.message());
  return core::Ok();
}

const char* TypeName(ObjectType type) {
  switch (type) {
    case ObjectType::kOrg: return "org";
    case ObjectType::kUser: return "user";
    case ObjectType::kVdc: return "vdc";
    case ObjectType::kVApp: return "vapp";
    case ObjectType::kVm: return "vm";
    case ObjectType::kVcd: return "vcd";
    case ObjectType::kVCenter: return "vcenter";
    case ObjectType::kRole: return "role";
  }
  return "?";
}

// The agent-core service hands every other call to the management service, as the
// real one forwards it to the cloud.
FakeVesper::Handler ForwardTo(std::string address) {
  auto client = http::NewClient(http::Config{}, "quillmark-sim/1", core::SystemClock());
  return [address = std::move(address), client](const FakeVesper::Request& in) -> FakeVesper::Response {
    http::Request out;
    out.method = in.method;
    out.url = address + in.target;
    for (const auto& [name, value] : in.headers) {
      if (http::Header::NameEquals(name, "Authorization") || http::Header::NameEquals(name, "Host") ||
          http::Header::NameEquals(name, "Content-Length")) {
        continue;
      }
      out.header.Add(name, value);
    }
    out.body = in.body;
    auto res = client->Do(std::move(out));
    if (!res) return {502, {{"Content-Type", "text/plain"}}, "management service unreachable"};
    FakeVesper::Response answer{res->status_code, {}, std::move(res->body)};
    for (const char* name : {"Content-Type", "Retry-After"}) {
      if (auto value = res->header.Get(name); !value.empty()) answer.headers.emplace_back(name, value);
    }
    return answer;
  };
}

}  // namespace

struct Simulator::State {
  Options options;
  std::string broker_password;
  std::unique_ptr<MosquittoBroker> mosquitto;
  std::unique_ptr<RabbitMqBroker> rabbitmq;
  std::unique_ptr<FakeManagementService> management;
  std::unique_ptr<FakeVesper> vesper;
  std::unique_ptr<FakeVcd> vcd;
  // Objects of the inventory the agent walks (organisations with the plug-in), per type.
  std::map<ObjectType, std::size_t> expected;
  std::string sso_org;
  std::string sso_user;
  int requests_sent = 0;
  bool broker_frozen = false;
  std::vector<std::string> sign_on_secrets;

  int AmqpPort() const { return rabbitmq ? rabbitmq->AmqpPort() : options.amqp_port; }
  std::string AmqpUser() const { return rabbitmq ? rabbitmq->User() : options.amqp_user; }
  std::string AmqpPassword() const { return rabbitmq ? rabbitmq->Password() : options.amqp_password; }

  void CountInventory() {
    std::size_t tenants = 0;
    const int published = options.inventory.published_orgs;
    expected[ObjectType::kVcd] = 1;
    expected[ObjectType::kVCenter] = vcd->VimServerIds().size();
    for (const auto& org : vcd->OrgIds()) {
      const bool system = vcd->OrgName(org) == "System";
      const bool walked = system ? options.inventory.publish_to_system
                                 : (published < 0 || static_cast<int>(tenants++) < published);
      if (!walked) continue;
      ++expected[ObjectType::kOrg];
      const auto users = vcd->UserIds(org);
      expected[ObjectType::kUser] += users.size();
      expected[ObjectType::kRole] += vcd->RoleIds(org).size();
      if (sso_user.empty() && !system && !users.empty()) {
        sso_org = org;
        sso_user = users.front();
      }
      for (const auto& vdc : vcd->VdcIds(org)) {
        ++expected[ObjectType::kVdc];
        for (const auto& vapp : vcd->VAppIds(vdc)) {
          ++expected[ObjectType::kVApp];
          expected[ObjectType::kVm] += vcd->VmIds(vapp).size();
        }
      }
    }
  }

  std::size_t Pending(const ManagementSummary& got) const {
    std::size_t pending = 0;
    for (const auto& [type, want] : expected) {
      const auto it = got.distinct_by_type.find(type);
      const std::size_t have = it == got.distinct_by_type.end() ? 0 : it->second;
      if (have < want) pending += want - have;
    }
    return pending;
  }

  core::Status ToBroker(void (MosquittoBroker::*on_mosquitto)(), void (RabbitMqBroker::*on_rabbitmq)()) {
    if (mosquitto) {
      (mosquitto.get()->*on_mosquitto)();
    } else if (rabbitmq) {
      (rabbitmq.get()->*on_rabbitmq)();
    } else {
      return core::Fail("the broker was not started by the simulator");
    }
    return core::Ok();
  }

  std::string RequestPath() const { return "/api/" + options.brand + "/sso"; }

  // Headers of an answer: an object of texts.
  static std::map<std::string, std::string> Headers(const json& object) {
    std::map<std::string, std::string> out;
    if (!object.is_object()) return out;
    for (const auto& [name, value] : object.items()) out[name] = value.is_string() ? value.get<std::string>() : value.dump();
    return out;
  }

  core::Result<SignOnAnswer> Answered(SignOnAnswer answer, const json& response) {
    answer.status = response.value("statusCode", 0);
    answer.headers = Headers(response.value("headers", json::object()));
    auto body = core::Base64Decode(response.value("body", ""));
    if (!body) return core::Fail(answer.route + ": answer body is not Base64");
    answer.body = std::move(*body);
    const json doc = json::parse(answer.body, nullptr, false);
    if (doc.is_object() && doc.contains("sso_link") && doc["sso_link"].is_string()) {
      sign_on_secrets.push_back(doc["sso_link"].get<std::string>());
    }
    return answer;
  }

  core::Result<SignOnAnswer> AskOverMqtt(const std::string& id, const std::string& user, const std::string& org,
                                         const std::string& query, std::chrono::milliseconds bound) {
    const auto extensions = vcd->CloudExtensions();
    if (extensions.empty()) return core::Fail("the agent has not registered its extension yet");
    const auto& ext = extensions.back();
    const std::string topic = fmt::format("topic/extension/{}/{}/{}", ext.vendor, ext.name, ext.version);
    auto requester = MqttRequester::Connect(mosquitto->PlainPort(), kBrokerUser, broker_password,
                                            fmt::format("quillmark-sim-{}-{}", ::getpid(), id), topic + "/vcd");
    if (!requester) return std::unexpected(requester.error());
    const std::string envelope = MqttRequester::RequestEnvelope(id, user, org, RequestPath(), query);
    if (auto st = (*requester)->Publish(topic + "/ext", envelope); !st) return std::unexpected(st.error());
    SignOnAnswer answer;
    answer.route = fmt::format("request {} published to {}/ext, answer on {}/vcd", id, topic, topic);
    for (;;) {
      auto reply = (*requester)->Receive(bound);
      if (!reply) return core::Fail(answer.route + ": no answer in time");
      const json doc = json::parse(reply->payload, nullptr, false);
      if (doc.is_discarded() || doc["headers"].value("requestId", "") != id) continue;
      return Answered(std::move(answer), doc["httpResponse"]);
    }
  }

  core::Result<SignOnAnswer> AskOverAmqp(const std::string& id, const std::string& user, const std::string& org,
                                         const std::string& query, std::chrono::milliseconds bound) {
    const auto services = vcd->ExtensionServices();
    if (services.empty()) return core::Fail("the agent has not registered its extension yet");
    const auto& svc = services.back();
    auto requester = AmqpRequester::Connect(AmqpPort(), AmqpUser(), AmqpPassword());
    if (!requester) return std::unexpected(requester.error());
    // Cloud Director forwards the caller's headers, its session token among them.
    auto token = core::Uuid::Random();
    if (!token) return core::Wrapf("caller token", token.error());
    const std::string caller_token = "caller-" + token->String();
    sign_on_secrets.push_back(caller_token);
    const json headers = {{"Accept", "application/*+json;version=39.0"},
                          {"x-vcloud-authorization", caller_token},
                          {"Authorization", "Bearer " + caller_token}};
    const json body = json::array(
        {json{{"id", id}, {"requestUri", RequestPath()}, {"queryString", query}, {"headers", headers}},
         json{{"user", user}, {"org", org}}, json::object()});
    if (auto st = (*requester)->Send(svc.exchange, svc.routing_key, body.dump(), id, "replyExchange"); !st) {
      return std::unexpected(st.error());
    }
    SignOnAnswer answer;
    answer.route = fmt::format("request {} published to exchange {} with key {}", id, svc.exchange, svc.routing_key);
    for (;;) {
      auto reply = (*requester)->Receive(bound);
      if (!reply) return core::Fail(answer.route + ": no answer on the reply queue in time");
      const json doc = json::parse(reply->body, nullptr, false);
      if (doc.is_discarded()) return core::Fail(answer.route + ": answer is not JSON: " + reply->body);
      if (doc.value("id", "") != id) continue;
      answer.route += ", answer through " + reply->exchange;
      return Answered(std::move(answer), doc);
    }
  }

  core::Result<SignOnAnswer> Ask(const std::string& user, const std::string& org, const std::string& query,
                                 std::chrono::milliseconds bound) {
    const std::string id = fmt::format("sim-sso-{}", ++requests_sent);
    return options.transport == Transport::kMqtt ? AskOverMqtt(id, user, org, query, bound)
                                                 : AskOverAmqp(id, user, org, query, bound);
  }
};

Simulator::Simulator(std::unique_ptr<State> state) : state_(std::move(state)) {}

Simulator::~Simulator() {
  // A stopped process would sit out the whole grace of SIGTERM.
  if (state_->broker_frozen) (void)ThawBroker();
  // The peers go before the brokers they point at.
  state_->vcd.reset();
  state_->vesper.reset();
  state_->management.reset();
  state_->mosquitto.reset();
  state_->rabbitmq.reset();
}

core::Result<std::unique_ptr<Simulator>> Simulator::Start(Options options) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  auto secret = core::Uuid::Random();
  if (!secret) return core::Wrapf("broker password", secret.error());
  s->broker_password = secret->String();
  FakeVcd::Options vcd;
  vcd.inventory = s->options.inventory;
  vcd.record_requests = s->options.record_vcd_requests;
  if (s->options.transport == Transport::kMqtt) {
    auto broker = MosquittoBroker::Start({{kBrokerUser, s->broker_password}});
    if (!broker) return core::Wrapf("start Mosquitto", broker.error());
    s->mosquitto = std::move(*broker);
    vcd.mqtt_broker = {"127.0.0.1", s->mosquitto->WssPort(), true, s->mosquitto->CaFile()};
    MosquittoBroker* mosquitto = s->mosquitto.get();
    vcd.on_extension_token = [mosquitto](const VcdCloudExtension& ext, const VcdExtensionToken& token) {
      (void)mosquitto->AddAccount({fmt::format("{}/{}/{}", ext.vendor, ext.name, ext.version), token.token});
    };
  } else {
    // Without 39.0 the agent takes the legacy extension service and AMQP.
    vcd.versions.offer_39_0 = false;
    if (s->options.amqp_port == 0) {
      auto broker = RabbitMqBroker::Start({});
      if (!broker) return core::Wrapf("start RabbitMQ", broker.error());
      s->rabbitmq = std::move(*broker);
    }
    vcd.amqp_host = "127.0.0.1";
    vcd.amqp_port = s->AmqpPort();
  }
  FakeManagementService::Options management;
  management.keep_objects = s->options.keep_objects;
  auto mgmt = FakeManagementService::Start(management);
  if (!mgmt) return core::Wrapf("start the management service", mgmt.error());
  s->management = std::move(*mgmt);
  s->vesper = std::make_unique<FakeVesper>();
  s->vesper->SetForwardHandler(ForwardTo(s->management->Address()));
  s->vesper->WriteInfoFile();
  auto started = FakeVcd::Start(std::move(vcd));
  if (!started) return core::Wrapf("start Cloud Director", started.error());
  s->vcd = std::move(*started);
  s->CountInventory();
  return std::unique_ptr<Simulator>(new Simulator(std::move(s)));
}

core::Status Simulator::WriteAgentFiles() const {
  const State& s = *state_;
  const std::string& dir = s.options.out_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::Fail("cannot create " + dir + ": " + ec.message());
  const auto secret = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  const auto open = secret | std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  std::filesystem::copy_file(s.vcd->CaFile(), dir + "/vcd-ca.crt", std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return core::Fail("cannot copy the Cloud Director authority: " + ec.message());
  if (auto st = WriteFile(dir + "/vcd.password", s.vcd->Password(), secret); !st) return st;
  const bool amqp = s.options.transport == Transport::kAmqp;
  if (amqp) {
    if (auto st = WriteFile(dir + "/amqp.password", s.AmqpPassword(), secret); !st) return st;
  }
  std::map<std::string, std::string> env = {
      {"SIM_PID", std::to_string(::getpid())},
      {"SIM_TRANSPORT", amqp ? "amqp" : "mqtt"},
      {"SIM_VCD_ADDRESS", s.vcd->BaseUrl()},
      {"SIM_VCD_LOGIN", s.vcd->Login()},
      {"SIM_VCD_CA_FILE", dir + "/vcd-ca.crt"},
      {"SIM_MANAGEMENT_ADDRESS", s.management->Address()},
      {"QUILLMARK_VESPER_SOCKET", s.vesper->SocketPath()},
      {"QUILLMARK_VESPER_INFO_FILE", s.vesper->DataHome() + "/var/run/vesper/vesper.info"},
  };
  if (amqp) {
    env["SIM_AMQP_PORT"] = std::to_string(s.AmqpPort());
    env["SIM_AMQP_USER"] = s.AmqpUser();
  } else {
    env["SIM_MQTT_BROKER_PORT"] = std::to_string(s.mosquitto->WssPort());
    // For mosquitto_sub and mosquitto_pub, which speak no WebSocket.
    env["SIM_MQTT_PLAIN_PORT"] = std::to_string(s.mosquitto->PlainPort());
  }
  std::string text = "# Written by quillmark-sim: where the agent finds its peers.\n";
  for (const auto& [k, v] : env) text += k + "=" + ShellQuoted(v) + "\n";
  return WriteFile(dir + "/sim.env", text, open);
}

std::string Simulator::Summary() const {
  const ManagementSummary got = state_->management->Summary();
  std::string types;
  std::size_t expected = 0;
  for (const auto& [type, want] : state_->expected) {
    const auto it = got.distinct_by_type.find(type);
    if (!types.empty()) types += " ";
    types += fmt::format("{} {}/{}", TypeName(type), it == got.distinct_by_type.end() ? 0 : it->second, want);
    expected += want;
  }
  return fmt::format("management service: {} batches, {} objects ({} tombstones) | {} | pending {} of {} | SSO links {}",
                     got.batches, got.objects, got.tombstones, types, state_->Pending(got), expected, got.sso_links);
}

bool Simulator::ExtensionRegistered() const {
  return state_->options.transport == Transport::kMqtt ? !state_->vcd->ExtensionTokens().empty()
                                                       : !state_->vcd->ExtensionServices().empty();
}

bool Simulator::WalkDelivered() const { return state_->Pending(state_->management->Summary()) == 0; }

std::size_t Simulator::Batches() const { return state_->management->Summary().batches; }

Simulator::BrokerAccount Simulator::Broker() const {
  const State& s = *state_;
  if (s.mosquitto) return {s.mosquitto->PlainPort(), kBrokerUser, s.broker_password};
  return {s.AmqpPort(), s.AmqpUser(), s.AmqpPassword()};
}

core::Result<std::string> Simulator::SendSignOnRequest() {
  State& s = *state_;
  if (s.sso_user.empty()) return core::Fail("no organisation with the plug-in has a user");
  const std::string who = fmt::format("    user {} of {}\n", s.sso_user, s.vcd->OrgName(s.sso_org));
  auto answer = s.Ask(s.sso_user, s.sso_org, "lang=en&embedded=true", kAnswerBound);
  if (!answer) return core::Fail("  " + answer.error().Text() + "\n" + who);
  return fmt::format("  {}\n{}  status {}\n    {}", answer->route, who, answer->status, answer->body);
}

core::Result<Simulator::SignOnAnswer> Simulator::SignOn(const std::string& user, const std::string& org,
                                                        const std::string& query, std::chrono::milliseconds bound) {
  return state_->Ask(user, org, query, bound);
}

std::vector<std::string> Simulator::SignOnSecrets() const { return state_->sign_on_secrets; }

core::Status Simulator::RestartBroker() {
  if (auto st = KillBroker(); !st) return st;
  return StartBroker();
}

core::Status Simulator::KillBroker() {
  state_->broker_frozen = false;
  return state_->ToBroker(&MosquittoBroker::Kill, &RabbitMqBroker::Kill);
}

core::Status Simulator::StartBroker() {
  State& s = *state_;
  if (s.mosquitto) return s.mosquitto->Restart();
  if (s.rabbitmq) return s.rabbitmq->Restart();
  return core::Fail("the broker was not started by the simulator");
}

core::Status Simulator::FreezeBroker() {
  state_->broker_frozen = true;
  return state_->ToBroker(&MosquittoBroker::Freeze, &RabbitMqBroker::Freeze);
}

core::Status Simulator::ThawBroker() {
  state_->broker_frozen = false;
  return state_->ToBroker(&MosquittoBroker::Thaw, &RabbitMqBroker::Thaw);
}

void Simulator::VcdBurst(VcdBurstKind kind, int requests, std::chrono::seconds retry_after) {
  FakeVcd& vcd = *state_->vcd;
  if (kind == VcdBurstKind::kExpiredSession) return vcd.ExpireTokens();
  if (requests <= 0) return;
  VcdFault fault;
  fault.path = "/*";
  fault.times = requests;
  switch (kind) {
    case VcdBurstKind::kTooManyRequests:
    case VcdBurstKind::kUnavailable:
      fault.kind = VcdFault::Kind::kStatus;
      fault.status = kind == VcdBurstKind::kTooManyRequests ? 429 : 503;
      fault.body = FakeVcd::ErrorDocument(fault.status, "the server is busy");
      fault.headers = {{"Retry-After", std::to_string(retry_after.count())}};
      break;
    case VcdBurstKind::kSlow:
      fault.kind = VcdFault::Kind::kSlow;
      fault.delay = retry_after;
      break;
    case VcdBurstKind::kReset:
    case VcdBurstKind::kExpiredSession:
      fault.kind = VcdFault::Kind::kDrop;
      break;
  }
  vcd.AddFault(std::move(fault));
}

std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> Simulator::Tombstones() const {
  return state_->management->Tombstones();
}

const std::map<ObjectType, std::size_t>& Simulator::Expected() const { return state_->expected; }

FakeVcd& Simulator::Vcd() { return *state_->vcd; }
FakeManagementService& Simulator::Management() { return *state_->management; }
FakeVesper& Simulator::Vesper() { return *state_->vesper; }

}  // namespace quillmark::fakes
