/*
 * Answers small HTTP/1.1 probe requests from a single poll loop. Run binds the listener, then
 * repeats one round: build the poll set, wait, serve the ready connections, accept new ones. A
 * connection collects input until Respond can give an answer, then sends that answer and is
 * closed. The connection list is kept oldest first, and its order must not change between filling
 * the poll set and serving it. A stop request reaches the sleeping poll through an eventfd.
 */
#include "healthcheck/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/strings.h"

namespace quillmark::healthcheck {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxHead = 8 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024;
// Bounds each wait, so that a clock moved by a test is noticed soon.
constexpr auto kMaxPoll = 200ms;

std::string SystemMessage(int err) { return std::system_category().message(err); }

struct HostPort {
  std::string host;  // empty: all interfaces
  int port = 0;
};

// Splits at the last colon, so the colons of an IPv6 host stay in the host: "[::1]:8080" gives
// host "::1" and port 8080, and ":0" gives an empty host and port 0. The port must be used up to
// its last character, so "80x" is refused.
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

// A listening socket on `host` (a literal address or a name) or -1 with errno set.
int Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // getaddrinfo reports through its own codes and sets errno only for EAI_SYSTEM. The other
    // codes are mapped to one errno value, because the caller builds its message from errno.
    errno = rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
    return -1;
  }
  int err = EADDRNOTAVAIL;
  int fd = -1;
  // The first address that can be bound and listened on wins. The reason of the latest failure is
  // kept in err, since the later close and freeaddrinfo calls may change errno.
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (ai->ai_family == AF_INET6) {
      const int no = 0;  // one socket for IPv6 and IPv4
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) errno = err;
  return fd;
}

// Asks the kernel for the real port, which differs from the requested one when that was 0. Gives 0
// if the socket cannot be queried.
int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// One client, first reading into `in`, then, once `answering` is set, writing `out` from offset
// `sent`. The descriptor is a plain number that no destructor closes, so whoever drops a
// Connection from the list must close it.
struct Connection {
  int fd = -1;
  core::TimePoint deadline;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool answering = false;
};

std::string_view ReasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Content-Length is the size of the body even when `head` leaves the body out, as a HEAD answer
// should describe what GET would send.
std::string Answer(int status, std::string_view content_type, std::string_view body, bool head) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonOf(status));
  if (!content_type.empty()) out += fmt::format("Content-Type: {}\r\n", content_type);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  if (!head) out.append(body);
  return out;
}

// The value of header `name` in `head` (the lines after the request line), or empty.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  // Starts at the line break that ends the request line; the break ending each header line is the
  // start of the next step. Lines without a colon are passed over, and the first match wins.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && core::EqualFold(line.substr(0, colon), name)) {
      return core::TrimSpace(line.substr(colon + 1));
    }
    pos = end;
  }
  return {};
}

}  // namespace

struct Server::Impl {
  std::string address;
  core::Clock& clock;
  ServerOptions options;
  // Atomic because Port may be called from another thread while Run is binding.
  std::atomic<int> port{0};

  Impl(std::string a, core::Clock& c, ServerOptions o) : address(std::move(a)), clock(c), options(std::move(o)) {
    // With a limit of zero, AcceptAll would take the front of an empty list on the first
    // connection.
    if (options.max_connections == 0) options.max_connections = 1;
  }

  core::Result<int> Bind() {
    auto hp = SplitAddress(address);
    if (!hp) return core::Fail(hp.error());
    int fd = -1;
    if (hp->host.empty()) {
      fd = Listen("::", hp->port);
      // A host without IPv6 refuses the dual-stack socket; fall back to IPv4.
      if (fd < 0 && errno != EADDRINUSE && errno != EACCES) fd = Listen("0.0.0.0", hp->port);
    } else {
      fd = Listen(hp->host, hp->port);
    }
    if (fd < 0) return core::Fail("listen tcp " + address + ": " + SystemMessage(errno));
    port.store(BoundPort(fd));
    return fd;
  }

  // What the request in `c.in` gets; nothing while it is incomplete.
  std::optional<std::string> Respond(const Connection& c) const {
    const auto head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      if (c.in.size() > kMaxHead) return Answer(431, "", "", false);
      return std::nullopt;
    }
    if (head_end > kMaxHead) return Answer(431, "", "", false);
    // Keeps the line break of the last line, so the request line can be cut at a break even when
    // no header follows, and HeaderValue stops when nothing is left after a break.
    const std::string_view head(c.in.data(), head_end + 2);
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const auto sp1 = line.find(' ');
    // Without a first space the search starts at npos and finds nothing; adding 1 to npos would
    // wrap to 0 and search from the start. For "GET /x HTTP/1.1" the spaces are at 3 and 6, which
    // makes the target the 2 characters from 4.
    const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0) {
      return Answer(400, "", "", false);
    }
    const std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Such a body has no length known in advance, so it is refused at once instead of being read.
    if (!HeaderValue(head, "Transfer-Encoding").empty()) return Answer(413, "", "", false);
    std::size_t length = 0;
    if (const auto cl = HeaderValue(head, "Content-Length"); !cl.empty()) {
      const auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
      // A sign, trailing text or a number too large for size_t is a malformed request, whereas a
      // well-formed length above the limit gets 413 below.
      if (ec != std::errc() || end != cl.data() + cl.size()) return Answer(400, "", "", false);
      if (length > kMaxBody) return Answer(413, "", "", false);
    }
    // The body is read before answering: closing on unread bytes would reset the connection.
    if (c.in.size() < head_end + 4 + length) return std::nullopt;

    const bool head_only = method == "HEAD";
    // The query takes no part in routing: "/api/quillmark/v1/ready?x=1" leaves "/ready" after the
    // prefix is cut.
    target = target.substr(0, target.find('?'));
    if (target.starts_with(kRoutePrefix)) {
      const std::string_view rest = target.substr(kRoutePrefix.size());
      if (rest == "/ready" || rest == "/status") return Answer(200, "", "", head_only);
      if (rest == "/metrics" && options.metrics) {
        // The callback runs on the thread of Run, so every connection waits while it works. It is
        // called for HEAD too, since the length of its text is needed.
        return Answer(200, "text/plain; version=0.0.4; charset=utf-8", options.metrics(), head_only);
      }
    }
    return Answer(404, "text/plain; charset=utf-8", "404 page not found\n", head_only);
  }

  // False when the connection is done with.
  bool OnReadable(Connection& c) {
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        // Past 73732 bytes (8192 + 65536 + 4) Respond surely has an answer: either a limit is
        // exceeded or the request is complete. So leaving the loop here cannot strand the
        // connection waiting for more input.
        if (c.in.size() > kMaxHead + kMaxBody + 4) break;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    auto answer = Respond(c);
    if (!answer) return true;
    c.out = std::move(*answer);
    c.answering = true;
    // Sending gets a fresh time limit, so a request that arrived late still leaves time for its
    // answer.
    c.deadline = clock.Now() + options.request_deadline;
    // Tries to send at once; only what the socket does not take waits for another poll round.
    return OnWritable(c);
  }

  // True means that the socket buffer is full and the rest waits for POLLOUT. False covers both a
  // finished answer and a failed send, as Serve closes the connection either way. MSG_NOSIGNAL
  // turns a write to a closed peer into an error instead of a SIGPIPE.
  bool OnWritable(Connection& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    ::shutdown(c.fd, SHUT_WR);
    return false;
  }

  // The poll set: the wake-up, the listener, then each connection in order;
  // gives how long the poll may wait (the nearest deadline, kMaxPoll at most).
  std::chrono::milliseconds FillPollSet(std::vector<pollfd>& fds, int wake, int listener,
                                        const std::deque<Connection>& conns) const {
    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    fds.push_back({listener, POLLIN, 0});
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPoll);
    const core::TimePoint now = clock.Now();
    for (const auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now);
      // The wait can only shrink: from 200 ms, a connection with 150 ms left lowers it to 150, one
      // with 300 left keeps 150, and one past its deadline makes it 0.
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return wait;
  }

  // Serves the connections the poll found ready, then closes those done with
  // or past their deadline.
  void Serve(const std::vector<pollfd>& fds, std::deque<Connection>& conns) {
    std::vector<bool> keep(conns.size(), true);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      // The wake-up and the listener hold the first two places of the poll set, so connection i is
      // at i + 2.
      const short ev = fds[i + 2].revents;
      // A quiet connection stays marked as kept here, but the deadline check below still applies
      // to it.
      if (ev == 0) continue;
      Connection& c = conns[i];
      if (c.answering) {
        keep[i] = (ev & POLLOUT) != 0 && OnWritable(c);
      } else {
        // Hang-ups and errors also go to the reader, where recv picks up data still waiting or
        // reports the failure.
        keep[i] = (ev & (POLLIN | POLLHUP | POLLERR)) != 0 ? OnReadable(c) : false;
      }
    }
    // Read after serving, so time spent on the answers counts against the deadlines. A deadline
    // equal to this moment has passed.
    const core::TimePoint after = clock.Now();
    std::deque<Connection> alive;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (keep[i] && conns[i].deadline > after) {
        // Survivors are moved in their old order, which keeps the oldest connection at the front
        // for AcceptAll to drop.
        alive.push_back(std::move(conns[i]));
      } else {
        ::close(conns[i].fd);
      }
    }
    conns = std::move(alive);
  }

  // Accepts what is waiting; false when the listener failed for good.
  bool AcceptAll(int listener, std::deque<Connection>& conns) {
    while (true) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        if (conns.size() >= options.max_connections) {
          ::close(conns.front().fd);
          conns.pop_front();
        }
        Connection c;
        c.fd = fd;
        c.deadline = clock.Now() + options.request_deadline;
        conns.push_back(std::move(c));
        continue;
      }
      switch (errno) {
        // These concern a single pending connection or an interrupted call, not the listener, so
        // the loop accepts again.
        case EINTR: case ECONNABORTED: case EPROTO: continue;
        case EAGAIN: return true;
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
          // Out of descriptors: give up the oldest connection and let the next round accept.
          if (conns.empty()) return true;
          ::close(conns.front().fd);
          conns.pop_front();
          return true;
        default: return false;
      }
    }
  }
};

Server::Server(std::string address, core::Clock& clock, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), clock, std::move(options))) {}
Server::~Server() = default;

int Server::Port() const { return impl_->port.load(); }

core::Status Server::Run(std::stop_token stop) {
  auto listener = impl_->Bind();
  if (!listener) return core::Wrapf("server run failed", listener.error());
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(*listener);
    return core::Fail("server run failed: " + SystemMessage(errno));
  }
  std::deque<Connection> conns;
  bool listener_failed = false;
  {
    // If the stop was already requested, the callback runs during this construction and the first
    // poll returns at once. The enclosing block ends its registration before `wake` is closed; the
    // destructor waits for a callback running on another thread, so it cannot write to a closed or
    // reused descriptor.
    std::stop_callback on_cancel(stop, [wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto ignored = ::write(wake, &one, sizeof one);
    });
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      const auto wait = impl_->FillPollSet(fds, wake, *listener, conns);
      if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      // Served before the new connections are taken, so that indexes match the poll set.
      impl_->Serve(fds, conns);
      if (fds[1].revents != 0 && !impl_->AcceptAll(*listener, conns)) {
        listener_failed = true;
        break;
      }
    }
  }
  for (const auto& c : conns) ::close(c.fd);
  const bool closed = ::close(*listener) == 0;
  // Saved before closing `wake`, which could overwrite errno.
  const int close_errno = errno;
  ::close(wake);
  // Leaving the loop without a stop request means that poll itself failed; a listener failure is
  // reported even if a stop came at the same time.
  if (!stop.stop_requested() || listener_failed) return core::Fail("server run failed: accepting connections failed");
  if (!closed) {
    core::LogError("failed to shutdown server", {{"error", SystemMessage(close_errno)}});
  } else {
    core::LogInfo("server shutdown successful");
  }
  return core::Fail("server run failed: server closed");
}

std::unique_ptr<Server> NewServer(std::string address, core::Clock& clock, ServerOptions options) {
  return std::make_unique<Server>(std::move(address), clock, std::move(options));
}

}  // namespace quillmark::healthcheck
