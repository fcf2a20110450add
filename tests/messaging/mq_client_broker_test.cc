// The MQTT client against a real Mosquitto (WebSocket over TLS) started once for
// this program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <thread>

#include "core/clock.h"
#include "fakes/brokers/mosquitto_broker.h"
#include "fakes/brokers/mqtt_requester.h"
#include "fakes/brokers/broker_environment.h"
#include "fakes/brokers/process.h"
#include "fakes/log_capture/log_capture.h"
#include "fakes/tls_certs/tls_certs.h"
#include "messaging/fake_extension.h"
#include "messaging/mq_client.h"
#include "messaging/mqtt_message_handler.h"

namespace quillmark::messaging {
namespace {

using namespace std::chrono_literals;
using fakes::WaitUntil;

const std::string kAgentUser = "demo/sso/0.0.1";
const std::string kExtensionToken = "ext-token-0123456789";

fakes::MosquittoBroker* broker = nullptr;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new fakes::BrokerEnvironment<fakes::MosquittoBroker>(
        [] { return fakes::MosquittoBroker::Start({{kAgentUser, kExtensionToken}, {"vcd", "vcd-pass"}}); }, &broker));

class FixedTokens final : public vcd_client::TokenProvider {
 public:
  std::string GetToken() const override { return "Bearer vcd-session-token"; }
  core::Status Refresh() override { return core::Ok(); }
};

class MqClientBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { core::DefaultLogger().SetLevel(core::Level::kDebug); }

  std::unique_ptr<MQClient> NewClient(int port, bool insecure = false) {
    http::Config config;
    config.insecure = insecure;
    if (!insecure) config.ca_file = broker->CaFile();
    return NewMQClient(config, "37.1", "https://localhost:" + std::to_string(port), tokens_, clock_);
  }

  // Subscribes the SSO handler, connects and waits for the subscription.
  void Start(const std::string& token = kExtensionToken) {
    client_ = NewClient(broker->WssPort());
    handler_ = std::make_shared<MqttMessageHandler>(extension_, *client_, "demo", "sso", "0.0.1");
    client_->Subscribe(MqttRequestTopic("demo", "sso", "0.0.1"), handler_);
    client_->Connect("demo", "sso", "0.0.1", token);
  }

  void ConnectRequester() {
    requester_.reset();
    auto r = fakes::MqttRequester::Connect(broker->PlainPort(), "vcd", "vcd-pass", "vcd-requester",
                                           MqttResponseTopic("demo", "sso", "0.0.1"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    requester_ = std::move(*r);
  }

  // Moves the injected clock past the connect retries until `done` holds.
  bool DriveUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return WaitUntil(
        [&] {
          if (done()) return true;
          if (clock_.Waiters() > 0) clock_.Advance(1s);
          return false;
        },
        bound);
  }

  core::Result<fakes::MqttRequester::Message> Ask(const std::string& id) {
    if (!requester_) return core::Fail("no requester");
    const std::string request =
        fakes::MqttRequester::RequestEnvelope(id, "u1", "o1", "/api/demo/sso", "lang=en");
    if (auto st = requester_->Publish(MqttRequestTopic("demo", "sso", "0.0.1"), request); !st) {
      return std::unexpected(st.error());
    }
    return requester_->Receive(10s);
  }

  std::size_t Count(const std::string& text) {
    const auto lines = log_.Lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  fakes::LogCapture log_;
  core::ManualClock clock_;
  std::shared_ptr<FixedTokens> tokens_ = std::make_shared<FixedTokens>();
  std::shared_ptr<RecordingExtension> extension_ = std::make_shared<RecordingExtension>();
  std::unique_ptr<fakes::MqttRequester> requester_;
  std::unique_ptr<MQClient> client_;
  std::shared_ptr<MqttMessageHandler> handler_;
};

TEST_F(MqClientBrokerTest, SubscribesOnceConnectedAndAnswers) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Count(R"("msg":"MQTT client subscribed")") == 1; }, 15s)) << log_.Text();
  // Subscribe came first and was put off until the connection existed.
  EXPECT_EQ(Count("MQTT client not initialized! Will automatically subscribe once client is initialized and connected."),
            1u);
  EXPECT_EQ(Count(R"("msg":"MQTT client connected!")"), 1u);
  ConnectRequester();
  auto reply = Ask("r1");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->topic, "topic/extension/demo/sso/0.0.1/vcd");
  EXPECT_NE(reply->payload.find(R"("headers":{"requestId":"r1"})"), std::string::npos) << reply->payload;
  ASSERT_EQ(extension_->Requests().size(), 1u);
  EXPECT_EQ(extension_->Requests()[0].UserInfo.User, "u1");
  EXPECT_EQ(extension_->Requests()[0].Payload.QueryString, "lang=en");
  // The broker authenticated the agent with the extension's account.
  EXPECT_NE(broker->Log().find("as mq_authorized_client"), std::string::npos);
  EXPECT_EQ(log_.Text().find(kExtensionToken), std::string::npos);
  EXPECT_EQ(log_.Text().find("vcd-session-token"), std::string::npos);
}

TEST_F(MqClientBrokerTest, ASlowRequestHoldsUpNoOther) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Count(R"("msg":"MQTT client subscribed")") == 1; }, 15s));
  ConnectRequester();
  extension_->Hold("slow-user");
  const std::string slow = fakes::MqttRequester::RequestEnvelope("slow", "slow-user", "o1", "/api/demo/sso", "");
  ASSERT_TRUE(requester_->Publish(MqttRequestTopic("demo", "sso", "0.0.1"), slow).has_value());
  ASSERT_TRUE(WaitUntil([&] { return extension_->Requests().size() == 1; }, 10s));
  auto quick = Ask("quick");
  extension_->Release();
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  EXPECT_NE(quick->payload.find(R"("requestId":"quick")"), std::string::npos) << quick->payload;
  auto late = requester_->Receive(10s);
  ASSERT_TRUE(late.has_value()) << late.error().Text();
  EXPECT_NE(late->payload.find(R"("requestId":"slow")"), std::string::npos) << late->payload;
}

TEST_F(MqClientBrokerTest, MalformedRequestLeavesTheChannelServing) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Count(R"("msg":"MQTT client subscribed")") == 1; }, 15s));
  ConnectRequester();
  ASSERT_TRUE(requester_->Publish(MqttRequestTopic("demo", "sso", "0.0.1"), R"({"httpRequest":"%%"})").has_value());
  auto reply = Ask("after-bad");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_NE(reply->payload.find("after-bad"), std::string::npos);
  EXPECT_EQ(Count("Failed to decode base64 httpRequest"), 1u);
}

TEST_F(MqClientBrokerTest, UntrustedBrokerIsRefusedUnlessInsecure) {
  const std::string dir = fakes::MakeTempDir("mq-other-ca");
  auto other = fakes::MakeTestPki(dir);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  http::Config system_roots;
  http::Config other_authority;
  other_authority.ca_file = other->ca_file;
  std::size_t failures = 0;
  for (const http::Config& config : {system_roots, other_authority}) {
    auto client = NewMQClient(config, "37.1", "https://localhost:" + std::to_string(broker->WssPort()), tokens_, clock_);
    client->Connect("demo", "sso", "0.0.1", kExtensionToken);
    ++failures;
    ASSERT_TRUE(WaitUntil([&] { return Count("MQTT client failed to connect! Will retry...") >= failures; }, 15s))
        << config.ca_file;
    client.reset();
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(Count(R"("msg":"MQTT client connected!")"), 0u);
  auto insecure = NewClient(broker->WssPort(), true);
  insecure->Connect("demo", "sso", "0.0.1", kExtensionToken);
  ASSERT_TRUE(WaitUntil([&] { return Count(R"("msg":"MQTT client connected!")") == 1; }, 15s));
}

TEST_F(MqClientBrokerTest, RefusedPasswordRetriesEverySecond) {
  Start("wrong-token");
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(WaitUntil([&] { return Count("MQTT client failed to connect! Will retry...") == attempt; }, 15s));
    ASSERT_TRUE(clock_.AwaitWaiters(1, 10s));
    clock_.Advance(1s);
  }
  EXPECT_EQ(Count(R"("msg":"MQTT client connected!")"), 0u);
  EXPECT_EQ(log_.Text().find("wrong-token"), std::string::npos);
}

// A TLS listener that records the WebSocket upgrade request and hangs up.
class UpgradeRecorder {
 public:
  explicit UpgradeRecorder(const fakes::TestPki& pki) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki.cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key_file.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~UpgradeRecorder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }
  std::string Request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    std::string text;
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      while (text.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
    }
    {
      std::lock_guard lock(mutex_);
      request_ = text;
    }
    SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::mutex mutex_;
  std::string request_;
  std::jthread thread_;
};

TEST_F(MqClientBrokerTest, HandshakeCarriesExactlyTheFourHeaders) {
  UpgradeRecorder recorder(fakes::TestPki{broker->CaFile(), broker->Dir() + "/server.crt", broker->Dir() + "/server.key"});
  auto client = NewClient(recorder.Port());
  client->Connect("demo", "sso", "0.0.1", kExtensionToken);
  ASSERT_TRUE(WaitUntil([&] { return !recorder.Request().empty(); }, 15s));
  const std::string request = recorder.Request();
  client.reset();
  EXPECT_EQ(request.rfind("GET /messaging/mqtt HTTP/1.1\r\n", 0), 0u) << request;
  for (const char* line : {"\r\nAccept: application/*;version=37.1\r\n", "\r\nAuthorization: Bearer vcd-session-token\r\n",
                           "\r\nSec-WebSocket-Protocol: mqtt\r\n", "\r\nSec-WebSocket-Version: 13\r\n"}) {
    const auto first = request.find(line);
    EXPECT_NE(first, std::string::npos) << line << "\n" << request;
    EXPECT_EQ(request.find(line, first + 1), std::string::npos) << "twice: " << line;
  }
  for (const char* name : {"Accept:", "Authorization:", "Sec-WebSocket-Protocol:", "Sec-WebSocket-Version:"}) {
    std::size_t count = 0;
    for (auto p = request.find(std::string("\r\n") + name); p != std::string::npos;
         p = request.find(std::string("\r\n") + name, p + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << name;
  }
}

// Faults last: they restart the broker.

TEST_F(MqClientBrokerTest, ResubscribesAfterBrokerRestartAndKill) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Count(R"("msg":"MQTT client subscribed")") == 1; }, 15s));
  for (const bool kill : {false, true}) {
    requester_.reset();
    if (kill) {
      broker->Kill();
      ASSERT_TRUE(broker->Restart().has_value());
    } else {
      ASSERT_TRUE(broker->Restart().has_value());
    }
    const std::size_t subscribed = kill ? 3 : 2;
    ASSERT_TRUE(DriveUntil([&] { return Count(R"("msg":"MQTT client subscribed")") == subscribed; }, 30s))
        << log_.Text();
    ConnectRequester();
    auto reply = Ask(kill ? "after-kill" : "after-restart");
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  }
  EXPECT_EQ(Count("MQTT client disconnected. Retry will follow."), 2u);
}

}  // namespace
}  // namespace quillmark::messaging
