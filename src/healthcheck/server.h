#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::healthcheck {

inline constexpr std::string_view kRoutePrefix = "/api/quillmark/v1";

// Liveness and readiness probes over plain HTTP: "<prefix>/ready" and
// "<prefix>/status" answer 200 with an empty body for any method as soon as the
// server listens; every other path answers 404.
class Server {
 public:
  // `address` is "host:port"; ":port" listens on all interfaces (IPv6 and IPv4
  // where the host has both), and port 0 takes an ephemeral port.
  explicit Server(std::string address);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until `stop` fires, then shuts down gracefully: no new connections,
  // requests in progress are waited for without a deadline ("server shutdown
  // successful" at info, or "failed to shutdown server" at error). Always gives
  // an error, "server run failed: ...": the system's message when the port cannot
  // be bound, "server closed" after a requested shutdown.
  // REQUIRES: called once, from one thread.
  core::Status Run(std::stop_token stop);

  // The port being listened on, 0 before Run has bound it (tests use port 0).
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Server> NewServer(std::string address);

}  // namespace quillmark::healthcheck
