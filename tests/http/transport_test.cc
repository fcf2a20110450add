#include "http/transport.h"
#include "http/url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/files.h"
#include "fakes/tls_certs/tls_certs.h"
#include "http/memory_body.h"
#include "http/test_server.h"
#include "http/transport_error.h"

namespace quillmark::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TransportTest, RootsFromTheHookAreTheOnlyTrust) {
  const std::string dir = fakes::MakeTempDir("quillmark-roots-");
  std::filesystem::create_directories(dir + "/ours");
  std::filesystem::create_directories(dir + "/stranger");
  auto ours = fakes::MakeTestPki(dir + "/ours");
  auto stranger = fakes::MakeTestPki(dir + "/stranger");
  ASSERT_TRUE(ours && stranger);
  const std::string our_root = *core::ReadFile(ours->ca_file);
  TestServer ours_server(ours->cert_file, ours->key_file);
  TestServer stranger_server(stranger->cert_file, stranger->key_file);
  for (TestServer* s : {&ours_server, &stranger_server}) {
    (*s)->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    ASSERT_TRUE(s->Start());
  }
  TransportOptions options;
  // The stranger's authority stands for the system's store, which the hook's
  // roots must replace rather than join.
  options.ca_file = stranger->ca_file;
  options.roots_from_hooks = true;
  options.tls.configure = [our_root](void* ssl_ctx) -> core::Status {
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(our_root.data(), static_cast<int>(our_root.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    BIO_free(bio);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return core::Ok();
  };
  auto transport = NewTransport(options, core::SystemClock());
  Request trusted;
  trusted.url = ours_server.Url("/");
  auto ok = transport->RoundTrip(std::move(trusted));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "hi");
  Request foreign;
  foreign.url = stranger_server.Url("/");
  auto refused = transport->RoundTrip(std::move(foreign));
  ASSERT_FALSE(refused) << "a root outside the hook's was trusted";
  EXPECT_EQ(ClassOf(refused.error()), TransportErrorClass::kCertificate) << refused.error().Text();
  std::filesystem::remove_all(dir);
}

TEST(TransportTest, LoopbackIsNeverProxied) {
  TestServer proxy;
  TestServer target;
  int proxied = 0;
  std::mutex m;
  proxy->Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(m);
    ++proxied;
    res.set_content("via proxy", "text/plain");
  });
  target->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  ASSERT_TRUE(proxy.Start() && target.Start());
  ScopedEnv http_proxy("http_proxy", proxy.Url(""));
  ScopedEnv all_proxy("ALL_PROXY", proxy.Url(""));
  ScopedEnv no_proxy("no_proxy", "");
  auto transport = NewTransport(TransportOptions{}, core::SystemClock());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Request r;
    r.url = target.Url("/", host);
    auto resp = transport->RoundTrip(std::move(r));
    ASSERT_TRUE(resp) << host << ": " << resp.error().Text();
    EXPECT_EQ(resp->body, "direct") << host;
  }
  std::lock_guard lock(m);
  EXPECT_EQ(proxied, 0);
}

TEST(UrlTest, LoopbackHostsAreAddressesNotLookalikeNames) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},  {"LocalHost", true},      {"127.0.0.1", true},         {"127.8.9.10", true},
      {"::1", true},        {"[::1]", true},          {"127.example.com", false}, {"127.0.0.1.nip.io", false},
      {"10.0.0.1", false},  {"vesper.local", false},  {"", false},                 {"128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(TransportTest, CrossOriginRedirectsDropEveryCredential) {
  TestServer other;
  httplib::Headers seen_other;
  httplib::Headers seen_same;
  std::mutex m;
  other->Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen_other = req.headers;
    res.set_content("other", "text/plain");
  });
  ASSERT_TRUE(other.Start());
  TestServer origin;
  origin->Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.Url("/landing", "localhost"));
  });
  origin->Get("/here", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/landing");
  });
  origin->Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen_same = req.headers;
    res.set_content("same", "text/plain");
  });
  ASSERT_TRUE(origin.Start());
  const std::vector<std::string> secrets = {"Authorization", "Proxy-Authorization", "Cookie", "x-vcloud-authorization",
                                            "X-VMWARE-VCLOUD-ACCESS-TOKEN"};
  auto transport = NewTransport(TransportOptions{}, core::SystemClock());
  for (const std::string path : {"/away", "/here"}) {
    Request r;
    r.url = origin.Url(path);
    for (const auto& name : secrets) r.header.Add(name, "secret");
    r.header.Add("X-Plain", "kept");
    auto resp = transport->RoundTrip(std::move(r));
    ASSERT_TRUE(resp) << path << ": " << resp.error().Text();
    EXPECT_EQ(resp->status_code, 200) << path;
  }
  std::lock_guard lock(m);
  for (const auto& name : secrets) {
    EXPECT_FALSE(seen_other.count(name)) << name << " followed a redirect to another host";
    EXPECT_TRUE(seen_same.count(name)) << name << " was dropped within one origin";
  }
  EXPECT_TRUE(seen_other.count("X-Plain"));
}

// Answers the first request on each connection and closes the connection after
// reading the second one, without an answer: a kept connection that the server
// has dropped meanwhile.
class DroppingServer {
 public:
  DroppingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~DroppingServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  // One request: its body, or nothing when the peer went away.
  static std::optional<std::string> ReadRequest(int conn) {
    std::string data;
    char buf[4096];
    std::size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    if (auto p = data.find("Content-Length: "); p != std::string::npos && p < end) length = std::stoul(data.substr(p + 16));
    while (data.size() < end + 4 + length) {
      ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data.substr(end + 4, length);
  }

  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      if (auto body = ReadRequest(conn)) {
        Record(*body);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (auto second = ReadRequest(conn)) Record(*second);
      }
      ::close(conn);
    }
  }
  void Record(std::string body) {
    std::lock_guard lock(mutex_);
    bodies_.push_back(std::move(body));
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::jthread thread_;
};

TEST(TransportTest, BodiesAreSentAgainWhenAKeptConnectionWasDropped) {
  struct Case {
    const char* name;
    bool stream;
  };
  for (const Case& c : {Case{"in-memory body", false}, Case{"replayable stream", true}}) {
    DroppingServer server;
    TransportOptions options;
    options.prefix_errors = false;
    options.follow_redirects = false;
    auto transport = NewTransport(options, core::SystemClock());
    for (int i = 0; i < 2; ++i) {
      Request r;
      r.method = "POST";
      r.url = server.Url();
      const std::string body = "payload-" + std::to_string(i);
      if (c.stream) {
        auto data = std::make_shared<const std::string>(body);
        r.header.Set("Content-Length", std::to_string(body.size()));
        r.body_stream = std::make_shared<MemoryBody>(data);
        r.get_body = [data]() -> core::Result<std::shared_ptr<BodyStream>> { return std::make_shared<MemoryBody>(data); };
      } else {
        r.body = body;
      }
      auto resp = transport->RoundTrip(std::move(r));
      ASSERT_TRUE(resp) << c.name << " #" << i << ": " << resp.error().Text();
      EXPECT_EQ(resp->body, "ok") << c.name;
    }
    // The second request went out twice: on the dropped connection and on a new one.
    EXPECT_EQ(server.Bodies(), (std::vector<std::string>{"payload-0", "payload-1", "payload-1"})) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::http
