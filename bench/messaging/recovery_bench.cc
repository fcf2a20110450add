// Sign-on through broker faults, timed by the wall clock. For each fault the
// requester sends sign-on requests at a steady rate throughout, and the report
// gives the time from the broker accepting connections again to the first answer,
// requests answered twice, and requests lost while the agent's queue existed and
// the broker stayed up (requests caught in flight by the fault are counted apart:
// the acknowledgement goes before the reply, so some loss there is by design).
//
// AMQP: the agent's consumer with its production settings (heartbeat 10 s, dial
// and method time-outs 30 s, recovery every 5 s) and the sign-on handler settings
// of the legacy registrator (prefetch 16).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/logger.h"
#include "fakes/brokers/amqp_requester.h"
#include "fakes/brokers/rabbitmq_broker.h"
#include "messaging/amqp_config.h"
#include "messaging/rmq.h"
#include "messaging/rmq_message_handler.h"
#include "vcd_extensions/registrator.h"

namespace qm = quillmark;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPeriod = 50ms;  // 20 requests per second
constexpr auto kSteady = 5s;    // before the fault and after the first answer
constexpr auto kDrain = 10s;    // for answers still on their way at the end
constexpr auto kInFlightMargin = 1s;  // requests sent this long before a fault count as caught in it
const std::string kSsoBody = R"({"sso_link":"https://console.example/sso?token=0123456789abcdef"})";

class TrivialExtension final : public qm::vcd_client::Extension {
 public:
  qm::vcd_client::Response Handle(const qm::vcd_client::Request&) override {
    return {200,
            {{"Content-Length", std::to_string(kSsoBody.size())}, {"Content-Type", "application/*+json;version=33.0"}},
            kSsoBody};
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Sent {
  Clock::time_point at;
  int answers = 0;
};

struct Outcome {
  double recover_seconds = -1;  // none: never answered again
  int answered_twice = 0;
  int lost_while_up = 0;
  int lost_in_fault = 0;
  int sent = 0;
};

// Cloud Director's side: sends at a steady rate, reconnecting after the broker
// went away, and keeps what came back.
class SteadyRequester {
 public:
  SteadyRequester(qm::fakes::RabbitMqBroker& broker, std::string exchange, std::string key)
      : broker_(broker), exchange_(std::move(exchange)), key_(std::move(key)) {}

  // Sends and receives until `until` returns true (checked every turn).
  template <class Pred>
  void RunUntil(Pred until) {
    while (!until()) Turn();
  }
  void RunFor(Clock::duration d) {
    const auto end = Clock::now() + d;
    RunUntil([&] { return Clock::now() >= end; });
  }

  std::map<std::string, Sent>& Requests() { return sent_; }
  // The first answer received at or after `t`.
  std::optional<Clock::time_point> FirstAnswerAfter(Clock::time_point t) const {
    for (auto a : answers_) {
      if (a >= t) return a;
    }
    return std::nullopt;
  }

 private:
  void Turn() {
    const auto now = Clock::now();
    if (now >= next_send_) {
      next_send_ += kPeriod;
      if (next_send_ < now) next_send_ = now + kPeriod;
      Send();
    }
    Receive();
  }

  void Send() {
    const std::string id = "b-" + std::to_string(++count_);
    sent_[id] = Sent{Clock::now(), 0};
    if (!Connected()) return;
    const std::string body = R"([{"id":")" + id + R"(","requestUri":"/api/bench/sso","queryString":""},)" +
                             R"({"user":"u","org":"o"},{}])";
    if (!requester_->Send(exchange_, key_, body, id, "replyExchange")) requester_.reset();
  }

  void Receive() {
    if (!Connected()) {
      std::this_thread::sleep_for(10ms);
      return;
    }
    const auto until = next_send_;
    while (requester_ && Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto reply = requester_->Receive(std::max(left, 1ms));
      if (!reply) {
        // Either nothing came in time or the connection is gone; only a gone
        // connection fails at once.
        if (Clock::now() < until - 5ms) requester_.reset();
        return;
      }
      auto it = sent_.find(reply->correlation_id);
      if (it == sent_.end()) continue;
      ++it->second.answers;
      answers_.push_back(Clock::now());
    }
  }

  bool Connected() {
    if (requester_) return true;
    if (Clock::now() < next_connect_) return false;
    next_connect_ = Clock::now() + 200ms;
    auto r = qm::fakes::AmqpRequester::Connect(broker_.AmqpPort(), broker_.User(), broker_.Password());
    if (!r) return false;
    requester_ = std::move(*r);
    return true;
  }

  qm::fakes::RabbitMqBroker& broker_;
  const std::string exchange_, key_;
  std::unique_ptr<qm::fakes::AmqpRequester> requester_;
  Clock::time_point next_send_ = Clock::now();
  Clock::time_point next_connect_{};
  int count_ = 0;
  std::map<std::string, Sent> sent_;
  std::vector<Clock::time_point> answers_;
};

// `fault` breaks the broker and brings it back, giving the moment it accepts
// connections again.
template <class Fault>
Outcome Measure(SteadyRequester& requester, Fault fault) {
  requester.RunFor(kSteady);
  const auto fault_at = Clock::now();
  Clock::time_point up{};
  std::atomic<bool> back{false};
  std::thread breaker([&] {
    up = fault();
    back = true;
  });
  // The requester keeps sending through the whole outage.
  requester.RunUntil([&] { return back.load(); });
  breaker.join();
  const auto answered = [&] { return requester.FirstAnswerAfter(up).has_value(); };
  const auto give_up = Clock::now() + 60s;
  requester.RunUntil([&] { return answered() || Clock::now() > give_up; });
  const auto first = requester.FirstAnswerAfter(up);
  requester.RunFor(kSteady);
  const auto end_of_sending = Clock::now();
  // Drain answers still on their way; nothing new is sent after the end.
  requester.RunFor(kDrain);

  Outcome out;
  if (first) out.recover_seconds = Seconds(*first - up);
  const auto fault_window_start = fault_at - kInFlightMargin;
  const auto fault_window_end = first.value_or(Clock::time_point::max());
  for (const auto& [id, s] : requester.Requests()) {
    if (s.at >= end_of_sending) continue;
    ++out.sent;
    if (s.answers > 1) ++out.answered_twice;
    if (s.answers > 0) continue;
    if (s.at >= fault_window_start && s.at < fault_window_end) {
      ++out.lost_in_fault;
    } else {
      ++out.lost_while_up;
    }
  }
  requester.Requests().clear();
  return out;
}

void Report(const std::string& name, const Outcome& o) {
  std::printf("%-12s sent %d, recovered in %.2f s, answered twice %d, lost while up %d, lost in the fault %d\n",
              name.c_str(), o.sent, o.recover_seconds, o.answered_twice, o.lost_while_up, o.lost_in_fault);
}

int RunAmqp(int& answered_twice, int& lost_while_up) {
  auto broker = qm::fakes::RabbitMqBroker::Start({});
  if (!broker) {
    std::fprintf(stderr, "rabbitmq: %s\n", broker.error().Text().c_str());
    return 1;
  }
  qm::fakes::RabbitMqBroker& b = **broker;
  const auto config =
      qm::messaging::ConfigFromAmqpSettings({"127.0.0.1", b.AmqpPort(), false, "/", ""}, b.User(), b.Password(), false);
  auto rmq = qm::messaging::NewRmq(config, qm::core::SystemClock(), qm::messaging::RmqOptions{});
  if (!rmq) {
    std::fprintf(stderr, "consumer: %s\n", rmq.error().Text().c_str());
    return 1;
  }
  const auto names = qm::vcd_extensions::MakeLegacyServiceNames("bench", {"sso", "sso"});
  if (auto st = (*rmq)->Register(qm::vcd_extensions::MakeHandlerConfig(names),
                                 std::make_shared<qm::messaging::RmqMessageHandler>(std::make_shared<TrivialExtension>()));
      !st) {
    std::fprintf(stderr, "register: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::thread run([&] { (void)(*rmq)->Run(); });

  SteadyRequester requester(b, names.Exchange, names.Queue);
  requester.RunUntil([&] { return requester.FirstAnswerAfter(Clock::time_point{}).has_value(); });

  const Outcome kill = Measure(requester, [&] {
    b.Kill();
    std::this_thread::sleep_for(3s);
    (void)b.Restart();
    return Clock::now();
  });
  Report("amqp kill", kill);
  const Outcome stop = Measure(requester, [&] {
    b.Freeze();
    std::this_thread::sleep_for(30s);
    b.Thaw();
    return Clock::now();
  });
  Report("amqp stop", stop);

  (*rmq)->Stop();
  run.join();
  std::printf("figure mq_recover_seconds_amqp_kill %.2f\n", kill.recover_seconds);
  std::printf("figure mq_recover_seconds_amqp_stop %.2f\n", stop.recover_seconds);
  std::printf("figure sso_lost_in_fault_amqp %d\n", kill.lost_in_fault + stop.lost_in_fault);
  answered_twice += kill.answered_twice + stop.answered_twice;
  lost_while_up += kill.lost_while_up + stop.lost_while_up;
  return 0;
}

}  // namespace

int main() {
  qm::core::DefaultLogger().SetLevel(qm::core::Level::kError);
  int answered_twice = 0, lost_while_up = 0;
  if (int rc = RunAmqp(answered_twice, lost_while_up); rc != 0) return rc;
  std::printf("figure sso_answered_twice %d\n", answered_twice);
  std::printf("figure sso_lost_while_up %d\n", lost_while_up);
  return 0;
}
