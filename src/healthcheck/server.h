#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"

namespace quillmark::healthcheck {

inline constexpr std::string_view kRoutePrefix = "/api/quillmark/v1";

struct ServerOptions {
  // Time from accepting a connection until its request (head and body) is complete;
  // a slower client is disconnected. Measured on the server's clock.
  core::Duration request_deadline = std::chrono::seconds(5);
  // Connections held at once; accepting one more closes the oldest, so slow or idle
  // clients can never keep a probe from being answered.
  std::size_t max_connections = 64;
  // When set, "<prefix>/metrics" answers its text in the Prometheus text format.
  std::function<std::string()> metrics;
};

// Liveness and readiness probes over plain HTTP: "<prefix>/ready" and
// "<prefix>/status" answer 200 with an empty body for any method as soon as the
// server listens; "<prefix>/metrics" answers when ServerOptions::metrics is set;
// every other path answers 404. One thread (Run's caller) serves every connection
// without blocking on any of them; each connection carries one request and is
// closed after the answer. A request head above 8 KiB answers 431, a body above
// 64 KiB or a chunked one 413.
class Server {
 public:
  // `address` is "host:port"; ":port" listens on all interfaces (IPv6 and IPv4
  // where the host has both), and port 0 takes an ephemeral port. `clock` must
  // outlive the server.
  explicit Server(std::string address, core::Clock& clock = core::SystemClock(), ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until `stop` fires, then closes the listener and every connection
  // ("server shutdown successful" at info). Always gives an error, "server run
  // failed: ...": the system's message when the port cannot be bound, "server
  // closed" after a requested shutdown.
  // REQUIRES: called once, from one thread.
  core::Status Run(std::stop_token stop);

  // The port being listened on, 0 before Run has bound it (tests use port 0).
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Server> NewServer(std::string address, core::Clock& clock = core::SystemClock(),
                                  ServerOptions options = {});

}  // namespace quillmark::healthcheck
