#include "healthcheck/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include <httplib.h>

#include "core/logger.h"

namespace quillmark::healthcheck {

namespace {

// httplib's stop() does nothing until listen has begun, so a cancellation that
// arrives between bind and listen would be lost; closing the listening socket
// itself works at any point after bind.
class ClosableServer final : public httplib::Server {
 public:
  core::Status CloseListener() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return core::Ok();
    ::shutdown(sock, SHUT_RDWR);  // wakes the thread blocked in accept
    if (::close(sock) != 0) return core::Fail(std::system_category().message(errno));
    return core::Ok();
  }
};

struct HostPort {
  std::string host;  // empty: all interfaces
  int port = 0;
};

core::Result<HostPort> SplitAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return core::Fail("listen tcp " + address + ": missing port in address");
  HostPort hp;
  hp.host = address.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  const std::string_view port = std::string_view(address).substr(colon + 1);
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || hp.port < 0 || hp.port > 65535) {
    return core::Fail("listen tcp " + address + ": invalid port");
  }
  return hp;
}

void SetSocketOptions(socket_t sock) {
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  int domain = 0;
  socklen_t len = sizeof(domain);
  if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
    const int no = 0;  // one socket for IPv6 and IPv4
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  }
}

}  // namespace

struct Server::Impl {
  std::string address;
  ClosableServer http;
  std::atomic<int> port{0};

  explicit Impl(std::string a) : address(std::move(a)) {
    http.new_task_queue = [] { return new httplib::ThreadPool(4); };
    http.set_socket_options(SetSocketOptions);
    // An idle kept-alive connection holds a worker, and a shutdown waits for it.
    http.set_keep_alive_timeout(2);
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      const std::string_view path = req.path;
      if (path.starts_with(kRoutePrefix)) {
        const std::string_view rest = path.substr(kRoutePrefix.size());
        if (rest == "/ready" || rest == "/status") {
          res.status = 200;
          return httplib::Server::HandlerResponse::Handled;
        }
      }
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  core::Status Bind() {
    auto hp = SplitAddress(address);
    if (!hp) return core::Fail(hp.error());
    auto bind = [&](const std::string& host) {
      errno = 0;
      if (hp->port == 0) return http.bind_to_any_port(host);
      return http.bind_to_port(host, hp->port) ? hp->port : -1;
    };
    int bound = -1;
    if (hp->host.empty()) {
      bound = bind("::");
      // A host without IPv6 refuses the dual-stack socket; fall back to IPv4.
      if (bound < 0 && errno != EADDRINUSE && errno != EACCES) bound = bind("0.0.0.0");
    } else {
      bound = bind(hp->host);
    }
    if (bound < 0) {
      const int err = errno;
      return core::Fail("listen tcp " + address + ": " +
                        (err != 0 ? std::system_category().message(err) : std::string("cannot bind")));
    }
    port.store(bound);
    return core::Ok();
  }
};

Server::Server(std::string address) : impl_(std::make_unique<Impl>(std::move(address))) {}
Server::~Server() = default;

int Server::Port() const { return impl_->port.load(); }

core::Status Server::Run(std::stop_token stop) {
  if (auto bound = impl_->Bind(); !bound) return core::Wrapf("server run failed", bound.error());

  std::mutex mutex;
  bool shutdown_requested = false;
  core::Status shutdown = core::Ok();
  {
    // Runs at once when the cancellation has already fired.
    std::stop_callback on_cancel(stop, [&] {
      auto closed = impl_->http.CloseListener();
      std::lock_guard lock(mutex);
      shutdown_requested = true;
      shutdown = std::move(closed);
    });
    // Returns once the listener is closed and the requests in progress are done.
    impl_->http.listen_after_bind();
  }

  std::lock_guard lock(mutex);
  if (!shutdown_requested) {
    // httplib has closed the listener itself.
    return core::Fail("server run failed: accepting connections failed");
  }
  if (!shutdown) {
    core::LogError("failed to shutdown server", {{"error", shutdown.error()}});
  } else {
    core::LogInfo("server shutdown successful");
  }
  return core::Fail("server run failed: server closed");
}

std::unique_ptr<Server> NewServer(std::string address) { return std::make_unique<Server>(std::move(address)); }

}  // namespace quillmark::healthcheck
