/*
 * Runs a message broker, a management service, a Vesper endpoint and a Cloud Director, all fakes
 * or local servers, as the surroundings of an agent under test. Start brings them up in dependency
 * order and records the inventory as a baseline in State, which the later calls share. Churn then
 * alters the inventory and updates that record, while other calls send sign-on requests, stop the
 * broker or inject API errors. What the management service received is judged against the
 * inventory, by counts in WalkDelivered and by content in IntakeMismatches.
 */
#include "fakes/sim/simulator.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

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
#include "fakes/vcd/broker_relay.h"
#include "fakes/vesper/fake_vesper.h"

namespace quillmark::fakes {

namespace {

using nlohmann::json;
using object::ObjectType;
using namespace std::chrono_literals;

// Bounds a single wait for a reply in SendSignOnRequest, not the whole exchange: passing over a
// reply to another request starts a new wait. Callers of SignOn bring their own bound.
constexpr std::chrono::seconds kAnswerBound{15};

using TimePoint = std::chrono::system_clock::time_point;

// The cloud itself is one object of the walk, under a fixed identifier.
const std::string kCloudObjectId = "urn:vcloud:vcloud:00000000-0000-0000-0000-000000000000";

// No default case, so a compiler that checks enum switches can point out a kind added later. The
// final return only serves values outside the enumerators.
ObjectType TypeOf(VcdEntity::Kind kind) {
  switch (kind) {
    case VcdEntity::Kind::kVimServer: return ObjectType::kVCenter;
    case VcdEntity::Kind::kOrg: return ObjectType::kOrg;
    case VcdEntity::Kind::kUser: return ObjectType::kUser;
    case VcdEntity::Kind::kRole: return ObjectType::kRole;
    case VcdEntity::Kind::kVdc: return ObjectType::kVdc;
    case VcdEntity::Kind::kVApp: return ObjectType::kVApp;
    case VcdEntity::Kind::kVm: return ObjectType::kVm;
  }
  return ObjectType::kOrg;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 may have.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Fragments the stored record of `e` shows, lower-cased: keys keep the entity
// record's names, whose first letter differs between forms. The JSON form's
// records (version 1) carry little beyond the name, of vCenter servers not even
// that; VDCs are pushed in one form of their own.
std::vector<std::string> Needles(const VcdEntity& e, object::Version version) {
  std::vector<std::string> out;
  // The quotes make the needle a complete JSON string, so "vm-1" is not found inside "vm-10".
  if (version == object::kVersionData || e.kind != VcdEntity::Kind::kVimServer) out.push_back(Lower("\"" + e.name + "\""));
  for (const auto& vapp : e.vapp_ids) out.push_back(Lower("\"" + vapp + "\""));
  if (version != object::kVersionData) return out;
  if (!e.role.empty()) out.push_back(Lower("\"" + e.role + "\""));
  if (e.kind == VcdEntity::Kind::kVm) {
    // These keys are spelled in lower case because IntakeMismatches lowers the whole record before
    // it searches; a capital here would never match.
    out.push_back(fmt::format("\"numcpus\":{}", e.cpus));
    out.push_back(fmt::format("\"configured\":{}", e.memory_mb));
  }
  return out;
}

// Cloud Director's own account on the broker, for the requests it forwards.
const std::string kBrokerUser = "vcd";

// Single quotes keep a value literal in a shell assignment.
std::string ShellQuoted(const std::string& value) {
  // Nothing can be escaped inside single quotes, so a quote in the value closes the string, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes to a sibling file and renames it over the target, so somebody reading `path` meets the
// old content or the complete new one, never half of it.
core::Status WriteFile(const std::string& path, const std::string& content, std::filesystem::perms mode) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return core::Fail("cannot write " + tmp);
    // The mode is set while the file is still empty, so a password is not exposed for a moment
    // under the default mode.
    std::filesystem::permissions(tmp, mode);
    out << content;
    // Written data may still sit in the stream's buffer; flushing here brings a full disk to light
    // before the old file is replaced.
    if (!out.flush()) return core::Fail("cannot write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return core::Fail("cannot write " + path + ": " + ec.message());
  return core::Ok();
}

// Labels for Summary and IntakeMismatches. Types there can come from received records, and a value
// without a case prints as "?".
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

}  // namespace

// Everything the simulator owns and remembers. At most one of the two brokers is set, and neither
// when the options name an AMQP port to use. If Start fails halfway, the parts already running are
// destroyed in reverse order of declaration, Cloud Director first and the brokers last, so keep
// the members in this order.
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
  // The first user listed in the first walked tenant that has one, set by CountInventory and empty
  // if there is none. ChurnRound neither renames nor deletes the first user of an organisation and
  // never withdraws the plug-in from `sso_org`, so default sign-on requests keep working.
  std::string sso_org;
  std::string sso_user;
  // Source of the request ids. It is raised before sending, so a failed request uses up its number
  // too.
  int requests_sent = 0;
  // Tells the destructor that the broker process must be thawed before it can be stopped.
  bool broker_frozen = false;
  // VM count at the start, towards which ChurnRound steers its deletions.
  std::size_t target_vms = 0;
  // Counts only rounds that reached the publication step, with that step switched on.
  std::uint64_t churn_rounds = 0;
  // The mirrored inventory now, and when each object was in it (an open interval
  // ends at TimePoint::max()).
  std::unordered_set<std::string> mirrored;
  // Intervals stand oldest first. An object that leaves and comes back gets a second one, and only
  // the last can be open.
  std::unordered_map<std::string, std::vector<std::pair<TimePoint, TimePoint>>> history;

  // Objects that left since the last update left at `left`, new ones came at `came`.
  // With `recount`, the summary's counts follow the inventory too.
  void UpdateMirror(TimePoint left, TimePoint came, bool recount) {
    // Compares the inventory as it stands with the set from the previous call. On the first call
    // that set is empty, so every object opens an interval at `came` and `left` goes unused.
    std::unordered_set<std::string> now;
    std::map<ObjectType, std::size_t> counts = {{ObjectType::kVcd, 1}};
    for (auto& e : vcd->Walked()) {
      ++counts[TypeOf(e.kind)];
      now.insert(std::move(e.id));
    }
    // Start passes false and keeps the counts CountInventory derived from the options; after a
    // round they are taken from the inventory itself.
    if (recount) expected = std::move(counts);
    now.insert(kCloudObjectId);
    for (const auto& id : mirrored) {
      // An id enters `mirrored` only together with a new interval, so history has an entry for it
      // and back() is the open one.
      if (!now.contains(id)) history[id].back().second = left;
    }
    for (const auto& id : now) {
      if (!mirrored.contains(id)) history[id].emplace_back(came, TimePoint::max());
    }
    // Replaced last, because both loops above compare against the previous set.
    mirrored = std::move(now);
  }

  core::Status ChurnRound(std::uint64_t seed);
  // Grows with each caller token made for an AMQP request and each sign-on link found in an
  // answer, so that a test can look for them where they must not appear.
  std::vector<std::string> sign_on_secrets;

  // A RabbitMQ started here takes precedence over the options, for the port as for the account
  // below. Read these only after Start has decided which of the two applies.
  int AmqpPort() const { return rabbitmq ? rabbitmq->AmqpPort() : options.amqp_port; }
  std::string AmqpUser() const { return rabbitmq ? rabbitmq->User() : options.amqp_user; }
  std::string AmqpPassword() const { return rabbitmq ? rabbitmq->Password() : options.amqp_password; }

  // Computes the counts from the options and the listings, without asking Walked(). It adds to
  // `expected`, so it must run once, on an empty map.
  void CountInventory() {
    std::size_t tenants = 0;
    const int published = options.inventory.published_orgs;
    expected[ObjectType::kVcd] = 1;
    expected[ObjectType::kVCenter] = vcd->VimServerIds().size();
    for (const auto& org : vcd->OrgIds()) {
      const bool system = vcd->OrgName(org) == "System";
      // A negative `published` takes in every tenant, otherwise the first so many in listing
      // order. With 2 and the organisations System, a, b, c the test reads 0 < 2, 1 < 2, 2 < 2, so
      // a and b are walked. System follows its own option and does not use up a place.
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

  // Adds up the shortfall type by type, so a surplus of one type cannot hide a lack of another: 7
  // of 10 VMs and 6 of 4 roles leave 3 pending.
  std::size_t Pending(const ManagementSummary& got) const {
    std::size_t pending = 0;
    for (const auto& [type, want] : expected) {
      const auto it = got.distinct_by_type.find(type);
      const std::size_t have = it == got.distinct_by_type.end() ? 0 : it->second;
      // The comparison also keeps the unsigned subtraction from wrapping round.
      if (have < want) pending += want - have;
    }
    return pending;
  }

  // Takes the matching member function of both broker classes and calls the one whose broker
  // exists. It fails for an AMQP broker given by port, whose process is not ours to signal.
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
    // Anything but an object gives an empty map, and a value that is not a string is kept as its
    // JSON text, so 5 becomes "5".
    std::map<std::string, std::string> out;
    if (!object.is_object()) return out;
    for (const auto& [name, value] : object.items()) out[name] = value.is_string() ? value.get<std::string>() : value.dump();
    return out;
  }

  // Common end of both transports: fills in status, headers and decoded body, with status 0 if the
  // response names none. The HTTP status is not judged here, so an error answer still comes back
  // as a value.
  core::Result<SignOnAnswer> Answered(SignOnAnswer answer, const json& response) {
    answer.status = response.value("statusCode", 0);
    answer.headers = Headers(response.value("headers", json::object()));
    auto body = core::Base64Decode(response.value("body", ""));
    if (!body) return core::Fail(answer.route + ": answer body is not Base64");
    answer.body = std::move(*body);
    // Parsing without exceptions yields a discarded value for a body that is not JSON. The test
    // below then fails quietly and the body is returned as it came.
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
    // With several extensions registered, the last one listed receives the request.
    const auto& ext = extensions.back();
    const std::string topic = fmt::format("topic/extension/{}/{}/{}", ext.vendor, ext.name, ext.version);
    // The requester gets the answer topic before the request is published, since MQTT hands an
    // ordinary message only to clients already subscribed. Process id and request id keep the
    // client id unique; a broker drops the older of two clients that share one.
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
      // Other requests may be answered on the same topic, so only the matching id ends the wait. A
      // payload that is not JSON is passed over as well, whereas the AMQP route reports it as a
      // failure.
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
    // Recorded before sending, so a request that is never answered still leaves its token in the
    // list.
    sign_on_secrets.push_back(caller_token);
    // The same token goes out bare and as a bearer value, so a search for the bare text finds
    // both.
    const json headers = {{"Accept", "application/*+json;version=39.0"},
                          {"x-vcloud-authorization", caller_token},
                          {"Authorization", "Bearer " + caller_token}};
    // The message is an array of three: the HTTP request, the caller's identity and an empty
    // object.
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
      // The text is included because a malformed answer cannot be matched to an id and would
      // otherwise be lost.
      if (doc.is_discarded()) return core::Fail(answer.route + ": answer is not JSON: " + reply->body);
      if (doc.value("id", "") != id) continue;
      answer.route += ", answer through " + reply->exchange;
      return Answered(std::move(answer), doc);
    }
  }

  // Single entrance for SendSignOnRequest and SignOn. The running number gives ids such as
  // sim-sso-1, by which the routes tell their own reply from others.
  core::Result<SignOnAnswer> Ask(const std::string& user, const std::string& org, const std::string& query,
                                 std::chrono::milliseconds bound) {
    const std::string id = fmt::format("sim-sso-{}", ++requests_sent);
    return options.transport == Transport::kMqtt ? AskOverMqtt(id, user, org, query, bound)
                                                 : AskOverAmqp(id, user, org, query, bound);
  }
};

// One round of random changes, in fixed order: VMs and vApps, then users, roles and now and then
// the plug-in's publication. The steps draw from lists taken at the beginning, so entities made in
// this round are not picked from them. The first failure ends the round and leaves the changes
// made so far in place. The same seed on the same inventory repeats the same draws.
core::Status Simulator::State::ChurnRound(std::uint64_t seed) {
  const ChurnOptions& o = options.churn;
  std::mt19937_64 rng(seed);
  // `n` must not be zero, so callers check for an empty list first. The generator's output is
  // fixed by the standard, unlike that of the library's distributions, so a seed draws alike on
  // every platform.
  auto draw = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int made = 0;
  // Seed and running number make names distinct within a round and between seeds: the third name
  // under seed 7, if for a VM, is vm-c7-3.
  auto name = [&](const char* kind) { return fmt::format("{}-c{}-{}", kind, seed, ++made); };

  // The tenant inventory as it stands, with the owners of each entity.
  struct Place {
    std::string id;
    // Index into both `orgs` and `org_vdcs`, which grow in step.
    std::size_t org;
  };
  std::vector<std::string> orgs;
  std::vector<Place> vdcs, vapps, vms, users, roles;
  std::map<std::string, std::string> vapp_vdc;
  std::vector<std::vector<std::string>> org_vdcs;
  for (const auto& org : vcd->OrgIds()) {
    // The system organisation is left out altogether, so its users, roles and VDCs never change
    // here.
    if (vcd->OrgName(org) == "System") continue;
    const std::size_t i = orgs.size();
    orgs.push_back(org);
    org_vdcs.push_back(vcd->VdcIds(org));
    const auto org_users = vcd->UserIds(org);
    // Starts at 1, so each organisation keeps its first user unchanged, the one sign-on relies on.
    // The roles below skip their first in the same way.
    for (std::size_t u = 1; u < org_users.size(); ++u) users.push_back({org_users[u], i});
    const auto org_roles = vcd->RoleIds(org);
    for (std::size_t r = 1; r < org_roles.size(); ++r) roles.push_back({org_roles[r], i});
    for (const auto& vdc : org_vdcs.back()) {
      vdcs.push_back({vdc, i});
      for (const auto& vapp : vcd->VAppIds(vdc)) {
        vapps.push_back({vapp, i});
        vapp_vdc[vapp] = vdc;
        for (const auto& vm : vcd->VmIds(vapp)) vms.push_back({vm, i});
      }
    }
  }
  if (orgs.empty()) return core::Ok();
  // Each entity is touched once at most, so no step meets one an earlier step removed.
  std::unordered_set<std::string> touched;
  auto take = [&](std::vector<Place>& from) -> const Place* {
    // Gives up after eight draws, so it may return null although untouched entries remain; steps
    // built on it can do fewer changes than asked. The pointer stays valid because the lists no
    // longer grow once they are filled.
    for (int attempt = 0; attempt < 8 && !from.empty(); ++attempt) {
      const Place& p = from[draw(from.size())];
      if (touched.insert(p.id).second) return &p;
    }
    return nullptr;
  };
  auto shape = [&](std::string vm_name) {
    // draw(8) gives 0 to 7, hence 1 to 8 here, and the next number runs from 1024 to 16384 in
    // steps of 1024. Braces evaluate from left to right, which keeps the two draws in a fixed
    // order for a given seed.
    return VcdVmShape{std::move(vm_name), 1 + static_cast<int>(draw(8)), 1024 * (1 + static_cast<int>(draw(16))), true};
  };

  // `act` on `times` entities drawn from `from`, each once at most.
  auto each = [&](long times, std::vector<Place>& from, auto&& act) -> core::Status {
    for (long i = 0; i < times; ++i) {
      const Place* p = take(from);
      if (p == nullptr) break;
      if (auto st = act(p->id); !st) return st;
    }
    return core::Ok();
  };
  // `times` new entities made by `add` in organisations drawn at random.
  auto add_to_orgs = [&](int times, const char* kind, auto&& add) -> core::Status {
    for (int i = 0; i < times; ++i) {
      if (auto added = add(orgs[draw(orgs.size())], name(kind)); !added) return core::Fail(added.error());
    }
    return core::Ok();
  };

  core::Status st = each(o.vms_changed, vms, [&](const std::string& vm) { return vcd->ChangeVm(vm, shape(name("vm"))); });
  // VMs and vApps are added before any vApp is deleted, so every parent drawn from the lists still
  // exists.
  for (int i = 0; st && i < o.vms_added && !vapps.empty(); ++i) {
    if (auto added = vcd->AddVm(vapps[draw(vapps.size())].id, shape(name("vm"))); !added) return core::Fail(added.error());
  }
  for (int i = 0; st && i < o.vapps_added && !vdcs.empty(); ++i) {
    auto vapp = vcd->AddVApp(vdcs[draw(vdcs.size())].id, name("vapp"));
    if (!vapp) return core::Fail(vapp.error());
    touched.insert(*vapp);
    for (int v = 0; v < o.vms_per_new_vapp; ++v) {
      if (auto added = vcd->AddVm(*vapp, shape(name("vm"))); !added) return core::Fail(added.error());
    }
  }
  // A picked vApp counts as touched and is not deleted later in the round. If its organisation has
  // no second VDC, the pick is spent without a move.
  for (int i = 0; st && i < o.vapps_moved; ++i) {
    const Place* vapp = take(vapps);
    if (vapp == nullptr) break;
    std::vector<std::string> others;
    for (const auto& vdc : org_vdcs[vapp->org]) {
      if (vdc != vapp_vdc[vapp->id]) others.push_back(vdc);
    }
    if (!others.empty()) st = vcd->MoveVApp(vapp->id, others[draw(others.size())]);
  }
  if (st) {
    st = each(o.vapps_deleted, vapps, [&](const std::string& vapp) {
      // Its VMs go with it: none of them may be picked below.
      for (const auto& vm : vcd->VmIds(vapp)) touched.insert(vm);
      return vcd->DeleteVApp(vapp);
    });
  }
  // VM deletions make up for what the round added beyond the starting size.
  const long excess = static_cast<long>(vcd->VmCount()) - static_cast<long>(target_vms);
  // With 5 deletions, 3 additions and a target of 100, the cap is 4 * 5 + 3 = 23. At 110 VMs the
  // sum is 5 + 10 = 15 deletions; at 140 it is 45, cut to 23; at 90 it is -5, raised to 0. The cap
  // spreads a large surplus over several rounds.
  const long vm_deletions = std::clamp<long>(o.vms_deleted + excess, 0, 4L * std::max(o.vms_deleted, 1) + o.vms_added);
  if (st) st = each(vm_deletions, vms, [&](const std::string& vm) { return vcd->DeleteVm(vm); });

  if (st) st = add_to_orgs(o.users_added, "user", [&](const std::string& org, const std::string& n) { return vcd->AddUser(org, n); });
  // Renamed users are marked as touched, so the deletion that follows picks others. Users added
  // just above are in neither draw.
  if (st) st = each(o.users_changed, users, [&](const std::string& user) { return vcd->RenameUser(user, name("user")); });
  if (st) st = each(o.users_deleted, users, [&](const std::string& user) { return vcd->DeleteUser(user); });
  if (st) st = add_to_orgs(o.roles_added, "role", [&](const std::string& org, const std::string& n) { return vcd->AddRole(org, n); });
  if (st) st = each(o.roles_changed, roles, [&](const std::string& role) { return vcd->RenameRole(role, name("role")); });
  if (st) {
    st = each(o.roles_deleted, roles, [&](const std::string& role) {
      // A role somebody holds stays; a later round may find it free.
      (void)vcd->DeleteRole(role);
      return core::Ok();
    });
  }
  if (!st) return st;

  // The counter moves only if the option is positive, which also keeps the modulo from dividing by
  // zero. With 3, rounds 3, 6 and 9 get here.
  if (o.publication_every > 0 && ++churn_rounds % static_cast<std::uint64_t>(o.publication_every) == 0) {
    std::size_t published = 0;
    for (const auto& org : orgs) published += vcd->PluginPublished(org) ? 1 : 0;
    const std::string& org = orgs[draw(orgs.size())];
    const bool on = vcd->PluginPublished(org);
    // Publishing is always allowed. Withdrawing needs another published tenant to remain and must
    // not hit the sign-on organisation; otherwise the round leaves publication as it is.
    if (!on || (published > 1 && org != sso_org)) {
      return vcd->SetPluginPublished(org, !on);
    }
  }
  return core::Ok();
}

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

// The order follows who needs whose address: the broker's goes into Cloud Director's options and
// the management service's into Vesper's forwarding. Cloud Director starts last, and only then can
// the inventory be counted.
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
    // Works on the options, so it must run before they are moved into FakeVcd::Start.
    ServeBrokerOf(vcd, *s->mosquitto);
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
  s->target_vms = s->vcd->VmCount();
  const auto now = std::chrono::system_clock::now();
  // Opens the first interval of each object at this moment; MirroredThroughout is false for any
  // span that begins earlier.
  s->UpdateMirror(now, now, false);
  return std::unique_ptr<Simulator>(new Simulator(std::move(s)));
}

// Prepares a directory from which an agent can be configured. sim.env comes last, after the
// certificate and password files, and a failure on the way leaves the earlier files behind.
core::Status Simulator::WriteAgentFiles() const {
  const State& s = *state_;
  const std::string& dir = s.options.out_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::Fail("cannot create " + dir + ": " + ec.message());
  const auto secret = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Passwords get mode 0600 in files of their own, while sim.env is readable by everyone. Keep
  // passwords out of `env` for that reason.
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
  // The map is ordered by key, so the file lists its variables alphabetically. Quoting lets a
  // shell source it whatever the values contain.
  for (const auto& [k, v] : env) text += k + "=" + ShellQuoted(v) + "\n";
  return WriteFile(dir + "/sim.env", text, open);
}

std::string Simulator::Summary() const {
  // Taken once, so that the counts per type and the pending total describe the same moment.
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

// Under MQTT this looks for a token, not for the extension entry that AskOverMqtt needs.
bool Simulator::ExtensionRegistered() const {
  return state_->options.transport == Transport::kMqtt ? !state_->vcd->ExtensionTokens().empty()
                                                       : !state_->vcd->ExtensionServices().empty();
}

// Compares numbers only and ignores surplus objects; whether the right objects arrived with the
// right content is for IntakeMismatches to say.
bool Simulator::WalkDelivered() const { return state_->Pending(state_->management->Summary()) == 0; }

std::size_t Simulator::Batches() const { return state_->management->Summary().batches; }

Simulator::BrokerAccount Simulator::Broker() const {
  const State& s = *state_;
  if (s.mosquitto) return {s.mosquitto->PlainPort(), kBrokerUser, s.broker_password};
  return {s.AmqpPort(), s.AmqpUser(), s.AmqpPassword()};
}

// Returns text for a person to read. Any answer counts as success, even one with an error status,
// which is merely printed; failure means that no usable answer came.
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

// For a broker not started here this already fails at the kill, and nothing is restarted.
core::Status Simulator::RestartBroker() {
  if (auto st = KillBroker(); !st) return st;
  return StartBroker();
}

core::Status Simulator::KillBroker() {
  // A killed process is no longer suspended, so the destructor has nothing to thaw.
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
  // Set before the attempt, so that even a freeze that went wrong is followed by a thaw in the
  // destructor, where the result is ignored.
  state_->broker_frozen = true;
  return state_->ToBroker(&MosquittoBroker::Freeze, &RabbitMqBroker::Freeze);
}

core::Status Simulator::ThawBroker() {
  state_->broker_frozen = false;
  return state_->ToBroker(&MosquittoBroker::Thaw, &RabbitMqBroker::Thaw);
}

core::Status Simulator::Churn(std::uint64_t seed) {
  State& s = *state_;
  // Leaving is dated at the start of the round and coming at its end, so that
  // "mirrored throughout" never claims more than was true.
  const auto started = std::chrono::system_clock::now();
  auto st = s.ChurnRound(seed);
  // Runs even if the round failed, since the steps before the failure have already changed the
  // inventory.
  s.UpdateMirror(started, std::chrono::system_clock::now(), true);
  return st;
}

bool Simulator::MirroredThroughout(const std::string& id, std::chrono::system_clock::time_point from,
                                   std::chrono::system_clock::time_point to) const {
  const auto it = state_->history.find(id);
  if (it == state_->history.end()) return false;
  // One interval must cover the whole span, both ends included. With presence from 10 to 20 and
  // again from 30 on, the span 12 to 18 passes, while 15 to 35 fails for the gap in between.
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const auto& interval) { return interval.first <= from && to <= interval.second; });
}

// Checks both ways: each walked entity must be live in the intake with its type, organisation and
// content, and each live object there must belong to the inventory or to an organisation the
// plug-in left. An empty list means no difference. The sources are read one after another, so a
// delivery still under way can show up as a mismatch.
std::vector<std::string> Simulator::IntakeMismatches() const {
  State& s = *state_;
  const auto walked = s.vcd->Walked();
  const auto intake = s.management->Intake();
  const auto disabled = s.management->LastDisabled();
  // An organisation the plug-in left keeps its objects in the intake once the
  // agent disabled it there, after it left (when it left through Churn).
  auto left_and_disabled = [&](const std::string& org) {
    const auto at = disabled.find(org);
    if (at == disabled.end()) return false;
    const auto seen = s.history.find(org);
    if (seen == s.history.end()) return true;
    const TimePoint left = seen->second.back().second;
    // A disable counts only if it came no earlier than the departure: left at 100, one at 110
    // counts and one at 90 belongs to an earlier spell. An interval still open means the departure
    // did not go through Churn, so there is no time to compare.
    return left == TimePoint::max() || left <= at->second;
  };
  std::vector<std::string> out;
  // The cloud has no entity kind of its own, so it is entered by hand here and checked separately
  // after the loop.
  std::unordered_set<std::string> mirrored = {kCloudObjectId};
  std::unordered_set<std::string> published_orgs;
  auto describe = [](const VcdEntity& e) { return fmt::format("{} {} \"{}\"", TypeName(TypeOf(e.kind)), e.id, e.name); };
  for (const auto& e : walked) {
    mirrored.insert(e.id);
    if (e.kind == VcdEntity::Kind::kOrg) published_orgs.insert(e.id);
    const auto it = intake.find(e.id);
    if (it == intake.end()) {
      out.push_back("missing: " + describe(e));
      continue;
    }
    const object::Object& got = it->second;
    if (got.DeletedAt) {
      out.push_back("tombstoned but in the inventory: " + describe(e));
      continue;
    }
    if (got.Type != TypeOf(e.kind)) {
      out.push_back(fmt::format("{}: received as type {}", describe(e), TypeName(got.Type)));
    }
    if (got.OrgId.value_or("") != e.org_id) {
      out.push_back(fmt::format("{}: received in organisation \"{}\", lives in \"{}\"", describe(e), got.OrgId.value_or(""),
                                e.org_id));
    }
    // The record's version decides which field holds its content.
    const std::string data = Lower(object::KeepsRawData(got.Version) ? got.RawData.value_or("") : got.Data);
    for (const auto& needle : Needles(e, got.Version)) {
      if (data.find(needle) == std::string::npos) {
        out.push_back(fmt::format("{}: the latest version received lacks {}", describe(e), needle));
        // One missing fragment is enough to report the record as out of date.
        break;
      }
    }
  }
  if (const auto cloud = intake.find(kCloudObjectId); cloud == intake.end() || cloud->second.DeletedAt) {
    out.push_back("missing: the cloud " + kCloudObjectId);
  }
  for (const auto& [id, got] : intake) {
    if (got.DeletedAt || mirrored.contains(id)) continue;
    // An organisation's own record is judged by its id, other records by the organisation they
    // name. An object that names none cannot be excused below and is reported.
    const std::string org = got.Type == ObjectType::kOrg ? id : got.OrgId.value_or("");
    if (!org.empty() && !published_orgs.contains(org) && left_and_disabled(org)) continue;
    out.push_back(fmt::format("not in the inventory but live in the intake: {} {}", TypeName(got.Type), id));
  }
  return out;
}

void Simulator::VcdBurst(VcdBurstKind kind, int requests, std::chrono::seconds retry_after,
                         std::chrono::milliseconds spell) {
  FakeVcd& vcd = *state_->vcd;
  // Takes effect at once and ignores the remaining arguments.
  if (kind == VcdBurstKind::kExpiredSession) return vcd.ExpireTokens();
  if (requests <= 0) return;
  VcdFault fault;
  fault.path = "/*";
  // The fault carries two limits, a number of requests and an end time. The end is on the steady
  // clock, so a change of the system time does not shift it.
  fault.times = requests;
  fault.until = std::chrono::steady_clock::now() + spell;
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
      // For slow answers `retry_after` serves as the delay instead of a header value.
      fault.delay = retry_after;
      break;
    case VcdBurstKind::kReset:
    // Already handled by the early return; the label only keeps the switch complete.
    case VcdBurstKind::kExpiredSession:
      fault.kind = VcdFault::Kind::kDrop;
      break;
  }
  vcd.AddFault(std::move(fault));
}

std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> Simulator::Tombstones() const {
  return state_->management->Tombstones();
}

// The reference is to the live map, whose content each Churn replaces. Copy it to compare counts
// across rounds.
const std::map<ObjectType, std::size_t>& Simulator::Expected() const { return state_->expected; }

// Changes made directly through this handle reach the mirror, its history and the expected counts
// only at the next Churn, which dates them to that round.
FakeVcd& Simulator::Vcd() { return *state_->vcd; }
FakeManagementService& Simulator::Management() { return *state_->management; }
FakeVesper& Simulator::Vesper() { return *state_->vesper; }
Simulator::Transport Simulator::TransportMode() const { return state_->options.transport; }

}  // namespace quillmark::fakes
