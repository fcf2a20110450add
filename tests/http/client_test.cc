#include "http/client.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/logger.h"
#include "fakes/tls_certs/tls_certs.h"
#include "http/curl_errors.h"
#include "http/test_server.h"
#include "http/transport_error.h"

namespace quillmark::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

constexpr const char* kUserAgent = "quillmark/1.2.3.4";

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// A gate that a handler waits on (bounded) until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [this] { return open_; });
  }
  void MarkArrived() {
    std::lock_guard lock(mutex_);
    arrived_ = true;
    cv_.notify_all();
  }
  bool AwaitArrival() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [this] { return arrived_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  bool arrived_ = false;
};

struct Seen {
  std::string method;
  std::string body;
  httplib::Headers headers;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_->set_logger([](const httplib::Request&, const httplib::Response&) {});
    server_->Get("/echo", [this](const httplib::Request& req, httplib::Response& res) { Record(req, res); });
    server_->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) { Record(req, res); });
    server_->Put("/echo", [this](const httplib::Request& req, httplib::Response& res) { Record(req, res); });
    server_->Delete("/echo", [this](const httplib::Request& req, httplib::Response& res) { Record(req, res); });
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_header("X-Reason", "gone");
      res.set_content("{\"domain\":\"d\"}", "application/json");
    });
    server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 * 1024 * 1024, 'z'), "application/octet-stream");
    });
    server_->Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("REMOTE_PORT"), "text/plain");
    });
    server_->Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=abc; Path=/");
      res.set_content("ok", "text/plain");
    });
    server_->Get("/cookie", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    server_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.MarkArrived();
      gate_.Wait();
      res.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    gate_.Open();
    server_.Stop();
  }

  void Record(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    seen_ = Seen{req.method, req.body, req.headers};
    res.set_content("echo", "text/plain");
  }
  Seen LastSeen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  Request Make(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.url = server_.Url(path);
    return r;
  }

  TestServer server_;
  Gate gate_;
  std::mutex mutex_;
  Seen seen_;
};

std::string HeaderOf(const httplib::Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? "<none>" : it->second;
}

TEST_F(ClientTest, SendsRequestAsGiven) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    Header header;
    std::string want_user_agent;
    std::string want_content_type;
  };
  Header caller_agent;
  caller_agent.Add("User-Agent", "caller/9");
  Header typed;
  typed.Add("Content-Type", "application/xml");
  typed.Add("X-Extra", "1");
  const std::vector<Case> cases = {
      {"post with body", "POST", "{\"a\":1}", {}, kUserAgent, "<none>"},
      {"delete with body", "DELETE", "\"id\"", {}, kUserAgent, "<none>"},
      {"put with type", "PUT", "<x/>", typed, kUserAgent, "application/xml"},
      {"post without body", "POST", "", {}, kUserAgent, "<none>"},
      {"caller agent comes first", "GET", "", caller_agent, "caller/9", "<none>"},
  };
  auto client = NewClient(Config{}, kUserAgent, core::SystemClock());
  for (const auto& c : cases) {
    Request r = Make(c.method, "/echo");
    r.body = c.body;
    r.header = c.header;
    auto resp = client->Do(std::move(r));
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(resp->status_code, 200) << c.name;
    EXPECT_EQ(resp->body, "echo") << c.name;
    const Seen seen = LastSeen();
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_EQ(HeaderOf(seen.headers, "User-Agent"), c.want_user_agent) << c.name;
    EXPECT_EQ(seen.headers.count("User-Agent"), 1u) << c.name;
    EXPECT_EQ(HeaderOf(seen.headers, "Content-Type"), c.want_content_type) << c.name;
    EXPECT_EQ(HeaderOf(seen.headers, "Accept"), "<none>") << c.name;
    EXPECT_EQ(HeaderOf(seen.headers, "Expect"), "<none>") << c.name;
    for (const auto& [k, v] : c.header.Entries()) {
      if (k != "User-Agent") {
        EXPECT_EQ(HeaderOf(seen.headers, k), v) << c.name << " " << k;
      }
    }
  }
}

TEST_F(ClientTest, ReturnsAnyStatusWithHeadersAndBody) {
  auto client = NewClient(Config{}, kUserAgent, core::SystemClock());
  auto resp = client->Do(Make("GET", "/missing"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 404);
  EXPECT_EQ(resp->header.Get("x-reason"), "gone");
  EXPECT_EQ(resp->body, "{\"domain\":\"d\"}");
}

TEST_F(ClientTest, StreamHandsOverOpenBodyAndReusesConnection) {
  auto client = NewClient(Config{}, kUserAgent, core::SystemClock());
  Request r = Make("GET", "/big");
  r.stream = true;
  auto resp = client->Do(std::move(r));
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_NE(resp->body_stream, nullptr);
  EXPECT_TRUE(resp->body.empty());
  auto body = ReadAll(*resp->body_stream);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 3u * 1024 * 1024);
  EXPECT_EQ(body->find_first_not_of('z'), std::string::npos);
  resp->Close();

  // Sequential calls from one thread ride one kept-alive connection.
  std::set<std::string> ports;
  for (int i = 0; i < 10; ++i) {
    auto p = client->Do(Make("GET", "/port"));
    ASSERT_TRUE(p);
    ports.insert(p->body);
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ClientTest, AbandonedStreamDoesNotSpoilTheNextExchange) {
  auto client = NewClient(Config{}, kUserAgent, core::SystemClock());
  Request r = Make("GET", "/big");
  r.stream = true;
  auto resp = client->Do(std::move(r));
  ASSERT_TRUE(resp);
  char buf[100];
  ASSERT_TRUE(resp->body_stream->Read(buf, sizeof(buf)));
  resp->Close();
  auto next = client->Do(Make("GET", "/echo"));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->body, "echo");
}

TEST_F(ClientTest, KeepsCookiesOnlyWhenEnabled) {
  for (bool enabled : {true, false}) {
    Config config;
    config.enable_cookies = enabled;
    auto client = NewClient(config, kUserAgent, core::SystemClock());
    ASSERT_TRUE(client->Do(Make("GET", "/set-cookie")));
    auto resp = client->Do(Make("GET", "/cookie"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, enabled ? "session=abc" : "") << enabled;
  }
}

TEST_F(ClientTest, CancelledContextAbortsExchange) {
  auto client = NewClient(Config{}, kUserAgent, core::SystemClock());
  std::stop_source source;
  Request r = Make("GET", "/slow");
  r.context.stop = source.get_token();
  std::jthread canceller([&] {
    if (gate_.AwaitArrival()) source.request_stop();
  });
  auto resp = client->Do(std::move(r));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kContextCanceled)) << resp.error().Text();
  EXPECT_EQ(ClassOf(resp.error()), TransportErrorClass::kCanceled);
}

TEST_F(ClientTest, TimeLimitsEndExchange) {
  struct Case {
    const char* name;
    core::Duration config_timeout;
    std::optional<core::Duration> deadline_in;
  };
  for (const Case& c : {Case{"client timeout", 150ms, std::nullopt}, Case{"context deadline", 0s, 150ms}}) {
    Config config;
    config.timeout = c.config_timeout;
    auto client = NewClient(config, kUserAgent, core::SystemClock());
    Request r = Make("GET", "/slow");
    if (c.deadline_in) r.context.deadline = core::SystemClock().Now() + *c.deadline_in;
    auto resp = client->Do(std::move(r));
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(ClassOf(resp.error()), TransportErrorClass::kTimeout) << c.name << ": " << resp.error().Text();
  }
}

TEST_F(ClientTest, RefusesRequestsThatCannotBeBuilt) {
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::pair<std::string, std::string> header;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"bad url", "GET", "http://[::1", {}, "building HTTP request failed: parse \"http://[::1\""},
      {"bad method", "GE T", server_.Url("/echo"), {}, "building HTTP request failed: net/http: invalid method"},
      {"header injection", "GET", server_.Url("/echo"), {"X-A", "1\r\nX-B: 2"},
       "building HTTP request failed: net/http: invalid header field \"X-A\""},
      {"file scheme", "GET", "file:///etc/passwd", {}, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  auto client = NewClient(Config{}, kUserAgent, core::SystemClock());
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.url = c.url;
    if (!c.header.first.empty()) r.header.Add(c.header.first, c.header.second);
    auto resp = client->Do(std::move(r));
    ASSERT_FALSE(resp) << c.name;
    EXPECT_TRUE(resp.error().Text().starts_with(c.want_prefix)) << c.name << ": " << resp.error().Text();
  }
}

TEST_F(ClientTest, TakesProxyFromEnvironment) {
  TestServer proxy;
  std::string seen_target;
  std::mutex m;
  proxy->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen_target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  ASSERT_TRUE(proxy.Start());
  const char* old_proxy = std::getenv("http_proxy");
  const char* old_no_proxy = std::getenv("no_proxy");
  const std::string saved_proxy = old_proxy ? old_proxy : "";
  const std::string saved_no_proxy = old_no_proxy ? old_no_proxy : "";
  setenv("http_proxy", proxy.Url("").c_str(), 1);
  unsetenv("no_proxy");
  auto client = NewClient(Config{}, kUserAgent, core::SystemClock());
  auto resp = client->Do(Get("http://inventory.test/api/x"));
  old_proxy ? setenv("http_proxy", saved_proxy.c_str(), 1) : unsetenv("http_proxy");
  if (old_no_proxy) setenv("no_proxy", saved_no_proxy.c_str(), 1);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "via proxy");
  std::lock_guard lock(m);
  EXPECT_EQ(seen_target, "http://inventory.test/api/x");
}

class ClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fakes::MakeTempDir("quillmark-tls-");
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directories(dir_ + "/good");
    std::filesystem::create_directories(dir_ + "/other");
    auto good = fakes::MakeTestPki(dir_ + "/good");
    auto other = fakes::MakeTestPki(dir_ + "/other", {"other.test"});
    ASSERT_TRUE(good && other);
    good_ = *good;
    other_ = *other;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  fakes::TestPki good_;
  fakes::TestPki other_;
};

TEST_F(ClientTlsTest, VerifiesServerUnlessInsecure) {
  TestServer good(good_.cert_file, good_.key_file);
  TestServer wrong_name(other_.cert_file, other_.key_file);
  TestServer plain;
  for (TestServer* s : {&good, &wrong_name, &plain}) {
    (*s)->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    ASSERT_TRUE(s->Start());
  }
  const std::string plain_as_tls = fmt::format("https://127.0.0.1:{}/", plain.Port());
  struct Case {
    const char* name;
    std::string url;
    std::string ca_file;
    bool insecure;
    std::optional<TransportErrorClass> want_error;
  };
  const std::vector<Case> cases = {
      {"trusted authority", good.Url("/"), good_.ca_file, false, std::nullopt},
      {"trusted authority by name", good.Url("/", "localhost"), good_.ca_file, false, std::nullopt},
      {"unknown authority", good.Url("/"), "", false, TransportErrorClass::kCertificate},
      {"another authority's file", good.Url("/"), other_.ca_file, false, TransportErrorClass::kCertificate},
      {"unknown authority, insecure", good.Url("/"), "", true, std::nullopt},
      {"host name mismatch", wrong_name.Url("/"), other_.ca_file, false, TransportErrorClass::kCertificate},
      {"peer does not speak tls", plain_as_tls, good_.ca_file, false, TransportErrorClass::kTlsProtocol},
  };
  for (const auto& c : cases) {
    Config config;
    config.ca_file = c.ca_file;
    config.insecure = c.insecure;
    config.tls_handshake_timeout = 5s;
    auto client = NewClient(config, kUserAgent, core::SystemClock());
    auto resp = client->Do(Get(c.url));
    if (!c.want_error) {
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().Text();
      EXPECT_EQ(resp->body, "hi") << c.name;
      continue;
    }
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(ClassOf(resp.error()), *c.want_error) << c.name << ": " << resp.error().Text();
    EXPECT_TRUE(IsPermanentTransportError(resp.error())) << c.name;
  }
}

TEST(CurlErrorsTest, ClassifiesFailuresForRetryDecision) {
  struct Case {
    const char* name;
    int code;
    std::string detail;
    TransportErrorClass want;
  };
  const std::vector<Case> cases = {
      {"unknown authority", CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate",
       TransportErrorClass::kCertificate},
      {"pin mismatch", CURLE_SSL_PINNEDPUBKEYNOTMATCH, "", TransportErrorClass::kCertificate},
      {"alert from peer", CURLE_SSL_CONNECT_ERROR, "error:0A00042E:SSL routines::tlsv1 alert protocol version",
       TransportErrorClass::kTlsProtocol},
      {"malformed record", CURLE_SSL_CONNECT_ERROR, "error:0A00010B:SSL routines::wrong version number",
       TransportErrorClass::kTlsProtocol},
      {"reset during handshake", CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: Connection reset by peer",
       TransportErrorClass::kOther},
      {"host not found", CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: x.test", TransportErrorClass::kHostNotFound},
      {"timeout", CURLE_OPERATION_TIMEDOUT, "", TransportErrorClass::kTimeout},
      {"refused", CURLE_COULDNT_CONNECT, "", TransportErrorClass::kOther},
      {"empty reply", CURLE_GOT_NOTHING, "", TransportErrorClass::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyCurlError(c.code, c.detail), c.want) << c.name;
    const core::Error e = CurlError(c.code, c.detail, "Get \"u\"");
    EXPECT_EQ(ClassOf(e), c.want) << c.name;
    EXPECT_EQ(e.Find<TransportError>()->Code(), c.code) << c.name;
    EXPECT_TRUE(e.Text().starts_with("Get \"u\": ")) << c.name;
  }
}

class ClientLogTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    log_ = std::make_shared<core::MemoryWriter>();
    old_output_ = core::DefaultLogger().SetOutput(log_);
    old_level_ = core::DefaultLogger().GetLevel();
    server_->Get("/secret", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=server-secret");
      res.set_header("X-VMWARE-VCLOUD-ACCESS-TOKEN", "server-token");
      res.set_content("answer body", "text/plain");
    });
  }
  void TearDown() override {
    core::DefaultLogger().SetOutput(old_output_);
    core::DefaultLogger().SetLevel(old_level_);
    ClientTest::TearDown();
  }

  Request Secret() {
    Request r;
    r.method = "GET";
    r.url = fmt::format("http://user:pa55word@127.0.0.1:{}/secret", server_.Port());
    r.header.Add("Authorization", "Bearer caller-secret");
    r.header.Add("x-vcloud-authorization", "vcd-secret");
    r.header.Add("Cookie", "a=cookie-secret");
    r.header.Add("X-Plain", "visible");
    r.body = "request body";
    return r;
  }

  std::shared_ptr<core::MemoryWriter> log_;
  std::shared_ptr<core::LogWriter> old_output_;
  core::Level old_level_ = core::Level::kInfo;
};

TEST_F(ClientLogTest, LogsExchangeWithoutSecrets) {
  struct Case {
    const char* name;
    bool enabled;
    core::Level level;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"disabled", false, core::Level::kTrace, {}},
      {"debug",
       true,
       core::Level::kDebug,
       {R"("msg":"HTTP request","method":"GET","url":"http://user:xxxxx@127.0.0.1)",
        R"("msg":"HTTP response","method":"GET","status":200,"url":"http://user:xxxxx@127.0.0.1)"}},
      {"trace",
       true,
       core::Level::kTrace,
       {"HTTP request GET http://user:xxxxx@127.0.0.1:", "Authorization: [REDACTED]\r\n", "Cookie: [REDACTED]\r\n",
        "X-Plain: visible\r\n", "x-vcloud-authorization: [REDACTED]\r\n", "\r\n\nrequest body\n",
        "HTTP response 200\n", "Set-Cookie: [REDACTED]\r\n", "X-VMWARE-VCLOUD-ACCESS-TOKEN: [REDACTED]\r\n",
        "\nanswer body\n"}},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<core::MemoryWriter>();
    core::DefaultLogger().SetOutput(fresh);
    core::DefaultLogger().SetLevel(c.level);
    Config config;
    config.log_enabled = c.enabled;
    auto client = NewClient(config, kUserAgent, core::SystemClock());
    auto resp = client->Do(Secret());
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Text();
    const std::string text = fresh->Text();
    if (c.want.empty()) {
      EXPECT_EQ(text, "") << c.name;
    }
    for (const auto& w : c.want) EXPECT_NE(text.find(w), std::string::npos) << c.name << ": " << w << "\n" << text;
    for (const char* secret : {"pa55word", "caller-secret", "vcd-secret", "cookie-secret", "server-secret",
                               "server-token"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << secret;
    }
  }
}

TEST_F(ClientLogTest, TracesStreamedBodyAsItIsRead) {
  core::DefaultLogger().SetLevel(core::Level::kTrace);
  Config config;
  config.log_enabled = true;
  auto client = NewClient(config, kUserAgent, core::SystemClock());
  Request r = Make("GET", "/secret");
  r.stream = true;
  auto resp = client->Do(std::move(r));
  ASSERT_TRUE(resp);
  EXPECT_EQ(log_->Text().find("answer body"), std::string::npos);
  auto body = ReadAll(*resp->body_stream);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "answer body");
  EXPECT_NE(log_->Text().find("answer body"), std::string::npos);
  resp->Close();
}

TEST(RedactURLTest, HidesOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/p", "https://h/p"},
      {"https://user@h/p", "https://user@h/p"},
      {"https://user:secret@h/p?q=1", "https://user:xxxxx@h/p?q=1"},
      {"https://h/p?email=a@b:c", "https://h/p?email=a@b:c"},
      {"/relative/path", "/relative/path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

}  // namespace
}  // namespace quillmark::http
