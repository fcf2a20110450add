// Raw response bytes (status line, header lines, body) read by the HTTP engine
// from a server on a Unix socket: header folding, Link and Retry-After values,
// gzip and chunked bodies.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/clock.h"
#include "harness.h"
#include "http/transport.h"
#include "socket_io.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  const std::string path = WriteTempFile("peer.sock", "");
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 1) != 0) {
    __builtin_trap();
  }
  std::jthread peer([listener, data] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    SetTimeouts(fd, 5);
    ReadHead(fd);
    WriteAll(fd, data);
    ::shutdown(fd, SHUT_WR);
    (void)ReadAll(fd, 1 << 20);
    ::close(fd);
  });
  http::TransportOptions options;
  options.unix_socket_path = path;
  options.compression = true;
  options.follow_redirects = false;
  options.timeout = std::chrono::seconds(5);
  auto transport = http::NewTransport(options, core::SystemClock());
  http::Request request;
  request.url = "http://vcd.example/api/org";
  auto response = transport->RoundTrip(std::move(request));
  if (response) {
    (void)response->header.Get("Link");
    (void)response->header.Values("Retry-After");
  }
  transport.reset();
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
}

}  // namespace quillmark::fuzz
