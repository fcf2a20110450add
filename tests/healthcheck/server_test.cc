#include "healthcheck/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <httplib.h>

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
  RunningServer() : server_(NewServer(":0")) {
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
