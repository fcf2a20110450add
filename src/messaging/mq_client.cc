#include "messaging/mq_client.h"

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"
#include "messaging/tcp_nodelay.h"
#include "messaging/tls_floor.h"

namespace quillmark::messaging {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAlive = 30s;
constexpr auto kConnectTimeout = 30s;
constexpr auto kConnectRetry = 1s;
constexpr auto kMaxRefusalBackoff = 60s;
// While refusals go on, one warning per this much time.
constexpr auto kRefusalWarningEvery = 60s;
constexpr auto kDropWarningEvery = 60s;
constexpr auto kSubscribeRetry = 200ms;
// Waits on library tokens are sliced so that a stop is noticed soon.
constexpr auto kWaitSlice = 100ms;
// Each reply waits for the broker's acknowledgement before its thread takes the
// next request, so requests in flight are handled side by side.
constexpr int kDeliveryThreads = 8;
// MQTT CONNACK codes of a refused login: bad user name or password, not authorised.
constexpr int kConnackBadCredentials = 4;
constexpr int kConnackNotAuthorised = 5;

// Paho reports a refused WebSocket upgrade only as a socket error; the HTTP status
// shows in its protocol trace alone. The trace is process-wide, so the last status
// seen is too: the agent has one MQTT client, and each attempt clears it first.
std::atomic<int> last_upgrade_status{0};

void OnPahoTrace(enum MQTTASYNC_TRACE_LEVELS, char* message) {
  constexpr std::string_view kStatusLine = "WebSocket HTTP rc ";
  const std::string_view text(message);
  const auto at = text.find(kStatusLine);
  if (at == std::string_view::npos) return;
  const std::string_view digits = text.substr(at + kStatusLine.size(), 3);
  int status = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), status);
  last_upgrade_status.store(status);
}

void WatchUpgradeStatus() {
  static std::once_flag once;
  std::call_once(once, [] {
    MQTTAsync_setTraceCallback(&OnPahoTrace);
    // Protocol level carries the upgrade's status line; it is also less than the
    // library records by default.
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
  });
}

enum class Outcome { kConnected, kStopped, kFailed, kUpgradeUnauthorised, kLoginRefused };

// "host:port", "[v6]:port" or a bare host (port 443).
std::pair<std::string, int> HostAndPort(const std::string& host_part) {
  std::string host = host_part;
  int port = 443;
  const auto colon = host_part.rfind(':');
  const auto bracket = host_part.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = host_part.substr(0, colon);
    std::from_chars(host_part.data() + colon + 1, host_part.data() + host_part.size(), port);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

struct Credentials {
  std::string vendor, name, version, token;
};

// One connection handle. Paho keeps pointers into the options (the handshake
// headers among them), so they live exactly as long as the client.
struct Handle {
  mqtt::connect_options options;
  std::unique_ptr<mqtt::async_client> client;
};

// Waits for a token without blocking a stop for long. False on stop or time-out.
bool WaitToken(const mqtt::token_ptr& token, std::chrono::milliseconds bound, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!stop.stop_requested()) {
    if (token->wait_for(kWaitSlice)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

class MqClientImpl final : public MQClient {
 public:
  MqClientImpl(const http::Config& http_config, std::string api_version, std::string address,
               std::shared_ptr<vcd_client::TokenProvider> tokens, core::Clock& clock, std::size_t queue_capacity)
      : insecure_(http_config.insecure),
        ca_file_(http_config.ca_file),
        api_version_(std::move(api_version)),
        broker_url_(MqttBrokerURL(address)),
        broker_(HostAndPort(MqttHostPart(address))),
        tokens_(std::move(tokens)),
        clock_(clock),
        queue_capacity_(std::max<std::size_t>(queue_capacity, 1)) {
    if (auto st = EnforceTlsFloor(); !st) core::LogError("TLS floor not enforced", {{"error", st.error()}});
    WatchUpgradeStatus();
    for (int i = 0; i < kDeliveryThreads; ++i) {
      workers_.emplace_back([this](std::stop_token stop) { DeliverMessages(stop); });
    }
    connector_ = std::jthread([this](std::stop_token stop) { RunCommands(stop); });
  }

  ~MqClientImpl() override {
    connector_.request_stop();
    cv_.notify_all();
    connector_.join();
    for (auto& worker : workers_) worker.request_stop();
    workers_.clear();
    std::shared_ptr<Handle> last;
    {
      std::lock_guard lock(mutex_);
      last = std::move(current_);
    }
    if (last) Retire(last);
    retired_.reset();
  }

  void Subscribe(std::string topic, std::shared_ptr<MQMessageHandler> handler) override {
    {
      std::lock_guard lock(mutex_);
      topic_ = std::move(topic);
      handler_ = std::move(handler);
    }
    Enqueue(Command::kSubscribe);
  }

  void Connect(std::string vendor, std::string name, std::string version, std::string token) override {
    {
      std::lock_guard lock(mutex_);
      credentials_ = Credentials{std::move(vendor), std::move(name), std::move(version), std::move(token)};
    }
    Enqueue(Command::kConnect);
  }

  core::Status Publish(const std::string& topic, int qos, bool retained, const std::string& payload) override {
    std::shared_ptr<Handle> h = Current();
    if (!h) return core::Fail("MQTT client not initialized");
    try {
      auto token = h->client->publish(topic, payload.data(), payload.size(), qos, retained);
      if (!token->wait_for(kConnectTimeout)) return core::Fail("publish timed out");
      token->wait();  // throws the library's error, if any
    } catch (const std::exception& e) {
      return core::Fail(e.what());
    }
    return core::Ok();
  }

  MQClientState State() const override {
    MQClientState state;
    {
      std::lock_guard lock(mutex_);
      state.connected = current_ && current_->client->is_connected();
      state.refusals = refusals_;
      state.retry_delay = retry_delay_;
      state.connections = connections_;
    }
    std::lock_guard lock(messages_mutex_);
    state.dropped = dropped_;
    return state;
  }

 private:
  enum class Command { kConnect, kSubscribe };

  std::shared_ptr<Handle> Current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void Enqueue(Command c) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(c);
    }
    cv_.notify_all();
  }

  // Connection procedures and subscription attempts run here, one at a time, so
  // that two procedures never race for the current handle.
  void RunCommands(std::stop_token stop) {
    for (;;) {
      Command c;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait(lock, stop, [&] { return !commands_.empty(); })) return;
        c = commands_.front();
        commands_.pop_front();
      }
      if (c == Command::kConnect) {
        ConnectProcedure(stop);
      } else {
        SubscribeAttempt(stop);
      }
    }
  }

  // A new handle for each attempt: the handshake carries the token provider's
  // token of this moment.
  std::shared_ptr<Handle> MakeHandle(const Credentials& creds) {
    auto h = std::make_shared<Handle>();
    h->client = std::make_unique<mqtt::async_client>(broker_url_, std::string(kMqttClientId));
    mqtt::ssl_options ssl;
    ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
    ssl.set_enable_server_cert_auth(!insecure_);
    ssl.set_verify(!insecure_);
    if (!ca_file_.empty()) ssl.set_trust_store(ca_file_);
    h->options.set_ssl(std::move(ssl));
    h->options.set_mqtt_version(MQTTVERSION_3_1_1);
    h->options.set_clean_session(true);
    h->options.set_keep_alive_interval(kKeepAlive);
    h->options.set_connect_timeout(kConnectTimeout);
    // Reconnection is this client's own procedure, on a new handle each time.
    h->options.set_automatic_reconnect(false);
    h->options.set_user_name(fmt::format("{}/{}/{}", creds.vendor, creds.name, creds.version));
    h->options.set_password(creds.token);
    const std::string authorization = tokens_ ? tokens_->GetToken() : " ";
    mqtt::name_value_collection headers;
    for (const auto& [k, v] : MqttHandshakeHeaders(api_version_, authorization)) headers.insert({k, v});
    h->options.set_http_headers(std::move(headers));

    Handle* raw = h.get();
    h->client->set_connected_handler([this, raw](const std::string&) {
      core::LogDebug("MQTT client connected!");
      if (Current().get() == raw) Enqueue(Command::kSubscribe);
    });
    h->client->set_connection_lost_handler([this, raw](const std::string&) {
      if (Current().get() != raw) return;
      core::LogInfo("MQTT client disconnected. Retry will follow.");
      Enqueue(Command::kConnect);
    });
    h->client->set_message_callback([this](mqtt::const_message_ptr m) { Accept(m); });
    return h;
  }

  // Runs on the library's callback thread, which acknowledges the message when
  // this returns: never blocks; a full queue drops the message.
  void Accept(const mqtt::const_message_ptr& m) {
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(messages_mutex_);
      if (messages_.size() < queue_capacity_) {
        messages_.emplace_back(m->get_topic(), m->to_string());
        messages_cv_.notify_one();
        return;
      }
      dropped = ++dropped_;
      const auto now = clock_.Now();
      if (dropped_ > 1 && now - last_drop_warning_ < kDropWarningEvery) return;
      last_drop_warning_ = now;
    }
    core::LogError("MQTT message dropped: local queue full",
                   {{"topic", m->get_topic()}, {"capacity", queue_capacity_}, {"dropped", dropped}});
  }

  // Closes a replaced handle, so that it can never reconnect and evict its
  // successor under the same client identifier.
  void Retire(const std::shared_ptr<Handle>& h) {
    try {
      h->client->disable_callbacks();
      if (h->client->is_connected()) h->client->disconnect(0)->wait_for(1s);
    } catch (const std::exception&) {
      // Already gone.
    }
    // Destroyed at the next replacement: a callback of it may still be returning.
    retired_ = h;
  }

  Outcome Attempt(const std::shared_ptr<Handle>& h, std::stop_token stop, std::string& error) {
    last_upgrade_status.store(0);
    try {
      auto token = h->client->connect(h->options);
      if (!WaitToken(token, kConnectTimeout + 5s, stop)) {
        if (stop.stop_requested()) return Outcome::kStopped;
        error = "connect timed out";
        return Outcome::kFailed;
      }
      token->wait();
      return Outcome::kConnected;
    } catch (const mqtt::exception& e) {
      error = e.what();
      const int rc = e.get_return_code();
      if (rc == kConnackBadCredentials || rc == kConnackNotAuthorised) return Outcome::kLoginRefused;
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (last_upgrade_status.exchange(0) == 401) {
      error = "WebSocket upgrade refused: 401 unauthorised";
      return Outcome::kUpgradeUnauthorised;
    }
    return Outcome::kFailed;
  }

  void SetRetryState(int refusals, core::Duration delay) {
    std::lock_guard lock(mutex_);
    refusals_ = refusals;
    retry_delay_ = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
  }

  // Renews the Cloud Director session that the next handshake carries.
  void RenewSession() {
    if (!tokens_) return;
    if (auto st = tokens_->Refresh(); !st) {
      core::LogWarn("MQTT client failed to renew the Cloud Director session", {{"error", st.error()}});
    }
  }

  // The wait before the next attempt after a failed one; `refusals` counts
  // refusals in a row.
  core::Duration DelayAfter(Outcome outcome, int& refusals) {
    if (outcome == Outcome::kFailed) {
      refusals = 0;
      return kConnectRetry;
    }
    ++refusals;
    // The first refusal may be an expired session: renew it and go again at
    // once. A refusal of a renewed session backs off; an unauthorised upgrade
    // renews each time, since the session may expire while backing off.
    if (refusals == 1 || outcome == Outcome::kUpgradeUnauthorised) RenewSession();
    return refusals == 1 ? core::Duration::zero()
                         : std::min<core::Duration>(kConnectRetry * (1LL << std::min(refusals - 2, 6)),
                                                    kMaxRefusalBackoff);
  }

  // A warning for each failed attempt, but among refusals after the first one
  // at most one per kRefusalWarningEvery, counting those left out.
  struct FailureWarnings {
    std::optional<core::TimePoint> last;
    std::uint64_t quiet = 0;  // warnings left out since the last one

    void Warn(core::TimePoint now, const std::string& error, int refusals, core::Duration delay) {
      if (refusals > 1 && last && now - *last < kRefusalWarningEvery) {
        ++quiet;
        return;
      }
      std::vector<core::Field> fields = {{"Token error", error}};
      if (refusals > 0) {
        fields.push_back({"refusals", refusals});
        fields.push_back({"retry_in", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())});
      }
      if (quiet > 0) fields.push_back({"suppressed", quiet});
      core::LogWarn("MQTT client failed to connect! Will retry...", std::move(fields));
      last = now;
      quiet = 0;
    }
  };

  void ConnectProcedure(std::stop_token stop) {
    std::optional<Credentials> creds;
    {
      std::lock_guard lock(mutex_);
      creds = credentials_;
    }
    if (!creds) return;
    int refusals = 0;
    FailureWarnings warnings;
    while (!stop.stop_requested()) {
      std::shared_ptr<Handle> h;
      try {
        h = MakeHandle(*creds);
      } catch (const std::exception& e) {
        core::LogError("MQTT client cannot be created", {{"error", e.what()}});
        return;
      }
      std::shared_ptr<Handle> old;
      {
        std::lock_guard lock(mutex_);
        old = std::exchange(current_, h);
      }
      if (old) Retire(old);
      std::string error;
      const Outcome outcome = Attempt(h, stop, error);
      if (outcome == Outcome::kStopped) return;
      if (outcome == Outcome::kConnected) {
        SetRetryState(0, core::Duration::zero());
        {
          std::lock_guard lock(mutex_);
          ++connections_;
        }
        SetTcpNoDelayTowards(broker_.first, broker_.second);
        return;
      }
      const core::Duration delay = DelayAfter(outcome, refusals);
      SetRetryState(refusals, delay);
      warnings.Warn(clock_.Now(), error, refusals, delay);
      if (delay > core::Duration::zero() && !clock_.SleepFor(delay, stop)) return;
    }
  }

  void SubscribeAttempt(std::stop_token stop) {
    std::shared_ptr<Handle> h = Current();
    std::string topic;
    {
      std::lock_guard lock(mutex_);
      topic = topic_;
    }
    if (!h) {
      core::LogInfo(
          "MQTT client not initialized! Will automatically subscribe once client is initialized and connected.");
      return;
    }
    if (!h->client->is_connected()) {
      core::LogInfo("MQTT client not connected! Will automatically subscribe once the client is connected.");
      return;
    }
    while (!stop.stop_requested()) {
      std::string error;
      try {
        auto token = h->client->subscribe(topic, 1);
        if (WaitToken(token, kConnectTimeout, stop)) {
          token->wait();
          core::LogInfo("MQTT client subscribed", {{"topic", topic}});
          return;
        }
        error = "subscribe timed out";
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (stop.stop_requested()) return;
      core::LogError(error);
      // A lost connection subscribes again once it is back.
      if (!h->client->is_connected() || Current() != h) return;
      if (!clock_.SleepFor(kSubscribeRetry, stop)) return;
    }
  }

  void DeliverMessages(std::stop_token stop) {
    for (;;) {
      std::pair<std::string, std::string> m;
      {
        std::unique_lock lock(messages_mutex_);
        if (!messages_cv_.wait(lock, stop, [&] { return !messages_.empty(); })) return;
        m = std::move(messages_.front());
        messages_.pop_front();
      }
      std::shared_ptr<MQMessageHandler> handler;
      {
        std::lock_guard lock(mutex_);
        handler = handler_;
      }
      if (!handler) continue;
      // An exception would end the process from this thread: the message is lost, the worker goes on.
      try {
        handler->MQHandle(m.first, m.second);
      } catch (const std::exception& e) {
        core::LogError("MQTT message handler failed", {{"error", std::string(e.what())}});
      }
    }
  }

  const bool insecure_;
  const std::string ca_file_;
  const std::string api_version_;
  const std::string broker_url_;
  const std::pair<std::string, int> broker_;  // host and port, for the socket options
  const std::shared_ptr<vcd_client::TokenProvider> tokens_;
  core::Clock& clock_;
  const std::size_t queue_capacity_;

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Command> commands_;
  std::shared_ptr<Handle> current_;
  std::optional<Credentials> credentials_;
  std::string topic_;
  std::shared_ptr<MQMessageHandler> handler_;
  int refusals_ = 0;
  std::uint64_t connections_ = 0;
  std::chrono::milliseconds retry_delay_{0};
  std::shared_ptr<Handle> retired_;  // connector thread only

  mutable std::mutex messages_mutex_;
  std::condition_variable_any messages_cv_;
  std::deque<std::pair<std::string, std::string>> messages_;
  std::uint64_t dropped_ = 0;
  core::TimePoint last_drop_warning_{};

  std::vector<std::jthread> workers_;
  std::jthread connector_;
};

}  // namespace

std::string MqttHostPart(std::string_view address) {
  const auto first = address.find("//");
  if (first == std::string_view::npos) return std::string(address);
  std::string_view rest = address.substr(first + 2);
  return std::string(rest.substr(0, rest.find("//")));
}

std::string MqttBrokerURL(std::string_view address) { return "wss://" + MqttHostPart(address) + "/messaging/mqtt"; }

std::map<std::string, std::string> MqttHandshakeHeaders(std::string_view api_version, std::string_view authorization) {
  return {{"Accept", "application/*;version=" + std::string(api_version)},
          {"Authorization", std::string(authorization)}};
}

std::unique_ptr<MQClient> NewMQClient(const http::Config& http_config, std::string api_version, std::string address,
                                      std::shared_ptr<vcd_client::TokenProvider> tokens, core::Clock& clock,
                                      std::size_t queue_capacity) {
  return std::make_unique<MqClientImpl>(http_config, std::move(api_version), std::move(address), std::move(tokens),
                                        clock, queue_capacity);
}

}  // namespace quillmark::messaging
