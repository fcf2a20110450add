#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "http/client.h"
#include "vcd_client/token_provider.h"

namespace quillmark::messaging {

// Receives every message of the subscribed topic. Called on the client's own
// delivery thread, one message at a time in arrival order.
class MQMessageHandler {
 public:
  virtual ~MQMessageHandler() = default;
  virtual void MQHandle(const std::string& topic, const std::string& payload) = 0;
};

// The authorised MQTT client of the cloud API extension (MQTT 3.1.1 over a secure
// WebSocket to Cloud Director's broker). Thread-safe.
class MQClient {
 public:
  virtual ~MQClient() = default;
  // Keeps the topic and handler and tries to subscribe in the background; every
  // successful connection subscribes again. Called once, before Connect.
  virtual void Subscribe(std::string topic, std::shared_ptr<MQMessageHandler> handler) = 0;
  // Starts connecting in the background with user name "<vendor>/<name>/<version>"
  // and the extension token as password, retrying every second without limit, and
  // reconnects (with the token provider's token of that moment) whenever the
  // connection is lost. Called once.
  virtual void Connect(std::string vendor, std::string name, std::string version, std::string token) = 0;
  // Publishes on the current connection and waits for completion (for QoS 1 the
  // broker's acknowledgement, bounded by the connect time-out).
  virtual core::Status Publish(const std::string& topic, int qos, bool retained, const std::string& payload) = 0;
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

// Creates the client; nothing is connected yet. Never fails. Of the HTTP client's
// settings only `insecure` (skip the verification of the broker's certificate)
// and `ca_file` (trust anchors instead of the system's) are used. `tokens` gives
// the Authorization value of each new connection. `clock` times the pauses
// between attempts; it must outlive the client. The destructor stops the
// background work and closes the connection.
std::unique_ptr<MQClient> NewMQClient(const http::Config& http_config, std::string api_version,
                                      std::string address, std::shared_ptr<vcd_client::TokenProvider> tokens,
                                      core::Clock& clock);

}  // namespace quillmark::messaging
