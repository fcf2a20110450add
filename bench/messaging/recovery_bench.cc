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
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/logger.h"
#include "fakes/brokers/amqp_requester.h"
#include "fakes/brokers/mosquitto_broker.h"
#include "fakes/brokers/mqtt_requester.h"
#include "fakes/brokers/rabbitmq_broker.h"
#include "fakes/vcd/fake_vcd.h"
#include "http/client.h"
#include "messaging/amqp_config.h"
#include "messaging/mq_client.h"
#include "messaging/mqtt_message_handler.h"
#include "messaging/rmq.h"
#include "messaging/rmq_message_handler.h"
#include "sso_requests.h"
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
constexpr auto kReconnectEvery = 200ms;
constexpr auto kGiveUp = 60s;  // after the broker's return, without an answer

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "recovery_bench: %s\n", what.c_str());
  std::exit(1);
}

// Cloud Director's end of one transport.
class Link {
 public:
  virtual ~Link() = default;
  // Whether connected; when not, tries to connect (the caller paces the attempts).
  virtual bool Connect() = 0;
  // Sends request `id`; false when the connection is gone.
  virtual bool Send(const std::string& id) = 0;
  // Ids of answers that arrived, waiting at most `bound` for the first; false when
  // the connection is gone.
  virtual bool Receive(std::chrono::milliseconds bound, std::vector<std::string>& ids) = 0;
};

class AmqpLink final : public Link {
 public:
  AmqpLink(int port, std::string user, std::string password, std::string exchange, std::string key)
      : port_(port), user_(std::move(user)), password_(std::move(password)), exchange_(std::move(exchange)),
        key_(std::move(key)) {}

  bool Connect() override {
    if (requester_) return true;
    auto r = qm::fakes::AmqpRequester::Connect(port_, user_, password_);
    if (!r) return false;
    requester_ = std::move(*r);
    return true;
  }
  bool Send(const std::string& id) override {
    if (requester_ && requester_->Send(exchange_, key_, qm::bench::AmqpRequestBody(id), id, "replyExchange")) {
      return true;
    }
    requester_.reset();
    return false;
  }
  bool Receive(std::chrono::milliseconds bound, std::vector<std::string>& ids) override {
    if (!requester_) return false;
    const auto start = Clock::now();
    auto reply = requester_->Receive(bound);
    if (reply) {
      ids.push_back(reply->correlation_id);
      return true;
    }
    // Nothing in time, or the connection is gone: only a gone one fails early.
    if (Clock::now() - start < bound - 5ms) {
      requester_.reset();
      return false;
    }
    return true;
  }

 private:
  const int port_;
  const std::string user_, password_, exchange_, key_;
  std::unique_ptr<qm::fakes::AmqpRequester> requester_;
};

// On Paho directly: requests are published without waiting for the broker's
// acknowledgement, so a frozen broker does not stop the steady sending.
class MqttLink final : public Link {
 public:
  MqttLink(int port, std::string request_topic, std::string response_topic)
      : port_(port), request_topic_(std::move(request_topic)), response_topic_(std::move(response_topic)) {}
  ~MqttLink() override { Drop(); }

  bool Connect() override {
    if (client_ && client_->is_connected()) return true;
    Drop();
    try {
      client_ = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port_), "vcd-bench");
      client_->start_consuming();
      mqtt::connect_options opts;
      opts.set_mqtt_version(MQTTVERSION_3_1_1);
      opts.set_clean_session(true);
      opts.set_user_name("vcd");
      opts.set_password("vcd-pass");
      opts.set_connect_timeout(2);
      opts.set_keep_alive_interval(60);  // longer than a freeze: the link itself survives it
      opts.set_max_inflight(4096);
      if (!client_->connect(opts)->wait_for(3s) || !client_->subscribe(response_topic_, 1)->wait_for(3s)) {
        Drop();
        return false;
      }
    } catch (const std::exception&) {
      Drop();
      return false;
    }
    return true;
  }
  bool Send(const std::string& id) override {
    if (!client_ || !client_->is_connected()) return false;
    try {
      const auto body = qm::fakes::MqttRequester::RequestEnvelope(id, "urn:vcloud:user:0000", "urn:vcloud:org:0000",
                                                                 "/api/demo/sso", "lang=en&embedded=true");
      client_->publish(request_topic_, body.data(), body.size(), 1, false);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  bool Receive(std::chrono::milliseconds bound, std::vector<std::string>& ids) override {
    if (!client_) return false;
    mqtt::const_message_ptr msg;
    if (client_->try_consume_message_for(&msg, bound) && msg) ids.push_back(qm::bench::RequestIdOf(msg->to_string()));
    while (client_->try_consume_message(&msg) && msg) ids.push_back(qm::bench::RequestIdOf(msg->to_string()));
    return client_->is_connected();
  }

 private:
  void Drop() {
    if (!client_) return;
    try {
      if (client_->is_connected()) client_->disconnect()->wait_for(1s);
    } catch (const std::exception&) {
    }
    client_.reset();
  }

  const int port_;
  const std::string request_topic_, response_topic_;
  std::unique_ptr<mqtt::async_client> client_;
};

struct Sent {
  Clock::time_point at;
  int answers = 0;
};

struct Outcome {
  double recover_seconds = -1;  // never answered again
  int answered_twice = 0;
  int lost_while_up = 0;
  int lost_in_fault = 0;
  int sent = 0;
};

// Sends at a steady rate and keeps what came back, on a thread of its own (the
// brokers' processes must be started by the main thread: they die with the
// thread that started them).
class SteadyRequester {
 public:
  explicit SteadyRequester(Link& link) : link_(link) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) Turn();
    });
  }

  // Stops sending, or starts again; answers are taken in throughout.
  void Sending(bool on) { sending_ = on; }
  // Polls until `done` holds or `bound` passed.
  void WaitUntil(const std::function<bool()>& done, Clock::duration bound) const {
    const auto end = Clock::now() + bound;
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  }

  // What was sent since the last call, with the answers each had.
  std::map<std::string, Sent> TakeRequests() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  // The first answer received at or after `t`.
  std::optional<Clock::time_point> FirstAnswerAfter(Clock::time_point t) const {
    std::lock_guard lock(mutex_);
    auto it = std::lower_bound(answers_.begin(), answers_.end(), t);
    if (it == answers_.end()) return std::nullopt;
    return *it;
  }

 private:
  void Turn() {
    const auto now = Clock::now();
    if (now >= next_send_) {
      next_send_ += kPeriod;
      if (next_send_ < now) next_send_ = now + kPeriod;
      if (sending_) Send();
    }
    Receive();
  }

  bool Connected() {
    if (connected_) return true;
    if (Clock::now() < next_connect_) return false;
    next_connect_ = Clock::now() + kReconnectEvery;
    connected_ = link_.Connect();
    return connected_;
  }

  void Send() {
    const std::string id = "b-" + std::to_string(++count_);
    {
      std::lock_guard lock(mutex_);
      sent_[id] = Sent{Clock::now(), 0};
    }
    if (Connected() && !link_.Send(id)) connected_ = false;
  }

  void Receive() {
    while (Clock::now() < next_send_) {
      if (!Connected()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_send_ - Clock::now());
      std::vector<std::string> ids;
      connected_ = link_.Receive(std::max(left, 1ms), ids);
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      for (const auto& id : ids) {
        auto it = sent_.find(id);
        if (it == sent_.end()) continue;
        ++it->second.answers;
        answers_.push_back(now);
      }
    }
  }

  Link& link_;
  std::atomic<bool> sending_{true};
  // Used by the requester's thread only.
  bool connected_ = false;
  Clock::time_point next_send_ = Clock::now();
  Clock::time_point next_connect_{};
  int count_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Sent> sent_;
  std::vector<Clock::time_point> answers_;  // in arrival order
  std::jthread thread_;  // last: stops before the rest goes
};

// `fault` breaks the broker and brings it back, giving the moment it accepts
// connections again; the requester keeps sending meanwhile.
Outcome Measure(SteadyRequester& requester, const std::function<Clock::time_point()>& fault) {
  std::this_thread::sleep_for(kSteady);
  const auto fault_at = Clock::now();
  const auto up = fault();
  requester.WaitUntil([&] { return requester.FirstAnswerAfter(up).has_value(); }, kGiveUp);
  const auto first = requester.FirstAnswerAfter(up);
  std::this_thread::sleep_for(kSteady);
  requester.Sending(false);
  std::this_thread::sleep_for(kDrain);
  const auto requests = requester.TakeRequests();
  requester.Sending(true);

  Outcome out;
  if (first) out.recover_seconds = Seconds(*first - up);
  const auto window_start = fault_at - kInFlightMargin;
  const auto window_end = first.value_or(Clock::time_point::max());
  for (const auto& [id, s] : requests) {
    ++out.sent;
    if (s.answers > 1) ++out.answered_twice;
    if (s.answers > 0) continue;
    if (s.at >= window_start && s.at < window_end) {
      ++out.lost_in_fault;
    } else {
      ++out.lost_while_up;
    }
  }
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
  SteadyRequester requester(link);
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
  options.mqtt_broker = {"127.0.0.1", b.WssPort(), true, b.CaFile()};
  options.record_requests = false;
  auto vcd = qm::fakes::FakeVcd::Start(std::move(options));
  if (!vcd) Die("cloud director: " + vcd.error().Text());
  qm::http::Config http_config;
  http_config.ca_file = (*vcd)->CaFile();
  auto tokens = qm::vcd_client::NewProvider((*vcd)->Login(), (*vcd)->Password(), "39.0",
                                            (*vcd)->BaseUrl() + "/cloudapi/1.0.0/sessions/provider", "",
                                            qm::http::NewClient(http_config, "recovery-bench/1", qm::core::SystemClock()));
  if (!tokens) Die("session: " + tokens.error().Text());
  auto client = qm::messaging::NewMQClient(http_config, "37.1", (*vcd)->BaseUrl(), *tokens, qm::core::SystemClock());
  auto handler = std::make_shared<qm::messaging::MqttMessageHandler>(std::make_shared<qm::bench::FixedSsoExtension>(),
                                                                      *client, "bench", "sso", "0.0.1");
  client->Subscribe(qm::messaging::MqttRequestTopic("bench", "sso", "0.0.1"), handler);
  client->Connect("bench", "sso", "0.0.1", token);

  MqttLink link(b.PlainPort(), qm::messaging::MqttRequestTopic("bench", "sso", "0.0.1"),
                qm::messaging::MqttResponseTopic("bench", "sso", "0.0.1"));
  SteadyRequester requester(link);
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
