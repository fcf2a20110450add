// The MQTT client against a real Mosquitto (WebSocket over TLS) started once for
// this program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <atomic>
#include <thread>

#include "core/clock.h"
#include "fakes/brokers/mosquitto_broker.h"
#include "fakes/vcd/broker_relay.h"
#include "fakes/vcd/fake_vcd.h"
#include "fakes/vcd/vcd_connection.h"
#include "http/client.h"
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
  core::Status Refresh() override {
    ++refreshes;
    return core::Ok();
  }
  std::atomic<int> refreshes{0};
};

// TCP_NODELAY of each of this process's connections to `port` on loopback.
std::vector<bool> NoDelayTowards(int port) {
  std::vector<bool> found;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat st{};
    if (fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    int on = 0;
    socklen_t on_len = sizeof on;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len);
    found.push_back(on != 0);
  }
  ::closedir(dir);
  return found;
}

class MqClientBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { core::DefaultLogger().SetLevel(core::Level::kDebug); }
  // A test that failed while requests were held must not hang in the client's stop.
  void TearDown() override { extension_->Release(); }

  std::unique_ptr<MQClient> NewClient(int port, bool insecure = false, std::size_t capacity = kMqttQueueCapacity) {
    http::Config config;
    config.insecure = insecure;
    if (!insecure) config.ca_file = broker->CaFile();
    return NewMQClient(config, "37.1", "https://localhost:" + std::to_string(port), tokens_, clock_, capacity);
  }

  // Subscribes the SSO handler and connects.
  void Start(const std::string& token = kExtensionToken, std::unique_ptr<MQClient> client = nullptr) {
    client_ = client ? std::move(client) : NewClient(broker->WssPort());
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

TEST_F(MqClientBrokerTest, RefusedLoginRenewsTheSessionOnceThenBacksOff) {
  Start("wrong-token");
  // Refusal n, the pause that follows it and the clock's time when it comes: the
  // first refusal renews the session and goes again at once, then 1 s doubling to 60 s.
  const std::chrono::seconds pauses[] = {0s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (int n = 1; n <= 9; ++n) {
    const auto want = pauses[n - 1];
    ASSERT_TRUE(WaitUntil([&] { return client_->State().refusals == n; }, 15s)) << "refusal " << n << "\n" << log_.Text();
    EXPECT_EQ(client_->State().retry_delay, want) << "refusal " << n;
    if (want > 0s) {
      ASSERT_TRUE(clock_.AwaitWaiters(1, 10s));
      clock_.Advance(want);
    }
  }
  EXPECT_EQ(tokens_->refreshes.load(), 1);
  EXPECT_FALSE(client_->State().connected);
  // Refusals at 0, 0, 1, 3, 7, 15, 31, 63 and 123 s: one warning a minute.
  EXPECT_EQ(Count("MQTT client failed to connect! Will retry..."), 3u) << log_.Text();
  EXPECT_EQ(Count(R"("msg":"MQTT client connected!")"), 0u);
  EXPECT_EQ(log_.Text().find("wrong-token"), std::string::npos);
}

TEST_F(MqClientBrokerTest, FullLocalQueueDropsCountsAndLogsWithoutBlockingTheLibrary) {
  extension_->Hold("held");
  Start(kExtensionToken, NewClient(broker->WssPort(), false, /*capacity=*/4));
  ASSERT_TRUE(WaitUntil([&] { return Count(R"("msg":"MQTT client subscribed")") == 1; }, 15s));
  ConnectRequester();
  const std::string topic = MqttRequestTopic("demo", "sso", "0.0.1");
  // Every delivery worker waits on a held request (one at a time: a burst could
  // fill the small queue before the workers wake)...
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(requester_->Publish(
        topic, fakes::MqttRequester::RequestEnvelope("held-" + std::to_string(i), "held", "o1", "/api/demo/sso", "")));
    ASSERT_TRUE(WaitUntil([&] { return extension_->Requests().size() == i + 1; }, 10s)) << i << "\n" << log_.Text();
  }
  // ...so four requests fill the queue and three more are dropped.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(requester_->Publish(
        topic, fakes::MqttRequester::RequestEnvelope("queued-" + std::to_string(i), "u1", "o1", "/api/demo/sso", "")));
  }
  ASSERT_TRUE(WaitUntil([&] { return client_->State().dropped == 3; }, 10s)) << client_->State().dropped;
  EXPECT_EQ(Count("MQTT message dropped: local queue full"), 1u) << log_.Text();
  extension_->Release();
  std::set<std::string> answered;
  for (int i = 0; i < 12; ++i) {
    auto reply = requester_->Receive(10s);
    ASSERT_TRUE(reply.has_value()) << "answer " << i << ": " << reply.error().Text();
    answered.insert(reply->payload);
  }
  EXPECT_EQ(answered.size(), 12u);
  EXPECT_FALSE(requester_->Receive(200ms).has_value());
  EXPECT_EQ(client_->State().dropped, 3u);
}

TEST_F(MqClientBrokerTest, BrokerConnectionSendsWithoutDelay) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Count(R"("msg":"MQTT client subscribed")") == 1; }, 15s));
  const auto connections = NoDelayTowards(broker->WssPort());
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0]);
}

// A TLS listener that records the WebSocket upgrade request of each connection
// and hangs up. `version` pins the one TLS version it speaks (0: any).
class UpgradeRecorder {
 public:
  explicit UpgradeRecorder(const fakes::TestPki& pki) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki.cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key_file.c_str(), SSL_FILETYPE_PEM);
    Listen();
  }
  // Speaks TLS 1.1 alone, with a self-signed RSA certificate and RSA key exchange:
  // what a TLS client at the library's default security level still accepts.
  struct Tls11Only {};
  explicit UpgradeRecorder(Tls11Only) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Settings made after creation win over the process's defaults.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "AES128-SHA:@SECLEVEL=0");
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    Listen();
  }

 private:
  void Listen() {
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

 public:
  ~UpgradeRecorder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }
  // The first upgrade request received; empty before.
  std::string Request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  int Handshakes() const { return handshakes_.load(); }
  int FailedHandshakes() const { return failed_.load(); }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      std::string text;
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        char buf[4096];
        while (text.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          text.append(buf, static_cast<std::size_t>(n));
        }
      } else {
        ++failed_;
      }
      {
        std::lock_guard lock(mutex_);
        if (request_.empty()) request_ = text;
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::mutex mutex_;
  std::string request_;
  std::atomic<int> handshakes_{0}, failed_{0};
  std::jthread thread_;
};

// A client of this test that speaks TLS 1.1 when asked: true when the handshake succeeds.
bool Tls11HandshakeWorks(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(ctx, "AES128-SHA:@SECLEVEL=0");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1 && SSL_version(ssl) == TLS1_1_VERSION;
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

TEST_F(MqClientBrokerTest, RefusesABrokerThatOffersOnlyTls11) {
  UpgradeRecorder tls11(UpgradeRecorder::Tls11Only{});
  ASSERT_TRUE(Tls11HandshakeWorks(tls11.Port()));
  auto client = NewClient(tls11.Port(), /*insecure=*/true);
  client->Connect("demo", "sso", "0.0.1", kExtensionToken);
  ASSERT_TRUE(WaitUntil([&] { return tls11.FailedHandshakes() >= 1; }, 15s));
  ASSERT_TRUE(WaitUntil([&] { return Count("MQTT client failed to connect! Will retry...") >= 1; }, 15s));
  client.reset();
  EXPECT_EQ(tls11.Handshakes(), 1);  // our own TLS 1.1 client only
  EXPECT_EQ(tls11.Request(), "");
}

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
  EXPECT_EQ(client_->State().connections, 3u);
  EXPECT_TRUE(client_->State().connected);
}

// Through Cloud Director's WebSocket relay, which checks the session token of
// each upgrade: a session that expires while the broker is down must not keep the
// agent out once the broker is back, whatever mood Cloud Director is in when the
// session is renewed (the renewal goes over a connection kept from before the
// outage, and the broker restarted meanwhile).
TEST_F(MqClientBrokerTest, SessionExpiredDuringAnOutageIsRenewedWhenTheBrokerReturns) {
  fakes::FakeVcd::Options options;
  fakes::ServeBrokerOf(options, *broker);
  auto vcd = fakes::FakeVcd::Start(std::move(options));
  ASSERT_TRUE(vcd) << vcd.error().Text();
  auto tokens = fakes::ProviderTokens(**vcd, core::SystemClock());
  ASSERT_TRUE(tokens) << tokens.error().Text();
  Start(kExtensionToken, NewMQClient(fakes::TrustingVcd(**vcd), "37.1", (*vcd)->BaseUrl(), *tokens, clock_));
  ASSERT_TRUE(WaitUntil([&] { return Count(R"("msg":"MQTT client subscribed")") == 1; }, 15s)) << log_.Text();
  ConnectRequester();
  ASSERT_TRUE(Ask("before").has_value());

  using Kind = fakes::VcdFault::Kind;
  struct Case {
    const char* name;
    std::optional<Kind> renewal;  // what the first renewal meets
  };
  const Case cases[] = {{"answered", std::nullopt}, {"reset", Kind::kDrop}, {"busy", Kind::kStatus}};
  std::size_t outages = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    requester_.reset();
    broker->Stop();
    ++outages;
    ASSERT_TRUE(WaitUntil([&] { return Count("MQTT client disconnected. Retry will follow.") == outages; }, 15s));
    ASSERT_TRUE(DriveUntil(
        [&] { return !client_->State().connected && Count("MQTT client failed to connect!") >= outages; }, 15s));
    (*vcd)->ExpireTokens();
    if (c.renewal) {
      fakes::VcdFault fault;
      fault.kind = *c.renewal;
      fault.method = "POST";
      fault.path = "/cloudapi/1.0.0/sessions/provider";
      fault.status = 503;
      fault.headers = {{"Retry-After", "2"}};
      (*vcd)->AddFault(fault);
    }
    const int issued = (*vcd)->TokensIssued();
    ASSERT_TRUE(broker->Restart().has_value());
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(DriveUntil([&] { return Count(R"("msg":"MQTT client subscribed")") == outages + 1; }, 30s))
        << log_.Text();
    ConnectRequester();
    auto reply = Ask(std::string("after ") + c.name);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
    EXPECT_GT((*vcd)->TokensIssued(), issued);
  }
  client_.reset();
}

}  // namespace
}  // namespace quillmark::messaging
