// The agent binary in service mode against the simulator and a real broker for a
// set time, in each transport mode, while everything around it misbehaves: the
// broker is killed, frozen and restarted (once with the session tokens expiring
// while it is down), the agent is killed and restarted and stopped once with
// SIGTERM, its wall clock steps back once (libfaketime, with a timestamp file this
// program rewrites; the monotonic clock stays real), and sign-on requests arrive
// at a steady rate throughout. Restarts of the agent fall in the first half, so the
// second half measures one process's memory and descriptors.
//
// Then the settle phase: faults stop, and the next walk and its pushes must bring
// the management service's intake to the inventory within a bound. The report ends
// in figure lines per transport; the exit status is 1 when one misses its bound.
//
//   soak [--minutes N | --seconds N] [--transport amqp|mqtt|both] [--vms N]
//        [--scan-seconds N] [--no-bursts] [--no-churn] [--fd-slack N] [--sso-slack N] [--log]
#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/time_format.h"
#include "fakes/agent_deployment/agent_deployment.h"
#include "fakes/brokers/process.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/sim/simulator.h"
#include "fakes/vesper/fake_vesper.h"
#include "management/management_service.h"
#include "messaging/steady_requester.h"

namespace qm = quillmark;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::fakes::Simulator;

namespace {

constexpr auto kSignOnPeriod = 200ms;  // 5 requests per second
constexpr auto kInFlightMargin = 1s;   // requests sent this long before a fault count as caught in it
constexpr auto kRecoveryBound = 10s;   // from a broker's return to the next sign-on answer
// A burst of the management service: so many requests refused, each asking to
// wait so long. A sign-on request caught by it waits them out before its answer,
// so with bursts on it stays in flight that much longer.
constexpr int kManagementBurstRequests = 3;
constexpr auto kBurstRetryAfter = 2s;
constexpr auto kBrokerDown = 3s;
constexpr auto kSampleEvery = 2s;
constexpr auto kRestartPause = 5s;  // the service manager's pause before it starts a failed service again
constexpr auto kDrain = 35s;  // from the end of the faults, for sign-on answers still on their way
constexpr int kClockStepSeconds = -300;
// The agent's configured waits the settle phase must allow for.
constexpr auto kScanOnError = 60s;      // from a failed walk to the next one
constexpr auto kOrgFilterPeriod = 60s;  // between checks of the plug-in's tenants
constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr const char* kBrand = "acme";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "soak: %s\n", what.c_str());
  std::exit(2);
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Args {
  double seconds = 600;  // the fault phase, over all transports
  std::vector<Simulator::Transport> transports = {Simulator::Transport::kMqtt, Simulator::Transport::kAmqp};
  int vms = 10000;
  int scan_seconds = 30;
  bool log = false;
  bool bursts = true;  // Cloud Director's and the management service's bad moments
  bool churn = true;
  // Descriptors the second half may add: a short run ends before the database
  // pool and the kept-alive connections have filled up.
  int fd_slack = 0;
  // Sign-on requests that may go unanswered outside the fault windows (the short
  // run in the suite, while losses right after broker outages are being looked into).
  int sso_slack = 0;
};

Args Parse(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value of " + flag);
      return argv[++i];
    };
    if (flag == "--minutes") {
      args.seconds = std::stod(value()) * 60;
    } else if (flag == "--seconds") {
      args.seconds = std::stod(value());
    } else if (flag == "--transport") {
      const std::string t = value();
      if (t == "mqtt") {
        args.transports = {Simulator::Transport::kMqtt};
      } else if (t == "amqp") {
        args.transports = {Simulator::Transport::kAmqp};
      } else if (t != "both") {
        Die("--transport takes amqp, mqtt or both");
      }
    } else if (flag == "--vms") {
      args.vms = std::stoi(value());
    } else if (flag == "--scan-seconds") {
      args.scan_seconds = std::stoi(value());
    } else if (flag == "--log") {
      args.log = true;
    } else if (flag == "--no-bursts") {
      args.bursts = false;
    } else if (flag == "--no-churn") {
      args.churn = false;
    } else if (flag == "--fd-slack") {
      args.fd_slack = std::stoi(value());
    } else if (flag == "--sso-slack") {
      args.sso_slack = std::stoi(value());
    } else {
      Die("unknown flag " + flag);
    }
  }
  if (args.seconds < 30 || args.vms < 40 || args.scan_seconds < 5) Die("--seconds >= 30, --vms >= 40, --scan-seconds >= 5");
  return args;
}

const char* Name(Simulator::Transport t) { return t == Simulator::Transport::kMqtt ? "mqtt" : "amqp"; }

// An inventory of about `vms` VMs: ten organisations (four for small ones), two
// VDCs each, five VMs per vApp.
qm::fakes::VcdDescription Inventory(int vms) {
  qm::fakes::VcdDescription d;
  d.orgs = vms >= 2000 ? 10 : 4;
  d.vdcs_per_org = 2;
  d.vms_per_vapp = 5;
  d.vapps_per_vdc = std::max(1, vms / (d.orgs * d.vdcs_per_org * d.vms_per_vapp));
  d.users_per_org = 10;
  d.roles_per_org = 4;
  d.published_orgs = -1;
  return d;
}

// Memory and descriptors of a process, from /proc.
struct Usage {
  double rss_mb = 0;
  int fds = 0;
};

std::optional<Usage> UsageOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  Usage u;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_mb = std::stod(line.substr(6)) / 1024.0;
  }
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++u.fds;
  }
  ::closedir(dir);
  return u;
}

// Descriptors above what the first quarter of a series reached, at the least of the
// last quarter: pools that fill up early (database connections, kept-alive HTTP
// connections) do not count, a leak per reconnect or per walk does.
int Rise(const std::vector<int>& v) {
  if (v.size() < 4) return 0;
  const auto q = static_cast<std::ptrdiff_t>(v.size() / 4);
  return std::max(0, *std::min_element(v.end() - q, v.end()) - *std::max_element(v.begin(), v.begin() + q));
}

// What each descriptor of a process points at ("socket:[123]", a path, ...).
std::multiset<std::string> FdTargets(pid_t pid) {
  std::multiset<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(e.path(), link_ec);
    if (!link_ec) out.insert(target.string());
  }
  return out;
}

// Growth between the start and the end of a series: the least of the last three
// against the least of the first three, so one busy moment does not count.
template <class T>
T Growth(const std::vector<T>& v) {
  if (v.size() < 2) return T{};
  const std::size_t n = std::min<std::size_t>(3, v.size() / 2);
  return *std::min_element(v.end() - static_cast<std::ptrdiff_t>(n), v.end()) -
         *std::min_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

// Error records of the agent's log (one JSON object a line), by message.
std::map<std::string, int> ErrorRecords(const std::string& log) {
  std::map<std::string, int> by_text;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"level\":\"error\"") == std::string::npos && line.find("\"level\":\"fatal\"") == std::string::npos &&
        line.find("\"level\":\"panic\"") == std::string::npos) {
      continue;
    }
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object()) continue;
    ++by_text[doc.value("msg", std::string("?"))];
  }
  return by_text;
}

// The wall-clock time of a record's "time" (RFC 3339).
std::optional<std::chrono::system_clock::time_point> RecordTime(const std::string& line) {
  const std::string key = "\"time\":\"";
  const auto at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size();
  const auto end = line.find('"', from);
  if (end == std::string::npos) return std::nullopt;
  auto t = qm::core::ParseRFC3339(std::string_view(line).substr(from, end - from));
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
}

// A tombstone is wrong when its object was mirrored throughout `window` before it
// arrived: no correct walk could have missed the object for that long.
long WrongTombstones(Simulator& sim, std::chrono::seconds window, std::vector<std::string>& lines) {
  long wrong = 0;
  for (const auto& [id, at] : sim.Tombstones()) {
    if (!sim.MirroredThroughout(id, at - window, at)) continue;
    ++wrong;
    if (lines.size() < 10) lines.push_back("wrong tombstone for " + id);
  }
  return wrong;
}

// Round `round` of Cloud Director's and the management service's bad moments.
// `cloud_director` false leaves Cloud Director alone this round.
std::string Burst(Simulator& sim, int round, const std::string& refused_id, bool cloud_director) {
  using K = Simulator::VcdBurstKind;
  static constexpr std::pair<K, const char*> kinds[] = {{K::kTooManyRequests, "429"},
                                                        {K::kUnavailable, "503"},
                                                        {K::kExpiredSession, "401"},
                                                        {K::kSlow, "slow"},
                                                        {K::kReset, "reset"}};
  const auto& [kind, name] = kinds[round % 5];
  std::string what;
  if (cloud_director) {
    sim.VcdBurst(kind, 5, kBurstRetryAfter);
    what = std::string("Cloud Director ") + name + ", ";
  }
  auto& m = sim.Management();
  switch (round % 4) {
    case 0: m.Burst(429, kManagementBurstRequests, kBurstRetryAfter); what += "management 429"; break;
    case 1: m.Burst(503, kManagementBurstRequests, kBurstRetryAfter); what += "management 503"; break;
    case 2:
      m.RefuseObjects({refused_id}, 2);
      what += "management refuses " + refused_id;
      break;
    default:
      m.RequestResync(round % 8 == 3 ? "repush_objects" : "restart_initial_discovering");
      what += "management asks for a resync";
      break;
  }
  return what;
}

enum class Fault { kBrokerKill, kBrokerFreeze, kBrokerTokenExpiry, kAgentKill, kAgentTerm, kClockStep };

const char* Name(Fault f) {
  switch (f) {
    case Fault::kBrokerKill: return "broker killed and restarted";
    case Fault::kBrokerFreeze: return "broker frozen and thawed";
    case Fault::kBrokerTokenExpiry: return "broker down while the session tokens expire";
    case Fault::kAgentKill: return "agent SIGKILL and restart";
    case Fault::kAgentTerm: return "agent SIGTERM and start";
    case Fault::kClockStep: return "agent wall clock steps back";
  }
  return "?";
}

struct Planned {
  double at;  // seconds into the fault phase
  Fault fault;
};

// Cycles of about five minutes: in each the broker is killed, frozen and killed
// again (the first time of all with the tokens expiring); the agent is killed in
// the cycles of the first half and stopped once; the clock steps back once.
std::vector<Planned> Plan(double seconds) {
  const int cycles = std::max(1, static_cast<int>(seconds / 300 + 0.5));
  const double c = seconds / cycles;
  std::vector<Planned> plan;
  for (int i = 0; i < cycles; ++i) {
    const double base = i * c;
    plan.push_back({base + 0.10 * c, Fault::kBrokerKill});
    if (base + 0.20 * c < 0.45 * seconds) plan.push_back({base + 0.20 * c, Fault::kAgentKill});
    if (i == 0) plan.push_back({base + 0.30 * c, Fault::kAgentTerm});
    plan.push_back({base + 0.40 * c, Fault::kBrokerFreeze});
    plan.push_back({base + 0.75 * c, i == 0 ? Fault::kBrokerTokenExpiry : Fault::kBrokerKill});
  }
  plan.push_back({0.6 * seconds, Fault::kClockStep});
  std::sort(plan.begin(), plan.end(), [](const Planned& a, const Planned& b) { return a.at < b.at; });
  return plan;
}

struct Figures {
  long objects_lost = -1;
  long wrong_tombstones = -1;
  int sso_unanswered_while_up = 0;
  int sso_answered_twice = 0;
  int sso_sent = 0;
  int sso_lost_in_fault = 0;
  int refused_starts = 0;  // starts ended by "init failed" while a peer misbehaved
  double max_recovery_seconds = 0;
  double restart_to_converged_seconds = 0;
  double rss_growth_mb = 0;
  int fd_growth = 0;
  double error_records_per_hour = 0;
  std::vector<std::pair<int, std::string>> top_errors;
  std::vector<std::string> faults;  // the agent's misbehaviour seen by the driver
  std::vector<std::string> problems;  // of the soak itself: its results do not hold
};

// One transport mode: the simulator, the agent deployed against it, the faults.
class Run {
 public:
  Run(const Args& args, Simulator::Transport transport, double seconds)
      : args_(args), transport_(transport), seconds_(seconds) {}

  Figures Go() {
    Setup();
    Phase();
    Settle();
    Report();
    return figures_;
  }

 private:
  struct Recovery {
    Clock::time_point up;  // broker accepting again, or the agent started again
    bool broker = true;
    bool agent_was_running = true;  // when the fault began
  };

  void Setup() {
    Simulator::Options options;
    options.inventory = Inventory(args_.vms);
    options.transport = transport_;
    options.brand = kBrand;
    auto sim = Simulator::Start(std::move(options));
    if (!sim) Die(std::string(Name(transport_)) + ": simulator: " + sim.error().Text());
    sim_ = std::move(*sim);
    // Short periods make the soak's minutes hold many rounds.
    sim_->Management().SetSyncConfig({1s, 512 * 1024, 1min});

    faketime_file_ = dir_.File("faketime");
    dir_.Write("faketime", "+0\n");
    auto agent = qm::fakes::AgentDeployment::Against(QUILLMARK_BINARY, *sim_);
    const auto broker = sim_->Broker();
    agent.brand = kBrand;
    agent.thread_count = 4;
    agent.log_level = "info";
    agent.scan_interval = std::to_string(args_.scan_seconds) + "s";
    agent.scan_interval_on_error = std::to_string(kScanOnError.count()) + "s";
    agent.org_filter_interval = std::to_string(kOrgFilterPeriod.count()) + "s";
    agent.env = {{"LD_PRELOAD", kFakeTimeLibrary},
                 {"FAKETIME_TIMESTAMP_FILE", faketime_file_},
                 {"FAKETIME_NO_CACHE", "1"},
                 {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
    agent_ = std::make_unique<qm::fakes::AgentDeployment>(std::move(agent));
    if (auto st = agent_->Deploy(); !st) Die("deploy: " + st.error().Text());
    const auto start = Clock::now();
    StartAgent();
    if (!qm::fakes::WaitUntil([&] { return sim_->ExtensionRegistered() && Pending() == 0; }, WalkBound())) {
      const std::string log = agent_->Log();
      Die(std::string(Name(transport_)) + ": the first walk did not arrive: " + sim_->Summary() +
          "\nthe agent's last records:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
    }
    Say(std::string(Name(transport_)) + ": first walk delivered in " + Fmt(Seconds(Clock::now() - start)) + " s: " +
        sim_->Summary());

    const auto vdcs = sim_->Vcd().VdcIds(FirstTenantOrg());
    if (!vdcs.empty() && !sim_->Vcd().VAppIds(vdcs.front()).empty()) {
      const auto vms = sim_->Vcd().VmIds(sim_->Vcd().VAppIds(vdcs.front()).front());
      if (!vms.empty()) refused_id_ = vms.front();
    }

    // Cloud Director's side of sign-on, for a user of the first organisation.
    const auto org = FirstTenantOrg();
    qm::bench::Caller caller{std::string("/api/") + kBrand + "/sso", sim_->Vcd().UserIds(org).front(), org};
    if (transport_ == Simulator::Transport::kMqtt) {
      const auto ext = sim_->Vcd().CloudExtensions().back();
      const std::string topic = "topic/extension/" + ext.vendor + "/" + ext.name + "/" + ext.version;
      link_ = std::make_unique<qm::bench::MqttLink>(broker.port, broker.user, broker.password, topic + "/ext",
                                                    topic + "/vcd", caller);
    } else {
      const auto svc = sim_->Vcd().ExtensionServices().back();
      link_ = std::make_unique<qm::bench::AmqpLink>(broker.port, broker.user, broker.password, svc.exchange,
                                                    svc.routing_key, caller);
    }
    requester_ = std::make_unique<qm::bench::SteadyRequester>(*link_, kSignOnPeriod);
    requester_->WaitUntil([&] { return requester_->FirstAnswerAfter({}).has_value(); }, 60s);
    if (!requester_->FirstAnswerAfter({})) Die(std::string(Name(transport_)) + ": no first sign-on answer");
    requester_->TakeRequests();
  }

  std::string FirstTenantOrg() const {
    const auto orgs = sim_->Vcd().TenantOrgIds();
    if (orgs.empty()) Die("no tenant organisation");
    return orgs.front();
  }

  // Bound of a whole walk and its pushes.
  // The walk in AMQP mode (no cloud API, the legacy record form) is the slower: about
  // 40 VMs a second here with nothing else running.
  std::chrono::milliseconds WalkBound() const {
    return std::chrono::seconds(60 + args_.vms / 20);
  }

  // How long the agent may correctly take, once churn and faults stop, to bring the
  // intake to the inventory: the walk under way may have started before the last
  // change and may fail on a fault's leftovers, so the next walk may wait the longer
  // of the scan periods, then walks and pushes. An organisation the plug-in left or
  // joined shows at the tenant check after next when the next one fails, and a
  // joined one is then walked.
  std::chrono::seconds SettleBound() const {
    const auto walk = std::chrono::duration_cast<std::chrono::seconds>(WalkBound());
    const auto walks = walk + std::max<std::chrono::seconds>(std::chrono::seconds(args_.scan_seconds), kScanOnError) + walk;
    const auto orgs = 2 * kOrgFilterPeriod + walk;
    return std::max(walks, orgs);
  }

  // Objects of the inventory the intake does not hold yet.
  long Pending() {
    const auto got = sim_->Management().Summary();
    long pending = 0;
    for (const auto& [type, want] : sim_->Expected()) {
      const auto it = got.distinct_by_type.find(type);
      const std::size_t have = it == got.distinct_by_type.end() ? 0 : it->second;
      if (have < want) pending += static_cast<long>(want - have);
    }
    return pending;
  }

  bool Converged() { return sim_->IntakeMismatches().empty(); }

  // Objects the intake holds wrongly or lacks, with a few of them shown.
  long Lost() {
    const auto m = sim_->IntakeMismatches();
    for (std::size_t i = 0; i < m.size() && i < 10; ++i) Say(std::string(Name(transport_)) + ": lost: " + m[i]);
    return static_cast<long>(m.size());
  }

  // Any walk sees an object that stayed this long.
  std::chrono::seconds TombstoneWindow() const {
    return 2 * std::chrono::seconds(args_.scan_seconds) +
           std::chrono::duration_cast<std::chrono::seconds>(WalkBound());
  }

  void StartAgent() {
    start_log_offset_ = agent_->Log().size();
    if (auto st = agent_->Start(); !st) Die("start the agent: " + st.error().Text());
  }

  static std::string Fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }

  void Phase() {
    const auto plan = Plan(seconds_);
    const auto start = Clock::now();
    started_ = start;
    const auto half = start + std::chrono::milliseconds(static_cast<long>(seconds_ * 500));
    const auto end = start + std::chrono::milliseconds(static_cast<long>(seconds_ * 1000));
    auto next_sample = half;
    auto next_check = start;
    auto next_round = start + std::chrono::seconds(args_.scan_seconds) / 2;
    std::size_t next = 0;
    while (Clock::now() < end) {
      const auto now = Clock::now();
      if (now >= next_sample) {
        next_sample += kSampleEvery;
        // One process's growth: a start refused in the second half (a busy Cloud
        // Director) begins the series again once the new process has converged or
        // had the time to, so its warm-up does not count as growth.
        const auto pid = agent_->Agent().Pid();
        const bool warm = sampled_pid_ == 0 || !restarted_ ||
                          now - agent_starts_.back() >= 2 * std::chrono::seconds(args_.scan_seconds) + WalkBound();
        if (pid != sampled_pid_ && warm) {
          if (sampled_pid_ != 0) {
            Say(std::string(Name(transport_)) + ": the agent started anew in the second half; growth measured from " +
                Fmt(Seconds(now - start)) + " s");
            rss_.clear();
            fds_.clear();
            first_fds_.clear();
          }
          sampled_pid_ = pid;
        }
        std::optional<Usage> u;
        if (pid == sampled_pid_) u = UsageOf(pid);
        if (u) {
          rss_.push_back(u->rss_mb);
          fds_.push_back(u->fds);
          last_fds_ = FdTargets(agent_->Agent().Pid());
          if (first_fds_.empty()) first_fds_ = last_fds_;
        }
      }
      if (now >= next_check) {
        next_check = now + 2s;
        CheckConverged();
      }
      if (now >= next_round) {
        next_round = now + std::chrono::seconds(args_.scan_seconds);
        Round();
      }
      // An agent that ended by itself is started again before the next fault, so
      // a stop is never sent to a process that has already gone.
      if (ServiceManager()) continue;
      if (next < plan.size() && now >= start + std::chrono::milliseconds(static_cast<long>(plan[next].at * 1000))) {
        Apply(plan[next++].fault);
        continue;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  // What the service manager does when the agent ends by itself: a start refused
  // while a peer misbehaves ends with "init failed" and is started again after a
  // pause; any other end is a fault (started again all the same). True when it
  // found the agent gone.
  bool ServiceManager() {
    if (agent_->Agent().Running()) return false;
    const bool refused_start = agent_->Log().find("\"init failed\"", start_log_offset_) != std::string::npos;
    if (refused_start) {
      ++figures_.refused_starts;
    } else {
      figures_.faults.push_back("the agent exited by itself with status " + std::to_string(agent_->Agent().ExitStatus()));
    }
    Say(std::string(Name(transport_)) + (refused_start ? ": start refused" : ": agent exited by itself") +
        ", started again after " + std::to_string(kRestartPause.count()) + " s");
    windows_.push_back({Clock::now() - InFlightMargin()});
    std::this_thread::sleep_for(kRestartPause);
    AgentStarted();
    return true;
  }

  // One scan period's churn and bursts.
  void Round() {
    std::string what;
    if (args_.churn) {
      auto st = sim_->Churn(seed_++);
      what = st ? "churn" : "churn failed: " + st.error().Text();
    }
    // A burst lasts a round at most: a busy server is busy for a while, not for a
    // number of one client's requests (an agent refused at start asks once per pause).
    if (args_.bursts) sim_->Vcd().ClearFaults();
    // Cloud Director stays calm while the agent comes back from a broker outage: a
    // burst then would time Cloud Director's spell, not the recovery.
    const bool recovering = std::any_of(recoveries_.begin(), recoveries_.end(), [](const Recovery& r) {
      return r.broker && Clock::now() - r.up < kRecoveryBound;
    });
    const std::string burst = args_.bursts ? Burst(*sim_, round_++, refused_id_, !recovering) : std::string();
    if (!burst.empty()) what += (what.empty() ? "" : ", ") + burst;
    if (args_.log && !what.empty()) Say(std::string(Name(transport_)) + ": " + what);
  }

  void CheckConverged() {
    if (!restarted_) return;
    if (!Converged()) return;
    figures_.restart_to_converged_seconds =
        std::max(figures_.restart_to_converged_seconds, Seconds(Clock::now() - *restarted_));
    restarted_.reset();
  }

  void AgentStarted() {
    StartAgent();
    const auto up = Clock::now();
    recoveries_.push_back({up, false});
    agent_starts_.push_back(up);
    restarted_ = up;
  }

  void Apply(Fault fault) {
    const auto t0 = Clock::now();
    windows_.push_back({t0 - InFlightMargin()});
    const bool agent_running = agent_->Agent().Running();
    std::string note;
    switch (fault) {
      case Fault::kBrokerKill:
      case Fault::kBrokerTokenExpiry:
        Check(sim_->KillBroker(), "kill the broker");
        std::this_thread::sleep_for(kBrokerDown);
        if (fault == Fault::kBrokerTokenExpiry) sim_->Vcd().ExpireTokens();
        Check(sim_->StartBroker(), "start the broker");
        recoveries_.push_back({Clock::now(), true, agent_running});
        break;
      case Fault::kBrokerFreeze:
        Check(sim_->FreezeBroker(), "freeze the broker");
        std::this_thread::sleep_for(FreezeLength());
        Check(sim_->ThawBroker(), "thaw the broker");
        recoveries_.push_back({Clock::now(), true, agent_running});
        break;
      case Fault::kAgentKill:
        agent_->Agent().Kill();
        AgentStarted();
        break;
      case Fault::kAgentTerm: {
        agent_->Agent().Terminate(15s);
        if (agent_->Agent().ExitStatus() != 0) {
          figures_.faults.push_back("SIGTERM ended the agent with status " +
                                    std::to_string(agent_->Agent().ExitStatus()));
        }
        note = " (exit status " + std::to_string(agent_->Agent().ExitStatus()) + ")";
        AgentStarted();
        break;
      }
      case Fault::kClockStep:
        windows_.pop_back();
        step_log_offset_ = agent_->Log().size();
        step_wall_ = std::chrono::system_clock::now();
        dir_.Write("faketime", std::to_string(kClockStepSeconds) + "\n");
        note = " by " + std::to_string(-kClockStepSeconds) + " s";
        break;
    }
    Say(std::string(Name(transport_)) + ": " + Name(fault) + note + " (" + Fmt(Seconds(Clock::now() - t0)) + " s)");
  }

  void Check(const qm::core::Status& st, const std::string& what) {
    if (!st) Die(std::string(Name(transport_)) + ": " + what + ": " + st.error().Text());
  }

  // How long before a fault a request may still be on its way through the agent.
  std::chrono::milliseconds InFlightMargin() const {
    return args_.bursts ? kInFlightMargin + kManagementBurstRequests * kBurstRetryAfter : kInFlightMargin;
  }

  // Longer than the agent's keep-alive in long runs; short ones keep it short.
  std::chrono::milliseconds FreezeLength() const {
    return std::min<std::chrono::milliseconds>(30s, std::chrono::milliseconds(static_cast<long>(seconds_ * 50)));
  }

  // Tombstones for objects the inventory held throughout the window before their
  // arrival.
  void Settle() {
    requester_->Sending(false);
    sim_->Vcd().ClearFaults();
    const auto start = Clock::now();
    const auto bound = SettleBound();
    while (!Converged() && Clock::now() - start < bound) {
      if (!ServiceManager()) std::this_thread::sleep_for(1s);
    }
    CheckConverged();
    figures_.objects_lost = Lost();
    std::vector<std::string> wrong;
    figures_.wrong_tombstones = WrongTombstones(*sim_, TombstoneWindow(), wrong);
    for (const auto& line : wrong) Say(std::string(Name(transport_)) + ": " + line);
    Say(std::string(Name(transport_)) + ": settled in " + Fmt(Seconds(Clock::now() - start)) + " s: " +
        sim_->Summary());
    if (restarted_) figures_.restart_to_converged_seconds = -1;  // never converged

    // Sign-on answers still on their way: a request waits for the management
    // service at most its deadline.
    while (Clock::now() - start < kDrain) std::this_thread::sleep_for(1s);
    // A fault window ends at the first answer, after the recovery that follows
    // it, to a request sent since the fault began.
    for (std::size_t i = 0; i < windows_.size() && i < recoveries_.size(); ++i) {
      const auto first = requester_->FirstAnswerAfter(recoveries_[i].up, windows_[i].from + InFlightMargin());
      if (first) windows_[i].to = *first;
      if (recoveries_[i].broker) {
        const double s = first ? Seconds(*first - recoveries_[i].up) : 1e9;
        // An agent that was down (a start refused by a busy Cloud Director) or
        // started anew meanwhile answers when its start allows, whatever the broker did.
        const auto fault = windows_[i].from + InFlightMargin();
        const bool agent_restarted =
            !recoveries_[i].agent_was_running ||
            std::any_of(agent_starts_.begin(), agent_starts_.end(),
                        [&](Clock::time_point t) { return t > fault && (!first || t <= *first); });
        if (!agent_restarted) figures_.max_recovery_seconds = std::max(figures_.max_recovery_seconds, s);
        Say(std::string(Name(transport_)) + ": answered again " + (first ? Fmt(s) + " s" : "never") +
            " after the broker came back (at " + Fmt(Seconds(recoveries_[i].up - started_)) + " s)" +
            (agent_restarted ? "; the agent started anew meanwhile, so not a broker recovery" : ""));
      }
    }
    const auto requests = requester_->TakeRequests();
    const auto tally = qm::bench::Count(requests, windows_);
    for (const auto& id : tally.lost_while_up_ids) Say(std::string(Name(transport_)) + ": " + Unanswered(id, requests));
    figures_.sso_sent = tally.sent;
    figures_.sso_answered_twice = tally.answered_twice;
    figures_.sso_unanswered_while_up = tally.lost_while_up;
    figures_.sso_lost_in_fault = tally.lost_in_fault;
    requester_.reset();
    link_.reset();

    if (step_wall_ && !ClockStepSeen()) figures_.problems.push_back("the clock step never reached the agent's records");
    figures_.rss_growth_mb = Growth(rss_);
    figures_.fd_growth = Rise(fds_);
    if (figures_.fd_growth > 0) {
      std::vector<std::string> added;
      std::set_difference(last_fds_.begin(), last_fds_.end(), first_fds_.begin(), first_fds_.end(),
                          std::back_inserter(added));
      for (const auto& target : added) Say(std::string(Name(transport_)) + ": descriptor added: " + target);
    }
    const auto errors = ErrorRecords(agent_->Log());
    int total = 0;
    for (const auto& [text, n] : errors) {
      total += n;
      figures_.top_errors.emplace_back(n, text);
    }
    std::sort(figures_.top_errors.rbegin(), figures_.top_errors.rend());
    if (figures_.top_errors.size() > 5) figures_.top_errors.resize(5);
    figures_.error_records_per_hour = total / (seconds_ / 3600.0);
    agent_->Agent().Terminate(15s);
  }

  // Where an unanswered request stood among the faults, for the report.
  std::string Unanswered(const std::string& id, const std::map<std::string, qm::bench::Sent>& requests) const {
    const auto& sent = requests.at(id);
    std::string line = "request " + id + " unanswered outside the fault windows" +
                       (sent.reached_broker ? "" : " (the requester was not connected)");
    const qm::bench::FaultWindow* before = nullptr;
    for (const auto& w : windows_) {
      if (w.from > sent.at) {
        line += "; the next fault window opened " + Fmt(Seconds(w.from - sent.at)) + " s after it";
        break;
      }
      before = &w;
    }
    if (before && before->to != qm::bench::SteadyClock::time_point::max()) {
      line += "; the last one closed " + Fmt(Seconds(sent.at - before->to)) + " s before it";
    }
    return line;
  }

  // Whether a record written after the step carries a time well before the step.
  bool ClockStepSeen() const {
    std::istringstream in(agent_->Log().substr(step_log_offset_));
    const auto behind = *step_wall_ + std::chrono::seconds(kClockStepSeconds / 2);
    for (std::string line; std::getline(in, line);) {
      if (const auto t = RecordTime(line); t && *t < behind) return true;
    }
    return false;
  }

  void Report() const {
    const std::string t = Name(transport_);
    Say(t + ": sign-on " + std::to_string(figures_.sso_sent) + " sent, " +
        std::to_string(figures_.sso_lost_in_fault) + " unanswered inside fault windows; " +
        std::to_string(figures_.refused_starts) + " starts refused");
    for (const auto& [n, text] : figures_.top_errors) Say(t + ": error record x" + std::to_string(n) + ": " + text);
    for (const auto& f : figures_.faults) Say(t + ": FAULT " + f);
    for (const auto& p : figures_.problems) Say(t + ": SOAK PROBLEM " + p);
    if (args_.log) std::fputs(agent_->Log().c_str(), stdout);
  }

  const Args& args_;
  const Simulator::Transport transport_;
  const double seconds_;
  qm::fakes::TempDir dir_;
  std::string faketime_file_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<qm::fakes::AgentDeployment> agent_;
  std::unique_ptr<qm::bench::Link> link_;
  std::unique_ptr<qm::bench::SteadyRequester> requester_;
  std::vector<qm::bench::FaultWindow> windows_;  // one per recovery, in order
  std::vector<Recovery> recoveries_;
  std::optional<Clock::time_point> restarted_;  // the agent's last start, until converged
  Clock::time_point started_{};                  // of the fault phase
  std::vector<Clock::time_point> agent_starts_;
  std::uint64_t seed_ = 1;
  int round_ = 0;
  std::string refused_id_;  // a VM the management service refuses now and then
  std::size_t step_log_offset_ = 0;
  std::size_t start_log_offset_ = 0;
  std::optional<std::chrono::system_clock::time_point> step_wall_;
  std::vector<double> rss_;
  std::vector<int> fds_;
  int sampled_pid_ = 0;  // the process rss_ and fds_ describe
  std::multiset<std::string> first_fds_, last_fds_;  // of the second half
  Figures figures_;
};

// Prints the figure lines of a transport; false when one misses its bound.
bool PrintFigures(const std::string& t, const Figures& f, const Args& args) {
  bool ok = true;
  auto line = [&](const std::string& name, double value, bool within) {
    std::printf("figure soak_%s_%s %g\n", name.c_str(), t.c_str(), value);
    if (!within) {
      std::fprintf(stderr, "soak: %s %s = %g misses its bound\n", t.c_str(), name.c_str(), value);
      ok = false;
    }
  };
  line("objects_lost", static_cast<double>(f.objects_lost), f.objects_lost == 0);
  line("wrong_tombstones", static_cast<double>(f.wrong_tombstones), f.wrong_tombstones == 0);
  line("sso_unanswered_while_up", f.sso_unanswered_while_up, f.sso_unanswered_while_up <= args.sso_slack);
  line("sso_answered_twice", f.sso_answered_twice, f.sso_answered_twice == 0);
  line("max_recovery_seconds", f.max_recovery_seconds,
       f.max_recovery_seconds <= std::chrono::duration<double>(kRecoveryBound).count());
  line("restart_to_converged_seconds", f.restart_to_converged_seconds, f.restart_to_converged_seconds >= 0);
  line("rss_growth_mb", f.rss_growth_mb, f.rss_growth_mb <= 20);
  line("fd_growth", f.fd_growth, f.fd_growth <= args.fd_slack);
  line("error_records_per_hour", f.error_records_per_hour, true);
  if (!f.faults.empty() || !f.problems.empty()) ok = false;
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  qm::core::DefaultLogger().SetLevel(qm::core::Level::kFatal);
  const double per_mode = args.seconds / static_cast<double>(args.transports.size());
  Say("soak: " + std::to_string(static_cast<int>(per_mode)) + " s per transport, about " + std::to_string(args.vms) +
      " VMs, a walk every " + std::to_string(args.scan_seconds) + " s, sign-on every " +
      std::to_string(kSignOnPeriod.count()) + " ms");
  bool ok = true;
  for (const auto transport : args.transports) {
    Run run(args, transport, per_mode);
    const auto figures = run.Go();
    ok = PrintFigures(Name(transport), figures, args) && ok;
  }
  return ok ? 0 : 1;
}
