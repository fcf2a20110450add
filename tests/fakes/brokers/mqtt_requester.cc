/*
 * Makes Paho's asynchronous client look synchronous: connecting, subscribing and publishing each
 * wait on their token, and Paho's exceptions there become error results. Arriving messages gather
 * in the client's own queue until Receive takes them out one at a time. RequestEnvelope needs no
 * connection; it only builds text that can be given to Publish.
 */
#include "fakes/brokers/mqtt_requester.h"

#include <mqtt/async_client.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"

namespace quillmark::fakes {

struct MqttRequester::State {
  std::unique_ptr<mqtt::async_client> client;
};

MqttRequester::MqttRequester(std::unique_ptr<State> state) : state_(std::move(state)) {}

MqttRequester::~MqttRequester() {
  // An exception that left the destructor would end the test program, and the bounded wait keeps
  // an unresponsive broker from blocking it.
  try {
    if (state_->client->is_connected()) state_->client->disconnect()->wait_for(std::chrono::seconds(5));
  } catch (const std::exception&) {
  }
}

core::Result<std::unique_ptr<MqttRequester>> MqttRequester::Connect(int port, const std::string& user,
                                                                    const std::string& password,
                                                                    const std::string& client_id,
                                                                    const std::string& response_topic) {
  auto s = std::make_unique<State>();
  try {
    s->client = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port), client_id);
    // Consuming starts before the connection exists, so a message that arrives right after the
    // subscription is queued and not dropped.
    s->client->start_consuming();
    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    // A clean session keeps subscriptions and undelivered messages of an earlier connection with
    // the same client id out of this one.
    opts.set_clean_session(true);
    opts.set_user_name(user);
    opts.set_password(password);
    opts.set_connect_timeout(10);
    s->client->connect(opts)->wait();
    // Waits for the broker's acknowledgement, so a reply published just after Connect returns is
    // not missed.
    s->client->subscribe(response_topic, 1)->wait();
  } catch (const std::exception& e) {
    return core::Fail(std::string("mqtt requester: ") + e.what());
  }
  return std::unique_ptr<MqttRequester>(new MqttRequester(std::move(s)));
}

core::Status MqttRequester::Publish(const std::string& topic, const std::string& payload) {
  try {
    state_->client->publish(topic, payload.data(), payload.size(), 1, false)->wait();
  } catch (const std::exception& e) {
    return core::Fail(std::string("publish: ") + e.what());
  }
  return core::Ok();
}

core::Result<MqttRequester::Message> MqttRequester::Receive(std::chrono::milliseconds bound) {
  mqtt::const_message_ptr msg;
  // Paho can deliver a null message when the connection is lost, so that case ends in the same
  // error as a time-out.
  if (!state_->client->try_consume_message_for(&msg, bound) || !msg) return core::Fail("no message");
  return Message{msg->get_topic(), msg->to_string()};
}

std::string MqttRequester::RequestEnvelope(const std::string& request_id, const std::string& user,
                                           const std::string& org, const std::string& request_uri,
                                           const std::string& query_string) {
  // The outer pair of braces matters: nlohmann makes an object from a list of key-value pairs,
  // while {"message", {...}} alone would become a two-element array.
  const nlohmann::json http = {{"message",
                                {{"method", "GET"},
                                 {"requestUri", request_uri},
                                 {"queryString", query_string},
                                 {"headers", {{"Accept", "application/json"}}},
                                 {"body", ""}}}};
  const nlohmann::json envelope = {
      {"type", "API_REQUEST"},
      {"headers",
       {{"requestId", request_id},
        {"context",
         {{"apiAccessToken", "token-of-the-call"},
          {"user", user},
          {"org", org},
          {"rights", nlohmann::json::array({"right-1"})},
          {"parameters", nlohmann::json::object()}}}}},
      {"httpRequest", core::Base64Encode(http.dump())},
      {"linkApiBaseUrl", "https://vcd.example/api"}};
  return envelope.dump();
}

}  // namespace quillmark::fakes
