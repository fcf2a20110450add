// Sign-on through broker faults, timed by the wall clock. For each fault the
// requester (Cloud Director's side) sends sign-on requests at a steady rate
// throughout, reconnecting when the broker goes away, and the report gives the
// time from the broker accepting connections again to the first answer, requests
// answered twice, and requests lost while the agent's queue or subscription
// existed and the broker stayed up. Requests sent from shortly before the fault
// until the first answer after it are counted apart: the acknowledgement goes
// before the reply, and requests published while the agent has no queue or
// subscription have nobody to reach, so some loss there is by design.
//
// AMQP: the agent's consumer with its production settings (heartbeat 10 s, dial
// and method time-outs 30 s, recovery every 5 s) and the sign-on handler settings
// of the legacy registrator (prefetch 16). MQTT: the agent's client with its
// production settings (keep-alive 30 s, connect time-out 30 s, retry every second)
// through the fake Cloud Director's relay, with session tokens from its login.
//
// Faults: SIGKILL then restart after 3 s; SIGSTOP for 30 s then SIGCONT; for MQTT
// also a stop with Cloud Director's session tokens expired before the restart.
// `--short` leaves out the 30 s freezes; `--log` shows the agent's log.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/logger.h"
#include "fakes/brokers/mosquitto_broker.h"
#include "fakes/brokers/rabbitmq_broker.h"
#include "fakes/vcd/broker_relay.h"
#include "fakes/vcd/fake_vcd.h"
#include "fakes/vcd/vcd_connection.h"
#include "http/client.h"
#include "messaging/amqp_config.h"
#include "messaging/mq_client.h"
#include "messaging/mqtt_message_handler.h"
#include "messaging/rmq.h"
#include "messaging/rmq_message_handler.h"
#include "sso_requests.h"
#include "steady_requester.h"
#include "vcd_client/vcd_auth.h"
#include "vcd_extensions/registrator.h"

namespace qm = quillmark;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPeriod = 50ms;        // 20 requests per second
constexpr auto kSteady = 3s;          // before the fault and after the first answer
constexpr auto kDrain = 3s;           // for answers still on their way at the end
constexpr auto kInFlightMargin = 1s;  // requests sent this long before a fault count as caught in it
constexpr auto kGiveUp = 60s;  // after the broker's return, without an answer

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "recovery_bench: %s\n", what.c_str());
  std::exit(1);
}

using qm::bench::AmqpLink;
using qm::bench::FaultWindow;
using qm::bench::MqttLink;
using qm::bench::SteadyRequester;

struct Outcome {
  double recover_seconds = -1;  // never answered again
  int answered_twice = 0;
  int lost_while_up = 0;
  int lost_in_fault = 0;
  int sent = 0;
};

// `fault` breaks the broker and brings it back, giving the moment it accepts
// connections again; the requester keeps sending meanwhile.
Outcome Measure(SteadyRequester& requester, const std::function<Clock::time_point()>& fault) {
  std::this_thread::sleep_for(kSteady);
  const auto fault_at = Clock::now();
  const auto up = fault();
  requester.WaitUntil([&] { return requester.FirstAnswerAfter(up, fault_at).has_value(); }, kGiveUp);
  const auto first = requester.FirstAnswerAfter(up, fault_at);
  std::this_thread::sleep_for(kSteady);
  requester.Sending(false);
  std::this_thread::sleep_for(kDrain);
  const auto requests = requester.TakeRequests();
  requester.Sending(true);

  Outcome out;
  if (first) out.recover_seconds = Seconds(*first - up);
  const auto tally =
      qm::bench::Count(requests, {FaultWindow{fault_at - kInFlightMargin, first.value_or(Clock::time_point::max())}});
  out.sent = tally.sent;
  out.answered_twice = tally.answered_twice;
  out.lost_while_up = tally.lost_while_up;
  out.lost_in_fault = tally.lost_in_fault;
  return out;
}

void Report(const std::string& name, const Outcome& o) {
  std::printf("%-13s sent %4d, recovered in %6.2f s, answered twice %d, lost while up %d, lost in the fault %d\n",
              name.c_str(), o.sent, o.recover_seconds, o.answered_twice, o.lost_while_up, o.lost_in_fault);
  std::fflush(stdout);
}

struct Totals {
  std::map<std::string, double> recover;  // by figure name
  int answered_twice = 0, lost_while_up = 0;
  std::map<std::string, int> lost_in_fault;  // by transport
  void Add(const std::string& transport, const std::string& fault, const Outcome& o) {
    Report(transport + " " + fault, o);
    recover["mq_recover_seconds_" + transport + "_" + fault] = o.recover_seconds;
    answered_twice += o.answered_twice;
    lost_while_up += o.lost_while_up;
    lost_in_fault[transport] += o.lost_in_fault;
  }
};

// Waits until the first answer comes through.
void WarmUp(SteadyRequester& requester, const char* transport) {
  requester.WaitUntil([&] { return requester.FirstAnswerAfter({}).has_value(); }, 60s);
  if (!requester.FirstAnswerAfter({})) Die(std::string(transport) + ": no first answer");
  requester.TakeRequests();
}

template <class Broker>
Clock::time_point Restarted(Broker& b) {
  if (auto st = b.Restart(); !st) Die("restart: " + st.error().Text());
  return Clock::now();
}

template <class Broker>
Clock::time_point KillAndRestart(Broker& b) {
  b.Kill();
  std::this_thread::sleep_for(3s);
  return Restarted(b);
}

template <class Broker>
Clock::time_point Freeze30s(Broker& b) {
  b.Freeze();
  std::this_thread::sleep_for(30s);
  b.Thaw();
  return Clock::now();
}

void RunAmqp(bool freeze, Totals& totals) {
  auto broker = qm::fakes::RabbitMqBroker::Start({});
  if (!broker) Die("rabbitmq: " + broker.error().Text());
  qm::fakes::RabbitMqBroker& b = **broker;
  const auto config =
      qm::messaging::ConfigFromAmqpSettings({"127.0.0.1", b.AmqpPort(), false, "/", ""}, b.User(), b.Password(), false);
  auto rmq = qm::messaging::NewRmq(config, qm::core::SystemClock(), qm::messaging::RmqOptions{});
  if (!rmq) Die("consumer: " + rmq.error().Text());
  const auto names = qm::vcd_extensions::MakeLegacyServiceNames("bench", {"sso", "sso"});
  if (auto st = (*rmq)->Register(
          qm::vcd_extensions::MakeHandlerConfig(names),
          std::make_shared<qm::messaging::RmqMessageHandler>(std::make_shared<qm::bench::FixedSsoExtension>()));
      !st) {
    Die("register: " + st.error().Text());
  }
  std::thread run([&] { (void)(*rmq)->Run(); });

  AmqpLink link(b.AmqpPort(), b.User(), b.Password(), names.Exchange, names.Queue);
  SteadyRequester requester(link, kPeriod);
  WarmUp(requester, "amqp");
  totals.Add("amqp", "kill", Measure(requester, [&] { return KillAndRestart(b); }));
  if (freeze) totals.Add("amqp", "stop", Measure(requester, [&] { return Freeze30s(b); }));
  (*rmq)->Stop();
  run.join();
}

void RunMqtt(bool freeze, Totals& totals) {
  const std::string user = "bench/sso/0.0.1", token = "ext-token-0123456789";
  auto broker = qm::fakes::MosquittoBroker::Start({{user, token}, {"vcd", "vcd-pass"}});
  if (!broker) Die("mosquitto: " + broker.error().Text());
  qm::fakes::MosquittoBroker& b = **broker;
  // The agent reaches the broker through Cloud Director, which checks its session
  // token on the WebSocket upgrade.
  qm::fakes::FakeVcd::Options options;
  qm::fakes::ServeBrokerOf(options, b);
  options.record_requests = false;
  auto vcd = qm::fakes::FakeVcd::Start(std::move(options));
  if (!vcd) Die("cloud director: " + vcd.error().Text());
  auto tokens = qm::fakes::ProviderTokens(**vcd, qm::core::SystemClock());
  if (!tokens) Die("session: " + tokens.error().Text());
  auto client = qm::messaging::NewMQClient(qm::fakes::TrustingVcd(**vcd), "37.1", (*vcd)->BaseUrl(), *tokens, qm::core::SystemClock());
  auto handler = std::make_shared<qm::messaging::MqttMessageHandler>(std::make_shared<qm::bench::FixedSsoExtension>(),
                                                                      *client, "bench", "sso", "0.0.1");
  client->Subscribe(qm::messaging::MqttRequestTopic("bench", "sso", "0.0.1"), handler);
  client->Connect("bench", "sso", "0.0.1", token);

  MqttLink link(b.PlainPort(), "vcd", "vcd-pass", qm::messaging::MqttRequestTopic("bench", "sso", "0.0.1"),
                qm::messaging::MqttResponseTopic("bench", "sso", "0.0.1"));
  SteadyRequester requester(link, kPeriod);
  WarmUp(requester, "mqtt");
  totals.Add("mqtt", "kill", Measure(requester, [&] { return KillAndRestart(b); }));
  if (freeze) totals.Add("mqtt", "stop", Measure(requester, [&] { return Freeze30s(b); }));
  const int issued = (*vcd)->TokensIssued();
  totals.Add("mqtt", "expired", Measure(requester, [&] {
               b.Stop();
               std::this_thread::sleep_for(3s);
               (*vcd)->ExpireTokens();
               return Restarted(b);
             }));
  if ((*vcd)->TokensIssued() == issued) std::printf("mqtt expired: no new session was opened\n");
  client.reset();
}

}  // namespace

int main(int argc, char** argv) {
  bool freeze = true, log = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0) freeze = false;
    if (std::strcmp(argv[i], "--log") == 0) log = true;
  }
  // The agent's own reports of the faults are expected; `--log` shows them.
  qm::core::DefaultLogger().SetLevel(log ? qm::core::Level::kInfo : qm::core::Level::kFatal);
  std::printf("recovery_bench: %d requests/s throughout; recovery = broker accepting again -> first answer%s\n",
              static_cast<int>(1s / kPeriod), freeze ? "" : " (short: no 30 s freezes)");
  Totals totals;
  RunAmqp(freeze, totals);
  RunMqtt(freeze, totals);
  for (const auto& [transport, lost] : totals.lost_in_fault) std::printf("figure sso_lost_in_fault_%s %d\n", transport.c_str(), lost);
  for (const auto& [name, seconds] : totals.recover) std::printf("figure %s %.2f\n", name.c_str(), seconds);
  std::printf("figure sso_answered_twice %d\n", totals.answered_twice);
  std::printf("figure sso_lost_while_up %d\n", totals.lost_while_up);
  return 0;
}
