// quillmark-sim: the peers of the agent on one host, for trying the agent out and
// for end-to-end runs. Prints a live summary of what the management service
// received; SIGUSR1 sends one sign-on request through the broker; SIGINT or
// SIGTERM stops everything it started.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "core/files.h"
#include "fakes/sim/simulator.h"
#include "startup/flags.h"

namespace {

using quillmark::fakes::Simulator;

bool ParseInt(const std::string& name, const std::string& text, int* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (ec == std::errc() && end == text.data() + text.size()) return true;
  std::cerr << "invalid value \"" << text << "\" for flag -" << name << "\n";
  return false;
}

void Say(const std::string& text) {
  std::cout << "[sim] " << text << std::endl;
}

void SendSignOn(Simulator& sim) {
  Say("sending a sign-on request through the broker, as Cloud Director does:");
  auto answer = sim.SendSignOnRequest();
  std::cout << (answer ? *answer : answer.error().Text()) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, transport = "mqtt", brand = "quillmark", amqp_user, amqp_password_file;
  std::string orgs = "3", published = "2", vdcs = "1", vapps = "3", vms = "2", users = "3", roles = "2", amqp_port = "0";
  bool sso_after_walk = true;
  quillmark::startup::FlagSet flags("quillmark-sim");
  flags.String("dir", &dir, "folder where the agent's side finds the simulator (required)");
  flags.String("transport", &transport, "extension transport: mqtt (Mosquitto behind /messaging/mqtt) or amqp (RabbitMQ)");
  flags.String("brand", &brand, "the agent's brand name (sign-on requests go to /api/<brand>/sso)");
  flags.String("orgs", &orgs, "tenant organisations");
  flags.String("published-orgs", &published, "organisations with the plug-in (-1: all)");
  flags.String("vdcs-per-org", &vdcs, "VDCs per organisation");
  flags.String("vapps-per-vdc", &vapps, "vApps per VDC");
  flags.String("vms-per-vapp", &vms, "VMs per vApp");
  flags.String("users-per-org", &users, "users per organisation");
  flags.String("roles-per-org", &roles, "roles per organisation");
  flags.String("amqp-port", &amqp_port, "amqp: plain port of a running RabbitMQ on 127.0.0.1 (0: start a private one)");
  flags.String("amqp-user", &amqp_user, "amqp: account on that RabbitMQ");
  flags.String("amqp-password-file", &amqp_password_file, "amqp: file holding that account's password");
  flags.Bool("sso-after-walk", &sso_after_walk, "send one sign-on request once the first walk has arrived");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) {
    case quillmark::startup::FlagSet::Outcome::kOk: break;
    case quillmark::startup::FlagSet::Outcome::kHelp: return 0;
    case quillmark::startup::FlagSet::Outcome::kError: return 2;
  }
  Simulator::Options options;
  options.out_dir = dir;
  options.brand = brand;
  auto& inv = options.inventory;
  if (!ParseInt("orgs", orgs, &inv.orgs) || !ParseInt("published-orgs", published, &inv.published_orgs) ||
      !ParseInt("vdcs-per-org", vdcs, &inv.vdcs_per_org) || !ParseInt("vapps-per-vdc", vapps, &inv.vapps_per_vdc) ||
      !ParseInt("vms-per-vapp", vms, &inv.vms_per_vapp) || !ParseInt("users-per-org", users, &inv.users_per_org) ||
      !ParseInt("roles-per-org", roles, &inv.roles_per_org) || !ParseInt("amqp-port", amqp_port, &options.amqp_port)) {
    return 2;
  }
  if (dir.empty() || (transport != "mqtt" && transport != "amqp")) {
    std::cerr << "-dir is required and -transport is mqtt or amqp\n";
    flags.PrintUsage(std::cerr);
    return 2;
  }
  options.transport = transport == "amqp" ? Simulator::Transport::kAmqp : Simulator::Transport::kMqtt;
  if (options.amqp_port != 0) {
    auto password = quillmark::core::ReadFile(amqp_password_file);
    if (!password) {
      std::cerr << "-amqp-port needs -amqp-user and -amqp-password-file: " << password.error().Text() << "\n";
      return 2;
    }
    options.amqp_user = amqp_user;
    options.amqp_password = *password;
    while (!options.amqp_password.empty() && std::isspace(static_cast<unsigned char>(options.amqp_password.back()))) {
      options.amqp_password.pop_back();
    }
  }

  // Signals are taken here with sigwait, so every thread started below has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, sig);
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
  Say("ready; kill -USR1 " + std::to_string(::getpid()) + " sends a sign-on request");

  std::string last_summary;
  bool registered = false, sso_sent = false;
  auto last_print = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto last_change = last_print;
  constexpr auto kQuiet = std::chrono::seconds(10);
  const timespec tick{0, 250'000'000};
  for (;;) {
    siginfo_t info;
    const int sig = sigtimedwait(&signals, &info, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig == SIGUSR1) SendSignOn(**sim);
    if (!registered && (*sim)->ExtensionRegistered()) {
      registered = true;
      Say("the agent registered its sign-on extension in Cloud Director");
    }
    const std::string summary = (*sim)->Summary();
    const auto now = std::chrono::steady_clock::now();
    if (summary != last_summary && now - last_print >= std::chrono::seconds(1)) {
      Say(summary);
      last_summary = summary;
      last_print = now;
      last_change = now;
    }
    if (sso_after_walk && !sso_sent && registered) {
      // An agent that skips part of the inventory still gets its request once the pushes go quiet.
      const bool delivered = (*sim)->WalkDelivered();
      if (delivered || ((*sim)->Batches() > 0 && now - last_change >= kQuiet)) {
        sso_sent = true;
        Say(delivered ? "the first walk has arrived completely" : "the pushes have gone quiet");
        SendSignOn(**sim);
      }
    }
  }
  Say("stopping");
  return 0;
}
