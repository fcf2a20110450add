// quillmark-sim: the peers of the agent on one host, for trying the agent out and
// for end-to-end runs. Prints a live summary of what the management service
// received; SIGUSR1 sends one sign-on request through the broker, SIGUSR2 prints
// how the intake differs from the inventory; SIGINT or SIGTERM stops everything it
// started. Flags turn on periodic churn and faults.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/files.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/sim/simulator.h"
#include "startup/flags.h"

namespace {

using quillmark::fakes::Simulator;

// The whole text must be one number: "12s" stops at the "s" and is refused, as are "", " 5", "+5"
// and values too large for an int, while "-1" passes. `*out` may already be changed when it
// returns false, so the caller must not go on with it.
bool ParseInt(const std::string& name, const std::string& text, int* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (ec == std::errc() && end == text.data() + text.size()) return true;
  std::cerr << "invalid value \"" << text << "\" for flag -" << name << "\n";
  return false;
}

void Say(const std::string& text) {
  // std::endl flushes, so each line appears at once even when the output goes to a pipe or file.
  std::cout << "[sim] " << text << std::endl;
}

void SendSignOn(Simulator& sim) {
  Say("sending a sign-on request through the broker, as Cloud Director does:");
  auto answer = sim.SendSignOnRequest();
  // A failed request prints its error in place of the answer, and the simulator keeps running.
  std::cout << (answer ? *answer : answer.error().Text()) << std::endl;
}

void ReportIntake(Simulator& sim) {
  const auto lines = sim.IntakeMismatches();
  Say(lines.empty() ? "the intake equals the inventory"
                    : std::to_string(lines.size()) + " differences between the intake and the inventory:");
  // Shows 20 lines at most; the headline above has the full number, so with 35 differences it says
  // 35 and lists the first 20.
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) std::cout << "    " << lines[i] << "\n";
  std::cout << std::flush;
}

// Something the simulator does every `every` seconds (0: never).
struct Periodic {
  int every = 0;
  std::function<void()> act;
  // Has to be set before the loop starts: the default is the clock's epoch, which would make the
  // task due on the first pass.
  std::chrono::steady_clock::time_point next{};
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir, transport = "mqtt", brand = "quillmark", amqp_user, amqp_password_file;
  std::string vcd_burst = "503", mgmt_burst = "429", broker_outage = "kill";
  bool sso_after_walk = true;
  Simulator::Options options;
  // A reference into `options`, as are several targets in the table below, so parsing the flags
  // fills the options directly. None of them may be written after `options` is moved into Start().
  auto& inv = options.inventory;
  inv.orgs = 3;
  inv.published_orgs = 2;
  inv.vapps_per_vdc = 3;
  inv.users_per_org = 3;
  int churn_every = 0, churn_vms = 10, vcd_burst_every = 0, vcd_burst_requests = 5, retry_after = 2;
  int mgmt_burst_every = 0, mgmt_burst_requests = 3, refuse_every = 0, refuse_objects = 3, refuse_pushes = 2;
  int resync_every = 0, outage_every = 0, broker_down = 5;
  struct IntFlag {
    const char* name;
    int* target;
    const char* usage;
    // What the flag parser writes to; ParseInt() later turns it into `*target`.
    std::string text;
  };
  std::vector<IntFlag> ints = {
      {"orgs", &inv.orgs, "tenant organisations", {}},
      {"published-orgs", &inv.published_orgs, "organisations with the plug-in (-1: all)", {}},
      {"vdcs-per-org", &inv.vdcs_per_org, "VDCs per organisation", {}},
      {"vapps-per-vdc", &inv.vapps_per_vdc, "vApps per VDC", {}},
      {"vms-per-vapp", &inv.vms_per_vapp, "VMs per vApp", {}},
      {"users-per-org", &inv.users_per_org, "users per organisation", {}},
      {"roles-per-org", &inv.roles_per_org, "roles per organisation", {}},
      {"amqp-port", &options.amqp_port, "amqp: plain port of a running RabbitMQ on 127.0.0.1 (0: start a private one)", {}},
      {"churn-every", &churn_every, "seconds between rounds of inventory churn (0: none)", {}},
      {"churn-vms", &churn_vms, "VMs added, changed and deleted per round of churn", {}},
      {"vcd-burst-every", &vcd_burst_every, "seconds between Cloud Director bursts (0: none)", {}},
      {"vcd-burst-requests", &vcd_burst_requests, "requests each Cloud Director burst hits", {}},
      {"retry-after", &retry_after, "Retry-After seconds of 429 and 503 bursts; the delay of slow answers", {}},
      {"mgmt-burst-every", &mgmt_burst_every, "seconds between management-service bursts (0: none)", {}},
      {"mgmt-burst-requests", &mgmt_burst_requests, "requests each management-service burst hits", {}},
      {"mgmt-refuse-every", &refuse_every, "seconds between refusals (\"notSynced\") of random objects (0: none)", {}},
      {"mgmt-refuse-objects", &refuse_objects, "objects refused each time", {}},
      {"mgmt-refuse-pushes", &refuse_pushes, "pushes that refuse each of them", {}},
      {"mgmt-resync-every", &resync_every, "seconds between resync requests (repush_objects) (0: none)", {}},
      {"broker-outage-every", &outage_every, "seconds between broker outages (0: none)", {}},
      {"broker-down", &broker_down, "seconds each broker outage lasts", {}},
  };
  quillmark::startup::FlagSet flags("quillmark-sim");
  flags.String("dir", &dir, "folder where the agent's side finds the simulator (required)");
  flags.String("transport", &transport, "extension transport: mqtt (Mosquitto behind /messaging/mqtt) or amqp (RabbitMQ)");
  flags.String("brand", &brand, "the agent's brand name (sign-on requests go to /api/<brand>/sso)");
  // `flags` keeps the address of each `text` until Parse(), so `ints` must not grow or be copied
  // from here on.
  for (auto& f : ints) {
    // Starts from the current value, so a flag that is not given parses back to its default.
    f.text = std::to_string(*f.target);
    flags.String(f.name, &f.text, f.usage);
  }
  flags.String("amqp-user", &amqp_user, "amqp: account on that RabbitMQ");
  flags.String("amqp-password-file", &amqp_password_file, "amqp: file holding that account's password");
  flags.Bool("sso-after-walk", &sso_after_walk, "send one sign-on request once the first walk has arrived");
  flags.String("vcd-burst", &vcd_burst, "kind of Cloud Director burst: 401 (sessions expire), 429, 503, slow or reset");
  flags.String("mgmt-burst", &mgmt_burst, "status of management-service bursts: 429 or 503");
  flags.String("broker-outage", &broker_outage,
               "kind of broker outage: kill, freeze, or expire (killed while Cloud Director's sessions expire)");
  // Exit code 2 stands for wrong usage, here and in the checks below; a failure to start the
  // simulator gives 1.
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) {
    case quillmark::startup::FlagSet::Outcome::kOk: break;
    case quillmark::startup::FlagSet::Outcome::kHelp: return 0;
    case quillmark::startup::FlagSet::Outcome::kError: return 2;
  }
  options.out_dir = dir;
  options.brand = brand;
  for (const auto& f : ints) {
    if (!ParseInt(f.name, f.text, f.target)) return 2;
  }
  // One flag sets three counts: with 10, a round adds 10 VMs, changes 10 and deletes 10.
  options.churn.vms_added = options.churn.vms_changed = options.churn.vms_deleted = churn_vms;
  // Serves both to check the flag and to translate it. As unknown words are refused just below,
  // the at() in the schedule cannot throw.
  const std::map<std::string, Simulator::VcdBurstKind> burst_kinds = {
      {"401", Simulator::VcdBurstKind::kExpiredSession}, {"429", Simulator::VcdBurstKind::kTooManyRequests},
      {"503", Simulator::VcdBurstKind::kUnavailable},    {"slow", Simulator::VcdBurstKind::kSlow},
      {"reset", Simulator::VcdBurstKind::kReset}};
  // Checked before anything is started. The std::stoi() in the schedule relies on it, as it then
  // sees only "429" or "503".
  if (!burst_kinds.contains(vcd_burst) || (mgmt_burst != "429" && mgmt_burst != "503") ||
      (broker_outage != "kill" && broker_outage != "freeze" && broker_outage != "expire")) {
    std::cerr << "-vcd-burst is 401, 429, 503, slow or reset; -mgmt-burst 429 or 503; -broker-outage kill, freeze or expire\n";
    return 2;
  }
  if (dir.empty() || (transport != "mqtt" && transport != "amqp")) {
    std::cerr << "-dir is required and -transport is mqtt or amqp\n";
    flags.PrintUsage(std::cerr);
    return 2;
  }
  options.transport = transport == "amqp" ? Simulator::Transport::kAmqp : Simulator::Transport::kMqtt;
  // A port other than 0 means a broker that is already running, so an account is needed; with 0
  // the two account flags are not used.
  if (options.amqp_port != 0) {
    auto password = quillmark::core::ReadFile(amqp_password_file);
    if (!password) {
      std::cerr << "-amqp-port needs -amqp-user and -amqp-password-file: " << password.error().Text() << "\n";
      return 2;
    }
    options.amqp_user = amqp_user;
    options.amqp_password = *password;
    // Drops the line end that editors put after the password, so "abc\n" becomes "abc"; spaces at
    // the end go too. The cast is needed because std::isspace is undefined for negative char
    // values.
    while (!options.amqp_password.empty() && std::isspace(static_cast<unsigned char>(options.amqp_password.back()))) {
      options.amqp_password.pop_back();
    }
  }

  // Signals are taken here with sigwait, so every thread started below has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, sig);
  // Must come before Start(), since a new thread inherits the mask of the one that creates it. In
  // a thread with these signals open, their default action would end the process before the loop
  // below could take them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Say(transport == "amqp" ? "starting RabbitMQ, Cloud Director, the agent-core service and the management service"
                          : "starting Mosquitto, Cloud Director, the agent-core service and the management service");
  auto sim = Simulator::Start(std::move(options));
  if (!sim) {
    std::cerr << "quillmark-sim: " << sim.error().Text() << "\n";
    return 1;
  }
  if (auto st = (*sim)->WriteAgentFiles(); !st) {
    std::cerr << "quillmark-sim: " << st.error().Text() << "\n";
    return 1;
  }
  Say("Cloud Director at " + (*sim)->Vcd().BaseUrl() + ", agent files in " + dir);
  Say("ready; kill -USR1 " + std::to_string(::getpid()) + " sends a sign-on request, -USR2 compares the intake");

  Simulator& s = **sim;
  std::mt19937_64 rng(std::random_device{}());
  std::uint64_t churn_round = 0;
  // A broker outage in progress ends at this time.
  std::optional<std::chrono::steady_clock::time_point> broker_back;
  // Reports a failed step and carries on, so one failure does not end a long run.
  auto report = [](const char* what, const quillmark::core::Status& st) {
    if (!st) Say(std::string(what) + " failed: " + st.error().Text());
  };
  // The actions capture by reference and run on this thread from the loop below, so they need no
  // locking among themselves.
  std::vector<Periodic> schedule = {
      {churn_every, [&] { report("churn", s.Churn(++churn_round)); }},
      {vcd_burst_every, [&] { s.VcdBurst(burst_kinds.at(vcd_burst), vcd_burst_requests, std::chrono::seconds(retry_after)); }},
      {mgmt_burst_every,
       [&] { s.Management().Burst(std::stoi(mgmt_burst), mgmt_burst_requests, std::chrono::seconds(retry_after)); }},
      {refuse_every,
       [&] {
         const auto walked = s.Vcd().Walked();
         // Nothing has been walked yet; without this the modulo below would divide by zero.
         if (walked.empty()) return;
         std::vector<std::string> ids;
         // Draws with replacement, so the same id can come up twice and fewer than
         // `refuse_objects` different objects may be refused.
         for (int i = 0; i < refuse_objects; ++i) ids.push_back(walked[rng() % walked.size()].id);
         s.Management().RefuseObjects(ids, refuse_pushes);
       }},
      {resync_every, [&] { s.Management().RequestResync("repush_objects"); }},
      {outage_every,
       [&] {
         // Outages do not overlap. With one every 3 s lasting 5 s, the first starts at 3, the
         // round at 6 is skipped, the broker returns at 8 and the next outage starts at 9.
         if (broker_back) return;
         Say("broker outage (" + broker_outage + ") for " + std::to_string(broker_down) + " s");
         report("broker outage", broker_outage == "freeze" ? s.FreezeBroker() : s.KillBroker());
         // "expire" kills the broker as "kill" does and, on top of that, lets one Cloud Director
         // request meet an expired session.
         if (broker_outage == "expire") s.VcdBurst(Simulator::VcdBurstKind::kExpiredSession, 1, std::chrono::seconds(0));
         // Set even if the step above failed, so the loop still tries to bring the broker back.
         broker_back = std::chrono::steady_clock::now() + std::chrono::seconds(broker_down);
       }},
  };
  // The first round comes a full interval after the start, not at once.
  for (auto& p : schedule) p.next = std::chrono::steady_clock::now() + std::chrono::seconds(p.every);

  std::string last_summary;
  bool registered = false, sso_sent = false;
  // One second in the past, so the first summary is printed without waiting.
  auto last_print = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto last_change = last_print;
  constexpr auto kQuiet = std::chrono::seconds(10);
  const timespec tick{0, 250'000'000};
  for (;;) {
    siginfo_t info;
    // Waits up to 250 ms and returns -1 if no signal came. Either way the rest of the loop runs,
    // so the timers are checked about four times a second and can be late by roughly that much.
    const int sig = sigtimedwait(&signals, &info, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig == SIGUSR1) SendSignOn(**sim);
    if (sig == SIGUSR2) ReportIntake(**sim);
    for (auto& p : schedule) {
      if (p.every <= 0 || std::chrono::steady_clock::now() < p.next) continue;
      p.act();
      // Counted from the end of the action, so a slow one pushes later rounds back and missed
      // rounds are not made up.
      p.next = std::chrono::steady_clock::now() + std::chrono::seconds(p.every);
    }
    if (broker_back && std::chrono::steady_clock::now() >= *broker_back) {
      broker_back.reset();
      // Must undo what the outage did: a frozen broker is thawed, while a killed one, including
      // "expire", is started again.
      report("broker return", broker_outage == "freeze" ? s.ThawBroker() : s.StartBroker());
      Say("broker back");
    }
    if (!registered && (*sim)->ExtensionRegistered()) {
      registered = true;
      Say("the agent registered its sign-on extension in Cloud Director");
    }
    const std::string summary = (*sim)->Summary();
    const auto now = std::chrono::steady_clock::now();
    // Prints at most one line a second. A change that comes too soon is not lost: `last_summary`
    // moves only on printing, so a later pass still sees the difference.
    if (summary != last_summary && now - last_print >= std::chrono::seconds(1)) {
      Say(summary);
      last_summary = summary;
      last_print = now;
      last_change = now;
    }
    // Waits for the registration, because before it the sign-on request would find no extension to
    // answer it.
    if (sso_after_walk && !sso_sent && registered) {
      // An agent that skips part of the inventory still gets its request once the pushes go quiet.
      const bool delivered = (*sim)->WalkDelivered();
      // Requiring a batch keeps the silence before the first push from counting as quiet. If the
      // last new summary was printed at 40 s and the walk is still incomplete, the request goes
      // out at about 50 s.
      if (delivered || ((*sim)->Batches() > 0 && now - last_change >= kQuiet)) {
        // Set whatever the outcome, so a failed request is not repeated; SIGUSR1 can send another.
        sso_sent = true;
        Say(delivered ? "the first walk has arrived completely" : "the pushes have gone quiet");
        SendSignOn(**sim);
      }
    }
  }
  Say("stopping");
  return 0;
}
