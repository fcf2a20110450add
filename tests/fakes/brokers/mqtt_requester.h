#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"

namespace quillmark::fakes {

// Cloud Director's side of the cloud API extension exchange: publishes request
// envelopes to an extension's request topic and collects what arrives on its
// response topic. Plain MQTT 3.1.1 on the broker's loopback listener, written
// straight on Paho. Not thread-safe.
class MqttRequester {
 public:
  struct Message {
    std::string topic;
    std::string payload;
  };

  // Connects and subscribes to `response_topic` (QoS 1).
  static core::Result<std::unique_ptr<MqttRequester>> Connect(int port, const std::string& user,
                                                              const std::string& password,
                                                              const std::string& client_id,
                                                              const std::string& response_topic);
  ~MqttRequester();
  MqttRequester(const MqttRequester&) = delete;
  MqttRequester& operator=(const MqttRequester&) = delete;

  // QoS 1, waits for the broker's acknowledgement.
  core::Status Publish(const std::string& topic, const std::string& payload);
  // The next message on the response topic; an error after `bound` without one.
  core::Result<Message> Receive(std::chrono::milliseconds bound);

  // A request envelope as Cloud Director sends it: the HTTP request JSON in
  // standard Base64 under "httpRequest".
  static std::string RequestEnvelope(const std::string& request_id, const std::string& user, const std::string& org,
                                     const std::string& request_uri, const std::string& query_string);

 private:
  struct State;
  explicit MqttRequester(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmark::fakes
