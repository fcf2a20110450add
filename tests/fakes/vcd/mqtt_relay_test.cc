// The fake Cloud Director's /messaging/mqtt relay in front of a real Mosquitto
// started once for this program, reached by a Paho client over a secure WebSocket.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/clock.h"
#include "fakes/brokers/broker_environment.h"
#include "fakes/brokers/mosquitto_broker.h"
#include "fakes/brokers/mqtt_requester.h"
#include "fakes/brokers/process.h"
#include "fakes/vcd/broker_relay.h"
#include "fakes/vcd/fake_vcd.h"
#include "http/client.h"

namespace quillmark::fakes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The environment below gets this pointer's address, and Boot and the tests dereference it, so it
// must be set before a test body runs.
MosquittoBroker* broker = nullptr;

// Initializing this constant registers the environment before main runs the tests. GoogleTest owns
// the environment from then on, so nothing here may delete it. The account given to the broker is
// the one the first test uses for its direct connection.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment<MosquittoBroker>(
    [] { return MosquittoBroker::Start({{"vcd", "vcd-pass"}}); }, &broker));

// Both topics contain the vendor, name and version that IssueExtensionToken registers, which also
// form the MQTT user name "demo/sso/0.0.1". Change them together. The agent subscribes to the
// first topic and publishes on the second.
const std::string kRequestTopic = "topic/extension/demo/sso/0.0.1/ext";
const std::string kResponseTopic = "topic/extension/demo/sso/0.0.1/vcd";

// A Paho client over wss through the fake; the options stay alive with the client,
// since Paho keeps pointers into their handshake headers.
struct RelayClient {
  std::unique_ptr<mqtt::async_client> client;
  mqtt::connect_options options;
};

class MqttRelayTest : public ::testing::Test {
 protected:
  // Starts a fake, then logs in to it and keeps the session token for Send and Connect. It may run
  // more than once in a test: each run replaces the fake, the HTTP client and the session.
  void Boot(bool with_broker) {
    FakeVcd::Options options;
    ServeBrokerOf(options, *broker, [](const core::Error& e) { ADD_FAILURE() << e.Text(); });
    if (!with_broker) options.mqtt_broker = {};
    auto started = FakeVcd::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().Text();
    vcd_ = std::move(*started);
    http::Config config;
    // The CA file comes from the running fake, so the HTTP client can only be built after Start.
    config.ca_file = vcd_->CaFile();
    http_ = http::NewClient(config, "relay-test/1", core::SystemClock());
    // The login passes its own Basic value because Send would otherwise offer the session of an
    // earlier Boot, which belongs to another fake.
    auto login = Send("POST", "/cloudapi/1.0.0/sessions/provider", "application/*;version=39.0", "",
                      "Basic " + core::Base64Encode(vcd_->Login() + "@System:" + vcd_->Password()));
    ASSERT_EQ(login.status_code, 200);
    session_ = login.header.Get("X-Vmware-Vcloud-Access-Token");
  }

  // An explicit authorization wins; an empty one falls back to the stored session, if there is
  // one. A transport error is recorded as a test failure and gives an empty response, while a 4xx
  // status comes back as a normal result for the caller to check.
  http::Response Send(const std::string& method, const std::string& path, const std::string& accept,
                      std::string body = "", std::string authorization = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.method = method;
    req.url = vcd_->BaseUrl() + path;
    if (!accept.empty()) req.header.Set("Accept", accept);
    req.header.Set("Authorization", authorization.empty() && !session_.empty() ? "Bearer " + session_ : authorization);
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    // Set last, so a caller's header replaces one of the same name set above.
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    req.body = std::move(body);
    auto res = http_->Do(std::move(req));
    EXPECT_TRUE(res) << res.error().Text();
    return res ? std::move(*res) : http::Response{};
  }

  // Creates the extension demo/sso/0.0.1 and its token as the agent does; gives the token.
  std::string IssueExtensionToken() {
    const std::string cloud = "application/json;version=39.0";
    auto ext = Send("POST", "/cloudapi/extensions/api", cloud,
                    R"({"name":"sso","version":"0.0.1","vendor":"demo","priority":100,"enabled":true,)"
                    R"("authorizationEnabled":false})");
    EXPECT_EQ(ext.status_code, 201) << ext.body;
    const std::string id = json::parse(ext.body, nullptr, false).value("id", "");
    // The token request names the extension by the id from the first answer, so the extension has
    // to be created first.
    auto token = Send("POST", "/cloudapi/1.0.0/tokens", cloud,
                      json{{"name", "sso-token"}, {"type", "EXTENSION"}, {"extensionId", id}}.dump());
    EXPECT_EQ(token.status_code, 200) << token.body;
    return json::parse(token.body, nullptr, false).value("token", "");
  }

  // Connects through the relay; the broker may take a moment to reload its accounts.
  core::Result<std::unique_ptr<RelayClient>> Connect(const std::string& user, const std::string& password,
                                                     std::chrono::milliseconds bound) {
    auto c = std::make_unique<RelayClient>();
    c->client = std::make_unique<mqtt::async_client>(
        "wss://127.0.0.1:" + std::to_string(vcd_->Port()) + "/messaging/mqtt", "relay-test-client");
    // Consuming starts before the connection does, so a message that arrives right after it is
    // queued and not lost.
    c->client->start_consuming();
    mqtt::ssl_options ssl;
    ssl.set_trust_store(vcd_->CaFile());
    c->options.set_ssl(std::move(ssl));
    // With a fixed version Paho does not try an older protocol by itself after a refusal; the loop
    // below is the only retry.
    c->options.set_mqtt_version(MQTTVERSION_3_1_1);
    // The client id is fixed and the broker is shared by the tests, so a kept session could bring
    // over subscriptions or messages from an earlier connection.
    c->options.set_clean_session(true);
    c->options.set_connect_timeout(5);
    c->options.set_user_name(user);
    c->options.set_password(password);
    // Two separate credentials are in play: this header authorizes the WebSocket upgrade at the
    // fake, while the user name and password above travel inside MQTT to the broker.
    c->options.set_http_headers(mqtt::name_value_collection{{"Authorization", "Bearer " + session_}});
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Tries at least once, whatever the bound. With 300ms and a 50ms pause there are at most six
    // attempts; a slow attempt can overrun the bound, since the deadline is checked only between
    // attempts.
    do {
      try {
        // A refused connection surfaces as an exception from wait, whose text is kept for the
        // final error.
        c->client->connect(c->options)->wait();
        return c;
      } catch (const std::exception& e) {
        last = e.what();
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return core::Fail("connect through the relay: " + last);
  }

  std::unique_ptr<FakeVcd> vcd_;
  std::shared_ptr<http::Client> http_;
  std::string session_;
};

// The agent connects through the relay and the other side straight to the broker's plain port, so
// each message crosses the relay once. Waiting for the subscribe before publishing matters, as the
// broker could otherwise get the request while it has no subscriber.
TEST_F(MqttRelayTest, IssuedExtensionTokenCarriesMessagesBothWays) {
  Boot(true);
  const std::string token = IssueExtensionToken();
  ASSERT_FALSE(token.empty());
  auto agent = Connect("demo/sso/0.0.1", token, 10s);
  ASSERT_TRUE(agent) << agent.error().Text() << "\n" << broker->Log();
  (*agent)->client->subscribe(kRequestTopic, 1)->wait();

  auto vcd_side = MqttRequester::Connect(broker->PlainPort(), "vcd", "vcd-pass", "relay-test-vcd", kResponseTopic);
  ASSERT_TRUE(vcd_side) << vcd_side.error().Text();
  ASSERT_TRUE((*vcd_side)->Publish(kRequestTopic, "request through the broker"));
  mqtt::const_message_ptr got;
  // Paho can hand over a null message when the connection is lost, hence the second check before
  // got is used.
  ASSERT_TRUE((*agent)->client->try_consume_message_for(&got, 10s) && got);
  EXPECT_EQ(got->get_topic(), kRequestTopic);
  EXPECT_EQ(got->to_string(), "request through the broker");

  // A payload larger than one relay chunk, back the other way.
  const std::string big(100 * 1024, 'r');
  (*agent)->client->publish(kResponseTopic, big.data(), big.size(), 1, false)->wait();
  auto answer = (*vcd_side)->Receive(10s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->payload, big);
  // Shows that the agent's traffic went through the fake. More than one request is fine, because
  // Connect may have retried.
  EXPECT_GE(vcd_->RouteCounts()["GET /messaging/mqtt"], 1u);
  (*agent)->client->disconnect()->wait();
}

// Both attempts carry a valid session, so the upgrade itself is authorized and the refusal has to
// come from the MQTT login: once for an altered password, once for a user name that was never
// registered.
TEST_F(MqttRelayTest, BrokerJudgesTheMqttCredentials) {
  Boot(true);
  const std::string token = IssueExtensionToken();
  auto wrong = Connect("demo/sso/0.0.1", token + "x", 300ms);
  EXPECT_FALSE(wrong);
  auto unknown = Connect("demo/other/0.0.1", token, 300ms);
  EXPECT_FALSE(unknown);
}

TEST_F(MqttRelayTest, RefusesWhatCloudDirectorRefuses) {
  struct Case {
    const char* name;
    bool with_broker;
    bool upgrade;
    bool token;
    int status;
  };
  // Each row switches off exactly one of the three conditions, so its status can be traced to that
  // condition alone.
  const Case cases[] = {
      {"plain GET", true, false, true, 400},
      {"upgrade without a session", true, true, false, 401},
      {"no broker behind the path", false, true, true, 404},
  };
  for (const Case& c : cases) {
    // The broker is a start option of the fake, so each case needs a fresh one.
    Boot(c.with_broker);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.upgrade) {
      // A complete WebSocket handshake, so that the refusal is about the session or the absent
      // broker and not about a malformed upgrade.
      headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Protocol", "mqtt"}};
    }
    auto res = Send("GET", "/messaging/mqtt", "", "", c.token ? "" : "Bearer not-a-session", headers);
    EXPECT_EQ(res.status_code, c.status) << c.name << ": " << res.body;
  }
}

}  // namespace
}  // namespace quillmark::fakes
