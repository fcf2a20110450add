#include "healthcheck/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include <httplib.h>

#include "core/clock.h"
#include "fakes/log_capture/log_capture.h"

namespace quillmark::healthcheck {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool WaitFor(std::chrono::milliseconds bound, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A server on an ephemeral port of all interfaces, run on its own thread.
class RunningServer {
 public:
  explicit RunningServer(core::Clock& clock = core::SystemClock(), ServerOptions options = {})
      : server_(NewServer(":0", clock, std::move(options))) {
    run_ = std::async(std::launch::async, [this] { return server_->Run(stop_.get_token()); });
    WaitFor(10s, [this] { return server_->Port() != 0; });
  }
  ~RunningServer() {
    stop_.request_stop();
    if (run_.valid()) run_.wait();
  }

  int Port() const { return server_->Port(); }
  core::Status Stop() {
    stop_.request_stop();
    if (run_.wait_for(10s) != std::future_status::ready) return core::Fail("Run did not return");
    return run_.get();
  }

 private:
  std::unique_ptr<Server> server_;
  std::stop_source stop_;
  std::future<core::Status> run_;
};

TEST(HealthCheckServerTest, AnswersBothProbesForAnyMethodAndNotFoundElsewhere) {
  RunningServer server;
  ASSERT_NE(server.Port(), 0);
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/quillmark/v1/ready", 200},
      {"GET", "/api/quillmark/v1/status", 200},
      {"POST", "/api/quillmark/v1/status", 200},
      {"PUT", "/api/quillmark/v1/ready", 200},
      {"DELETE", "/api/quillmark/v1/status", 200},
      {"PATCH", "/api/quillmark/v1/ready", 200},
      {"OPTIONS", "/api/quillmark/v1/ready", 200},
      {"HEAD", "/api/quillmark/v1/status", 200},
      {"GET", "/api/quillmark/v1/ready?probe=1", 200},
      {"GET", "/api/quillmark/v1/ready/", 404},
      {"GET", "/ready", 404},
      {"GET", "/status", 404},
      {"GET", "/api/quillmark/v1", 404},
      {"GET", "/api/quillmark/v1/", 404},
      {"GET", "/api/quillmark/v2/ready", 404},
      {"POST", "/api/quillmark/v1/readyz", 404},
  };
  // Over IPv4 loopback, which the all-interfaces listener must include.
  httplib::Client client("127.0.0.1", server.Port());
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->body, "") << c.method << " " << c.path;
    }
  }
}

// A raw client on IPv4 loopback that sends what it is told and nothing more.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(std::string_view text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
  // True once the server has closed its side (all answer bytes are read into Received).
  bool ClosedByServer() {
    char buf[512];
    while (true) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  const std::string& Received() const { return received_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

TEST(HealthCheckServerTest, ReadyAnswersWithinASecondWhileDozensOfSlowClientsAreConnected) {
  RunningServer server;
  ASSERT_NE(server.Port(), 0);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 48; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(slow.back()->Connected());
    // A head that never ends: one more line now and then keeps a naive reader waiting.
    ASSERT_TRUE(slow.back()->Send("GET /api/quillmark/v1/ready HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\n"));
  }
  httplib::Client client("127.0.0.1", server.Port());
  client.set_connection_timeout(1s);
  client.set_read_timeout(1s);
  for (int probe = 0; probe < 3; ++probe) {
    auto res = client.Get("/api/quillmark/v1/ready");
    ASSERT_TRUE(res) << probe << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
}

TEST(HealthCheckServerTest, BoundedConnectionsAndRequestDeadlineCloseSlowClients) {
  core::ManualClock clock;
  ServerOptions options;
  options.max_connections = 3;
  options.request_deadline = 5s;
  RunningServer server(clock, options);
  ASSERT_NE(server.Port(), 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Send("GET /api/quillmark/v1/status HTTP/1.1\r\n"));
  }
  // Accepted in order; wait until the third is held before the fourth comes.
  ASSERT_TRUE(WaitFor(10s, [&] { return !clients[2]->ClosedByServer(); }));
  EXPECT_FALSE(clients[0]->ClosedByServer());
  RawClient fourth(server.Port());
  ASSERT_TRUE(WaitFor(10s, [&] { return clients[0]->ClosedByServer(); })) << "the oldest is closed for the newest";
  EXPECT_EQ(clients[0]->Received(), "");
  EXPECT_FALSE(clients[1]->ClosedByServer());

  // Past the deadline every unfinished request is dropped without an answer.
  clock.Advance(6s);
  ASSERT_TRUE(WaitFor(10s, [&] { return clients[1]->ClosedByServer() && clients[2]->ClosedByServer(); }));
  EXPECT_EQ(clients[1]->Received(), "");

  // A complete request, body included, is answered and closed.
  RawClient quick(server.Port());
  ASSERT_TRUE(quick.Send("POST /api/quillmark/v1/ready HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(WaitFor(10s, [&] { return quick.ClosedByServer(); }));
  EXPECT_TRUE(quick.Received().starts_with("HTTP/1.1 200 OK\r\n")) << quick.Received();
}

TEST(HealthCheckServerTest, HostileRequestsAreRefused) {
  RunningServer server;
  struct Case {
    const char* name;
    std::string request;
    std::string want_status_line;
  };
  const Case cases[] = {
      {"head too long", "GET /api/quillmark/v1/ready HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"body too long", "POST /api/quillmark/v1/ready HTTP/1.1\r\nContent-Length: 999999\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked body", "POST /api/quillmark/v1/ready HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 413 "},
      {"no target", "GET\r\n\r\n", "HTTP/1.1 400 "},
      {"bad length", "POST /api/quillmark/v1/ready HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    ASSERT_TRUE(WaitFor(10s, [&] { return client.ClosedByServer(); })) << c.name;
    EXPECT_TRUE(client.Received().starts_with(c.want_status_line)) << c.name << ": " << client.Received();
  }
}

TEST(HealthCheckServerTest, MetricsRouteAnswersOnlyWhenGiven) {
  ServerOptions options;
  options.metrics = [] { return std::string("# TYPE up gauge\nup 1\n"); };
  RunningServer with(core::SystemClock(), options);
  RunningServer without;
  auto res = httplib::Client("127.0.0.1", with.Port()).Get("/api/quillmark/v1/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "# TYPE up gauge\nup 1\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto missing = httplib::Client("127.0.0.1", without.Port()).Get("/api/quillmark/v1/metrics");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(HealthCheckServerTest, CancellationShutsDownAndRunReportsTheClosedServer) {
  fakes::LogCapture logs;
  RunningServer server;
  ASSERT_NE(server.Port(), 0);
  httplib::Client client("127.0.0.1", server.Port());
  ASSERT_TRUE(client.Get("/api/quillmark/v1/ready"));  // leaves a kept-alive connection

  auto status = server.Stop();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "server run failed: server closed");
  EXPECT_NE(logs.Text().find(R"("level":"info","msg":"server shutdown successful")"), std::string::npos)
      << logs.Text();
  EXPECT_FALSE(httplib::Client("127.0.0.1", server.Port()).Get("/api/quillmark/v1/ready"));
}

TEST(HealthCheckServerTest, CancellationBeforeRunEndsRunAtOnce) {
  auto server = NewServer(":0");
  std::stop_source stop;
  stop.request_stop();
  auto status = server->Run(stop.get_token());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "server run failed: server closed");
}

TEST(HealthCheckServerTest, PortInUseFailsAtOnceWithTheSystemMessage) {
  // A plain IPv4 listener on all interfaces holds the port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto server = NewServer(":" + std::to_string(port));
  std::stop_source never;
  auto status = server->Run(never.get_token());
  ::close(holder);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "server run failed: listen tcp :" + std::to_string(port) + ": Address already in use");
}

TEST(HealthCheckServerTest, MalformedAddressFailsRun) {
  for (const std::string address : {"8080", ":http", ":70000", ":"}) {
    std::stop_source never;
    auto status = NewServer(address)->Run(never.get_token());
    ASSERT_FALSE(status) << address;
    EXPECT_TRUE(status.error().Text().starts_with("server run failed: listen tcp " + address + ": ")) << address;
  }
}

}  // namespace
}  // namespace quillmark::healthcheck
