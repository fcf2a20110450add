#pragma once

// Cloud Director's side of sign-on under faults, shared by the benches that break
// brokers and agents: a requester that sends at a steady rate on a thread of its
// own, reconnecting when the broker goes away, and the accounting of what came back.
// A request sent inside a fault window may go unanswered by design (nobody holds
// the queue or subscription, or the acknowledgement went before the reply); one sent
// outside every window and never answered is lost while up.
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/brokers/amqp_requester.h"
#include "fakes/brokers/mqtt_requester.h"
#include "sso_requests.h"

namespace quillmark::bench {

using SteadyClock = std::chrono::steady_clock;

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

// Where a request goes and who asks: the legacy extension's exchange and key, or
// the cloud API extension's topics, and the caller.
struct Caller {
  std::string path = "/api/demo/sso";
  std::string user = "urn:vcloud:user:0000";
  std::string org = "urn:vcloud:org:0000";
};

class AmqpLink final : public Link {
 public:
  AmqpLink(int port, std::string user, std::string password, std::string exchange, std::string key,
           Caller caller = {})
      : port_(port), user_(std::move(user)), password_(std::move(password)), exchange_(std::move(exchange)),
        key_(std::move(key)), caller_(std::move(caller)) {}

  bool Connect() override {
    if (requester_) return true;
    auto r = fakes::AmqpRequester::Connect(port_, user_, password_);
    if (!r) return false;
    requester_ = std::move(*r);
    return true;
  }
  bool Send(const std::string& id) override {
    if (requester_ &&
        requester_->Send(exchange_, key_, AmqpRequestBody(id, caller_.path, caller_.user, caller_.org), id,
                         "replyExchange")) {
      return true;
    }
    requester_.reset();
    return false;
  }
  bool Receive(std::chrono::milliseconds bound, std::vector<std::string>& ids) override {
    if (!requester_) return false;
    const auto start = SteadyClock::now();
    auto reply = requester_->Receive(bound);
    if (reply) {
      ids.push_back(reply->correlation_id);
      return true;
    }
    // Nothing in time, or the connection is gone: only a gone one fails early.
    if (SteadyClock::now() - start < bound - std::chrono::milliseconds(5)) {
      requester_.reset();
      return false;
    }
    return true;
  }

 private:
  const int port_;
  const std::string user_, password_, exchange_, key_;
  const Caller caller_;
  std::unique_ptr<fakes::AmqpRequester> requester_;
};

// On Paho directly: requests are published without waiting for the broker's
// acknowledgement, so a frozen broker does not stop the steady sending.
class MqttLink final : public Link {
 public:
  MqttLink(int port, std::string user, std::string password, std::string request_topic, std::string response_topic,
           Caller caller = {})
      : port_(port), user_(std::move(user)), password_(std::move(password)),
        request_topic_(std::move(request_topic)), response_topic_(std::move(response_topic)),
        caller_(std::move(caller)) {}
  ~MqttLink() override { Drop(); }

  bool Connect() override {
    using namespace std::chrono_literals;
    if (client_ && client_->is_connected()) return true;
    Drop();
    try {
      client_ = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port_), "vcd-bench");
      client_->start_consuming();
      mqtt::connect_options opts;
      opts.set_mqtt_version(MQTTVERSION_3_1_1);
      opts.set_clean_session(true);
      opts.set_user_name(user_);
      opts.set_password(password_);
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
      const auto body = fakes::MqttRequester::RequestEnvelope(id, caller_.user, caller_.org, caller_.path,
                                                              "lang=en&embedded=true");
      client_->publish(request_topic_, body.data(), body.size(), 1, false);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  bool Receive(std::chrono::milliseconds bound, std::vector<std::string>& ids) override {
    if (!client_) return false;
    mqtt::const_message_ptr msg;
    if (client_->try_consume_message_for(&msg, bound) && msg) ids.push_back(RequestIdOf(msg->to_string()));
    while (client_->try_consume_message(&msg) && msg) ids.push_back(RequestIdOf(msg->to_string()));
    return client_->is_connected();
  }

 private:
  void Drop() {
    using namespace std::chrono_literals;
    if (!client_) return;
    try {
      if (client_->is_connected()) client_->disconnect()->wait_for(1s);
    } catch (const std::exception&) {
    }
    client_.reset();
  }

  const int port_;
  const std::string user_, password_, request_topic_, response_topic_;
  const Caller caller_;
  std::unique_ptr<mqtt::async_client> client_;
};

struct Sent {
  SteadyClock::time_point at;
  int answers = 0;
  bool reached_broker = false;  // the link took it; false while the requester was disconnected
};

// What was sent and what came back, with the times; not thread-safe.
class Ledger {
 public:
  void Sent(const std::string& id, SteadyClock::time_point at) { sent_[id] = bench::Sent{at, 0}; }
  void Reached(const std::string& id, bool reached) { sent_[id].reached_broker = reached; }
  // An answer to request `id` arrived at `at`; answers to requests it never sent are ignored.
  void Answered(const std::string& id, SteadyClock::time_point at) {
    auto it = sent_.find(id);
    if (it == sent_.end()) return;
    ++it->second.answers;
    answers_.push_back({at, it->second.at});
  }
  // What was sent since the last call, with the answers each had.
  std::map<std::string, bench::Sent> Take() { return std::exchange(sent_, {}); }
  // The first answer received at or after `t` to a request sent at or after
  // `sent_since`. An answer to a request from before a fault may still arrive
  // after the broker or agent is back (it was on its way), so it proves nothing
  // about the recovery.
  std::optional<SteadyClock::time_point> FirstAnswerAfter(SteadyClock::time_point t,
                                                          SteadyClock::time_point sent_since = {}) const {
    auto it = std::lower_bound(answers_.begin(), answers_.end(), t,
                               [](const Answer& a, SteadyClock::time_point at) { return a.at < at; });
    for (; it != answers_.end(); ++it) {
      if (it->sent >= sent_since) return it->at;
    }
    return std::nullopt;
  }

 private:
  struct Answer {
    SteadyClock::time_point at;
    SteadyClock::time_point sent;  // of the request it answers
  };
  std::map<std::string, bench::Sent> sent_;
  std::vector<Answer> answers_;  // in arrival order
};

// Sends one request every `period` and keeps what came back, on a thread of its
// own (the brokers' processes must be started by the main thread: they die with
// the thread that started them).
class SteadyRequester {
 public:
  SteadyRequester(Link& link, std::chrono::milliseconds period) : link_(link), period_(period) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) Turn();
    });
  }

  // Stops sending, or starts again; answers are taken in throughout.
  void Sending(bool on) { sending_ = on; }
  // Polls until `done` holds or `bound` passed.
  void WaitUntil(const std::function<bool()>& done, SteadyClock::duration bound) const {
    const auto end = SteadyClock::now() + bound;
    while (!done() && SteadyClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // What was sent since the last call, with the answers each had.
  std::map<std::string, Sent> TakeRequests() {
    std::lock_guard lock(mutex_);
    return ledger_.Take();
  }
  // See Ledger::FirstAnswerAfter.
  std::optional<SteadyClock::time_point> FirstAnswerAfter(SteadyClock::time_point t,
                                                          SteadyClock::time_point sent_since = {}) const {
    std::lock_guard lock(mutex_);
    return ledger_.FirstAnswerAfter(t, sent_since);
  }

 private:
  static constexpr std::chrono::milliseconds kReconnectEvery{200};

  void Turn() {
    const auto now = SteadyClock::now();
    if (now >= next_send_) {
      next_send_ += period_;
      if (next_send_ < now) next_send_ = now + period_;
      if (sending_) Send();
    }
    Receive();
  }

  bool Connected() {
    if (connected_) return true;
    if (SteadyClock::now() < next_connect_) return false;
    next_connect_ = SteadyClock::now() + kReconnectEvery;
    connected_ = link_.Connect();
    return connected_;
  }

  void Send() {
    const std::string id = "b-" + std::to_string(++count_);
    {
      std::lock_guard lock(mutex_);
      ledger_.Sent(id, SteadyClock::now());
    }
    const bool sent = Connected() && link_.Send(id);
    if (!sent) connected_ = false;
    std::lock_guard lock(mutex_);
    ledger_.Reached(id, sent);
  }

  void Receive() {
    using namespace std::chrono;
    while (SteadyClock::now() < next_send_) {
      if (!Connected()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const auto left = duration_cast<milliseconds>(next_send_ - SteadyClock::now());
      std::vector<std::string> ids;
      connected_ = link_.Receive(std::max(left, 1ms), ids);
      const auto now = SteadyClock::now();
      std::lock_guard lock(mutex_);
      for (const auto& id : ids) ledger_.Answered(id, now);
    }
  }

  Link& link_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> sending_{true};
  // Used by the requester's thread only.
  bool connected_ = false;
  SteadyClock::time_point next_send_ = SteadyClock::now();
  SteadyClock::time_point next_connect_{};
  int count_ = 0;
  mutable std::mutex mutex_;
  Ledger ledger_;
  std::jthread thread_;  // last: stops before the rest goes
};

// From shortly before a fault until the first answer after it.
struct FaultWindow {
  SteadyClock::time_point from;
  SteadyClock::time_point to = SteadyClock::time_point::max();
};

struct Tally {
  int sent = 0;
  int answered_twice = 0;
  int lost_while_up = 0;
  int lost_in_fault = 0;
  std::vector<std::string> lost_while_up_ids;
};

inline Tally Count(const std::map<std::string, Sent>& requests, const std::vector<FaultWindow>& faults) {
  Tally out;
  for (const auto& [id, s] : requests) {
    ++out.sent;
    if (s.answers > 1) ++out.answered_twice;
    if (s.answers > 0) continue;
    const bool in_fault =
        std::any_of(faults.begin(), faults.end(), [&](const FaultWindow& w) { return s.at >= w.from && s.at < w.to; });
    ++(in_fault ? out.lost_in_fault : out.lost_while_up);
    if (!in_fault) out.lost_while_up_ids.push_back(id);
  }
  return out;
}

}  // namespace quillmark::bench
