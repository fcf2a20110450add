#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "http/client.h"
#include "vcd_client/token_provider.h"

namespace quillmark::messaging {

// Receives every message of the subscribed topic. Called on one of the client's
// delivery workers (a small pool): messages are handled side by side, so a slow
// one holds up no other, and their answers may leave in another order than the
// requests came. Must be thread-safe.
class MQMessageHandler {
 public:
  virtual ~MQMessageHandler() = default;
  virtual void MQHandle(const std::string& topic, const std::string& payload) = 0;
};

// What the connection is doing, for metrics.
struct MQClientState {
  bool connected = false;
  // Attempts refused in a row: the WebSocket upgrade refused as unauthorised, or
  // the MQTT login refused. Zero after a successful connection.
  int refusals = 0;
  // The pause before the next attempt (1 s; while refusals go on after a renewed
  // session, doubling up to 60 s).
  std::chrono::milliseconds retry_delay{0};
  // Messages dropped because the local queue was full. The broker had them
  // acknowledged already, so they stay unanswered.
  std::uint64_t dropped = 0;
  // Successful connections since Connect, the first one included.
  std::uint64_t connections = 0;
};

// The authorised MQTT client of the cloud API extension (MQTT 3.1.1 over a secure
// WebSocket to Cloud Director's broker). Thread-safe.
//
// Messages go from the library's callback into a bounded local queue (the
// callback never blocks: the library acknowledges the message when it returns)
// and from there to the delivery workers. TLS 1.2 is the floor for every TLS
// context the process creates from the client's construction on (the library
// ignores the version it is handed, so the floor is set process-wide, once).
class MQClient {
 public:
  virtual ~MQClient() = default;
  // Keeps the topic and handler and tries to subscribe in the background; every
  // successful connection subscribes again. Called once, before Connect.
  virtual void Subscribe(std::string topic, std::shared_ptr<MQMessageHandler> handler) = 0;
  // Starts connecting in the background with user name "<vendor>/<name>/<version>"
  // and the extension token as password, and reconnects whenever the connection is
  // lost. Every attempt reads the token provider for its Authorization header. An
  // upgrade refused as unauthorised renews the session at once; a refusal right
  // after a renewal (or a refused MQTT login twice in a row) backs off, 1 s
  // doubling to 60 s, with the warning rate-limited. Other failures retry every
  // second. Never gives up. Called once.
  virtual void Connect(std::string vendor, std::string name, std::string version, std::string token) = 0;
  // Publishes on the current connection and waits for completion (for QoS 1 the
  // broker's acknowledgement, bounded by the connect time-out).
  virtual core::Status Publish(const std::string& topic, int qos, bool retained, const std::string& payload) = 0;
  virtual MQClientState State() const { return {}; }
};

// Settings derived from the Cloud Director address and version.
// The text after the first "//" of `address`, up to a further "//"; an address
// without "//" is taken as the host part itself.
std::string MqttHostPart(std::string_view address);
// "wss://" + host part + "/messaging/mqtt".
std::string MqttBrokerURL(std::string_view address);
// The two handshake headers the agent sets; the WebSocket layer adds
// "Sec-WebSocket-Protocol: mqtt" and "Sec-WebSocket-Version: 13" itself.
std::map<std::string, std::string> MqttHandshakeHeaders(std::string_view api_version, std::string_view authorization);

// The client identifier every connection uses.
inline constexpr std::string_view kMqttClientId = "mq_authorized_client";

// Messages the local queue holds before it drops; far above what a burst of
// sign-on requests queues while the workers answer.
inline constexpr std::size_t kMqttQueueCapacity = 1024;

// Creates the client; nothing is connected yet. Never fails. Of the HTTP client's
// settings only `insecure` (skip the verification of the broker's certificate)
// and `ca_file` (trust anchors instead of the system's) are used. `tokens` gives
// the Authorization value of each connection attempt and renews it when the
// upgrade is refused. `clock` times the pauses between attempts and the rate of
// warnings; it must outlive the client. The destructor stops the background work
// and closes the connection.
std::unique_ptr<MQClient> NewMQClient(const http::Config& http_config, std::string api_version,
                                      std::string address, std::shared_ptr<vcd_client::TokenProvider> tokens,
                                      core::Clock& clock, std::size_t queue_capacity = kMqttQueueCapacity);

}  // namespace quillmark::messaging
