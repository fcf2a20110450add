/*
 * Feeds request envelopes straight into the MQTT handler and checks what it does with them, with
 * no broker involved. A request passes through MQHandle to a recording extension, and the response
 * ends up in a client that stores it instead of sending it. Requests that can't be answered show
 * up only in the captured log, so those tests read the log text. The settings helpers for URL,
 * headers and topic are checked on their own.
 */
#include "messaging/mqtt_message_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "fakes/brokers/mqtt_requester.h"
#include "fakes/log_capture/log_capture.h"
#include "messaging/fake_extension.h"

namespace quillmark::messaging {
namespace {

// Keeps what would have been published.
class RecordingClient final : public MQClient {
 public:
  struct Published {
    std::string topic;
    int qos;
    bool retained;
    std::string payload;
  };
  void Subscribe(std::string, std::shared_ptr<MQMessageHandler>) override {}
  void Connect(std::string, std::string, std::string, std::string) override {}
  core::Status Publish(const std::string& topic, int qos, bool retained, const std::string& payload) override {
    // Recorded before the failure check, so a refused publish is still listed here.
    published.push_back({topic, qos, retained, payload});
    if (fail) return core::Fail("[-3] Disconnected");
    return core::Ok();
  }
  std::vector<Published> published;
  bool fail = false;
};

TEST(MqttSettings, BrokerURLAndHeaders) {
  EXPECT_EQ(MqttBrokerURL("https://vcd.example:443"), "wss://vcd.example:443/messaging/mqtt");
  // Whatever follows the host and port is dropped before the fixed path is added, and a missing
  // scheme is accepted as well.
  EXPECT_EQ(MqttBrokerURL("https://vcd.example//extra"), "wss://vcd.example/messaging/mqtt");
  EXPECT_EQ(MqttBrokerURL("vcd.example:443"), "wss://vcd.example:443/messaging/mqtt");
  const auto headers = MqttHandshakeHeaders("37.1", "Bearer abc");
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Accept", "application/*;version=37.1"},
                                                          {"Authorization", "Bearer abc"}}));
  EXPECT_EQ(MqttRequestTopic("demo", "sso", "0.0.1"), "topic/extension/demo/sso/0.0.1/ext");
}

TEST(MqttMessageHandler, AnswersInTheResponseEnvelope) {
  fakes::LogCapture log;
  auto extension = std::make_shared<RecordingExtension>();
  RecordingClient client;
  MqttMessageHandler handler(extension, client, "demo", "sso", "0.0.1");
  handler.MQHandle("topic/extension/demo/sso/0.0.1/ext",
                   fakes::MqttRequester::RequestEnvelope("r1", "u1", "o1", "/api/demo/sso", "lang=en"));
  ASSERT_EQ(extension->Requests().size(), 1u);
  EXPECT_EQ(extension->Requests()[0].Payload.RequestUri, "/api/demo/sso");
  EXPECT_EQ(extension->Requests()[0].Payload.QueryString, "lang=en");
  EXPECT_EQ(extension->Requests()[0].UserInfo.User, "u1");
  EXPECT_EQ(extension->Requests()[0].UserInfo.Org, "o1");
  ASSERT_EQ(client.published.size(), 1u);
  EXPECT_EQ(client.published[0].topic, "topic/extension/demo/sso/0.0.1/vcd");
  // QoS 1 asks for delivery at least once. Not retained, so a later subscriber is not handed an
  // old response.
  EXPECT_EQ(client.published[0].qos, 1);
  EXPECT_FALSE(client.published[0].retained);
  // Compared as a whole, so member order matters too. The body's 24 base64 characters with two
  // padding signs stand for 6 * 3 - 2 = 16 bytes, which is the Content-Length: it counts the body
  // before encoding.
  EXPECT_EQ(client.published[0].payload,
            R"({"type":"API_RESPONSE","headers":{"requestId":"r1"},"httpResponse":{"statusCode":200,)"
            R"("headers":{"Content-Length":"16","Content-Type":"application/*+json;version=33.0"},)"
            R"("body":"eyJzc29fbGluayI6IngifQ=="}})");
  EXPECT_NE(log.Text().find(R"("msg":"Published API response to response topic")"), std::string::npos);
  EXPECT_EQ(log.Text().find("token-of-the-call"), std::string::npos);
}

// DeepArray(2) gives "[[]]". The result is well-formed JSON at each depth from 1 up, so a refusal
// comes from the nesting and not from the syntax.
std::string DeepArray(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(MqttMessageHandler, MalformedRequestsAreLoggedAndNotAnswered) {
  struct Case {
    const char* name;
    std::string payload;
    const char* message;
  };
  // The cases fail at successive stages: the envelope, its base64 field, then the JSON inside it.
  // The one without headers still gets as far as the HTTP request.
  const Case cases[] = {
      {"not json", "{", "Failed to parse incoming message"},
      {"headers not object", R"({"headers":"x","httpRequest":""})", "Failed to parse incoming message"},
      {"bad base64", R"({"headers":{"requestId":"r"},"httpRequest":"%%%"})", "Failed to decode base64 httpRequest"},
      {"not an http request", R"({"httpRequest":")" + core::Base64Encode("hello") + R"("})",
       "Failed to parse HTTP request"},
      {"nested 120000 levels", R"({"headers":{"context":)" + DeepArray(120000) + "}}",
       "Failed to parse incoming message"},
      {"request nested 120000 levels",
       R"({"headers":{"requestId":"r"},"httpRequest":")" +
           core::Base64Encode(R"({"message":)" + DeepArray(120000) + "}") + R"("})",
       "Failed to parse HTTP request"},
  };
  for (const Case& c : cases) {
    // A new log for each case, so a message from an earlier case can't satisfy a later one.
    fakes::LogCapture log;
    auto extension = std::make_shared<RecordingExtension>();
    RecordingClient client;
    MqttMessageHandler handler(extension, client, "demo", "sso", "0.0.1");
    handler.MQHandle("t", c.payload);
    EXPECT_TRUE(client.published.empty()) << c.name;
    EXPECT_TRUE(extension->Requests().empty()) << c.name;
    EXPECT_NE(log.Text().find(std::string(R"("level":"error","msg":")") + c.message), std::string::npos)
        << c.name << ": " << log.Text();
  }
}

TEST(MqttMessageHandler, EnvelopeWithManyMembersIsAnswered) {
  // The headers object is left open here, filled with m0 to m119999 and closed after the loop.
  // Width is no ground for refusal, unlike the same number of nested levels.
  std::string payload = R"({"headers":{"requestId":"r1")";
  for (int i = 0; i < 120000; ++i) payload += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  payload += R"(},"httpRequest":")";
  const std::string plain = fakes::MqttRequester::RequestEnvelope("r1", "u1", "o1", "/api/demo/sso", "");
  const auto at = plain.find(R"("httpRequest":")");
  ASSERT_NE(at, std::string::npos);
  // The searched text, from the quote before httpRequest to the quote that opens its value, is 15
  // characters long. Skipping it leaves the encoded request and the end of the envelope.
  payload += plain.substr(at + 15);
  auto extension = std::make_shared<RecordingExtension>();
  RecordingClient client;
  MqttMessageHandler handler(extension, client, "demo", "sso", "0.0.1");
  // The topic passed in plays no part in the answer: "t" is served like the full request topic.
  handler.MQHandle("t", payload);
  ASSERT_EQ(client.published.size(), 1u);
  EXPECT_NE(client.published[0].payload.find(R"("requestId":"r1")"), std::string::npos);
}

TEST(MqttMessageHandler, FailedPublishIsLogged) {
  fakes::LogCapture log;
  RecordingClient client;
  // Must be set before MQHandle, which publishes during the call.
  client.fail = true;
  MqttMessageHandler handler(std::make_shared<RecordingExtension>(), client, "demo", "sso", "0.0.1");
  handler.MQHandle("t", fakes::MqttRequester::RequestEnvelope("r1", "u1", "o1", "/api/demo/sso", ""));
  EXPECT_NE(log.Text().find(R"("msg":"Failed to publish response","error":"[-3] Disconnected")"), std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace quillmark::messaging
