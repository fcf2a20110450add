/*
 * Exercises the HTTP transport over loopback sockets: trust roots, proxy bypass, credentials
 * across redirects, folded headers, stalls, size limits and resending of bodies. Ordinary peers
 * are TestServer objects. Peers that must send exact bytes, stall or drop a connection are built
 * on RawServer, whose thread reads a request with ReadRequest and then writes to the socket
 * itself. Handlers run on server threads, so what they record is guarded by a mutex until the test
 * reads it back.
 */
#include "http/transport.h"
#include "http/url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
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
using namespace std::string_view_literals;
using testing::TestServer;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may become
    // invalid once setenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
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
    // The new store holds our root alone. X509_STORE_add_cert takes its own reference, so the
    // local certificate is freed here. SSL_CTX_set_cert_store takes ownership of the store and
    // releases the one it replaces, so the store must not be freed here.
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
  // This server's certificate chains to the authority in ca_file, so the request would succeed if
  // the hook's store were merged with that file.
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
  // The pattern matches any path, so a request that reached the proxy would be counted whatever
  // form its target takes.
  proxy->Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(m);
    ++proxied;
    res.set_content("via proxy", "text/plain");
  });
  target->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  ASSERT_TRUE(proxy.Start() && target.Start());
  // The variables are set before the transport exists and last until the test ends, so they are in
  // force whether they are read at construction or on each request.
  ScopedEnv http_proxy("http_proxy", proxy.Url(""));
  ScopedEnv all_proxy("ALL_PROXY", proxy.Url(""));
  // Overrides any exemption list inherited from the surrounding environment, which could otherwise
  // explain a direct answer.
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
    // A relative Location keeps the scheme, host and port, so this redirect stays within the
    // origin.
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
  // httplib::Headers compares names without regard to case, so the spellings in the list match
  // however the transport writes them.
  for (const auto& name : secrets) {
    EXPECT_FALSE(seen_other.count(name)) << name << " followed a redirect to another host";
    EXPECT_TRUE(seen_same.count(name)) << name << " was dropped within one origin";
  }
  // An ordinary header that crosses over shows that credentials are removed selectively and that
  // the header set is not simply discarded.
  EXPECT_TRUE(seen_other.count("X-Plain"));
}

// One request: its body, or nothing when the peer went away.
std::optional<std::string> ReadRequest(int conn) {
  std::string data;
  char buf[4096];
  std::size_t end = std::string::npos;
  // recv may deliver a request in pieces of any size, so bytes are gathered until the blank line
  // that ends the headers. Body bytes that arrive in the same read stay in data and count towards
  // the length below.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  // The 16 skips the text "Content-Length: ", and stoul stops at the carriage return. The match
  // must lie before the end of the headers, so the same words in a body are ignored. Without the
  // header the body is taken as empty.
  if (auto p = data.find("Content-Length: "); p != std::string::npos && p < end) length = std::stoul(data.substr(p + 16));
  // The 4 is the size of the blank-line separator. With end at 100 and a length of 9, reading goes
  // on until 113 bytes are held.
  while (data.size() < end + 4 + length) {
    ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Bytes read past the body are discarded with data, so a client has to wait for its answer
  // before sending the next request on the connection.
  return data.substr(end + 4, length);
}

// A loopback socket that hands each accepted connection to `serve`, one at a time.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves the port at 0, so bind picks a free one; getsockname then reports
    // it in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    // The socket is already listening when the thread starts, so a client may connect as soon as
    // the constructor returns and waits in the backlog until accept takes it.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        serve_(conn);
        ::close(conn);
      }
    });
  }
  ~RawServer() {
    // The shutdown wakes a thread blocked in accept, which then fails and ends the loop. The join
    // comes afterwards, when the jthread member is destroyed, so a serve callback that is still
    // running has to finish by itself.
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string Url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  // Declared last, so it is destroyed and joined first, while serve_ still exists.
  std::jthread thread_;
};

// Answers every request with the same bytes and closes the connection.
RawServer CannedServer(std::string answer) {
  // The thread keeps a pointer to the RawServer, so the object must never change address.
  // Returning a prvalue builds it directly in the caller's variable, and no move takes place.
  return RawServer([answer = std::move(answer)](int conn) {
    if (!ReadRequest(conn)) return;
    std::size_t sent = 0;
    while (sent < answer.size()) {
      // A large answer may be accepted only in part, hence the loop. A client may also hang up
      // early, for instance on passing a size limit; MSG_NOSIGNAL turns that into an error return
      // instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
}

TEST(TransportTest, FoldedHeaderLinesJoinThePreviousValue) {
  // A line that starts with a space or tab continues the previous value, and its leading
  // whitespace becomes one space, so the three pieces of X-A read "one two three".
  std::string answer = "HTTP/1.1 200 OK\r\nX-A: one\r\n  two\r\n\tthree\r\nX-B: b\r\nX-Long: start\r\n";
  for (int i = 0; i < 20000; ++i) answer += " f\r\n";
  answer += "Content-Length: 2\r\n\r\nok";
  auto server = CannedServer(answer);
  auto transport = NewTransport(TransportOptions{}, core::SystemClock());
  Request r;
  r.url = server.Url();
  auto resp = transport->RoundTrip(std::move(r));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->header.Get("X-A"), "one two three");
  EXPECT_EQ(resp->header.Get("X-B"), "b");
  // The word start has 5 characters and each of the 20000 folds adds a space and an f, which makes
  // 40005.
  EXPECT_EQ(resp->header.Get("X-Long").size(), 5u + 20000u * 2u);
  EXPECT_EQ(resp->body, "ok");
}

// A peer that stops sending before the body, on a call without a time limit,
// must not hold it for ever. (The limit is whole seconds: this waits one.)
TEST(TransportTest, APeerThatStopsSendingFailsTheCallAfterTheStallLimit) {
  RawServer server([](int conn) {
    if (!ReadRequest(conn)) return;
    // The headers promise 100 bytes and none follow. The connection is then held open, because
    // closing it would look like a truncated body and not like a stall.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    ::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
    char buf[64];
    while (::recv(conn, buf, sizeof(buf), 0) > 0) {
    }  // until the client gives up
  });
  TransportOptions options;
  options.stall_timeout = 1s;
  auto transport = NewTransport(options, core::SystemClock());
  Request r;
  r.url = server.Url();
  auto resp = transport->RoundTrip(std::move(r));
  ASSERT_FALSE(resp);
  EXPECT_EQ(ClassOf(resp.error()), TransportErrorClass::kTimeout) << resp.error().Text();
}

TEST(TransportTest, AnswersBeyondTheLimitsFail) {
  // 100000 zero bytes, gzip-compressed to 132.
  const std::string gzip =
      std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x31\x01\x00\x00\x00\xc2\xa0\xf5\x4f\x6d\x0d\x0f\xa0"sv) +
      std::string(96, '\0') + std::string("\x80\x57\x03\x7d\x95\x11\xd4\xa0\x86\x01\x00"sv);
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  // Each line has 1000 value characters plus its name and separators, so the headers pass 280000
  // bytes while the body stays empty. The failure must come from a limit other than max_body.
  for (int i = 0; i < 280; ++i) many_headers += "X-H" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
  many_headers += "Content-Length: 0\r\n\r\n";
  struct Case {
    std::string name;
    std::string answer;
    std::size_t max_body;
    bool stream;
    std::string error;  // empty: succeeds
  };
  // The limit is inclusive: 1000 bytes pass and 1001 fail. The gzip body is only 132 bytes on the
  // wire, well under its limit of 50000, so it fails only if decoded bytes are counted. The
  // default limit is overrun by one byte, 16777217 against 16777216.
  const Case cases[] = {
      {"body at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 1000, false, ""},
      {"body past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'b'), 1000, false,
       "response body exceeds the limit of 1000 bytes"},
      {"streamed body past the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'b'), 1000, true,
       "response body exceeds the limit of 1000 bytes"},
      {"decoded bytes count", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 132\r\n\r\n" + gzip,
       50000, false, "response body exceeds the limit of 50000 bytes"},
      {"the default body limit", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n" + std::string(16777217, 'b'),
       TransportOptions{}.max_body_bytes, false, "response body exceeds the limit of 16777216 bytes"},
      {"280 KB of headers", many_headers, 1000, false, "server response headers exceeded the limit"},
  };
  for (const Case& c : cases) {
    auto server = CannedServer(c.answer);
    TransportOptions options;
    options.compression = true;
    options.max_body_bytes = c.max_body;
    auto transport = NewTransport(options, core::SystemClock());
    Request r;
    r.url = server.Url();
    r.stream = c.stream;
    auto resp = transport->RoundTrip(std::move(r));
    // A buffered body is checked within RoundTrip, while a streamed one may fail only as it is
    // read. Both outcomes are folded into one Result, so the checks below serve either kind.
    core::Result<std::string> body = resp ? (resp->body_stream ? ReadAll(*resp->body_stream) : resp->body)
                                          : core::Result<std::string>(std::unexpected(resp.error()));
    if (resp && resp->body_stream) resp->body_stream->Close();
    if (c.error.empty()) {
      ASSERT_TRUE(body) << c.name << ": " << body.error().Text();
      // The succeeding case sends exactly max_body bytes, so the limit doubles as the expected
      // size.
      EXPECT_EQ(body->size(), c.max_body) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_NE(body.error().Text().find(c.error), std::string::npos) << c.name << ": " << body.error().Text();
    }
  }
}

// Answers the first request on each connection and closes the connection after
// reading the second one, without an answer: a kept connection that the server
// has dropped meanwhile.
class DroppingServer {
 public:
  // The thread may enter Serve before this constructor returns, so the mutex and the vector must
  // already be built, which the member order ensures.
  DroppingServer() : raw_([this](int conn) { Serve(conn); }) {}
  std::string Url() const { return raw_.Url("/upload"); }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  void Serve(int conn) {
    auto body = ReadRequest(conn);
    if (!body) return;
    // Recorded before the answer is sent, so a client that holds its response can rely on the body
    // being in the list.
    Record(*body);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (auto second = ReadRequest(conn)) Record(*second);
  }
  void Record(std::string body) {
    std::lock_guard lock(mutex_);
    bodies_.push_back(std::move(body));
  }

  std::mutex mutex_;
  std::vector<std::string> bodies_;
  RawServer raw_;  // last: its thread ends before the members it uses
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
    // Request 0 is the first on its connection and is answered. Request 1 reuses that connection
    // and gets no answer; its retry is again the first on a connection, so Serve answers it and
    // the caller sees success both times.
    for (int i = 0; i < 2; ++i) {
      Request r;
      r.method = "POST";
      r.url = server.Url();
      const std::string body = "payload-" + std::to_string(i);
      if (c.stream) {
        auto data = std::make_shared<const std::string>(body);
        r.header.Set("Content-Length", std::to_string(body.size()));
        r.body_stream = std::make_shared<MemoryBody>(data);
        // A stream that has been read cannot be sent again, so get_body makes a fresh reader over
        // the same bytes. The shared pointer keeps those bytes alive for as long as a resend may
        // need them.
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
