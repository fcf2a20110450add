/*
 * Runs a real httplib server inside the test process, so clients are exercised over actual
 * sockets. Start binds a port and launches the listening thread; Port and Url are meaningful only
 * after that.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

namespace quillmark::http::testing {

// An httplib server (plain or TLS) on a loopback ephemeral port, run on its own
// thread; handlers are added before Start.
class TestServer {
 public:
  TestServer() : server_(std::make_unique<httplib::Server>()) {}
  TestServer(const std::string& cert_file, const std::string& key_file)
      : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {}
  ~TestServer() { Stop(); }

  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  bool Start() {
    server_->set_keep_alive_timeout(1);
    server_->set_keep_alive_max_count(1000);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Listening begins on the other thread, so this polls for up to 5000 sleeps of 1 ms, about
    // five seconds, before giving up.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server_->is_running();
  }

  void Stop() {
    // Without a successful bind there is no thread to join, and after one Stop it is no longer
    // joinable, so the destructor may safely repeat the call.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port_, path);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quillmark::http::testing
