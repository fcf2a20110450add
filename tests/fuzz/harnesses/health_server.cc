// Raw request bytes sent to the health-check server over a loopback connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "harness.h"
#include "healthcheck/server.h"
#include "socket_io.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  healthcheck::Server server("127.0.0.1:0");
  std::jthread runner([&server](std::stop_token stop) { (void)server.Run(stop); });
  // Bounded: a server that cannot bind within five seconds is a finding too.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.Port() == 0) {
    if (std::chrono::steady_clock::now() > give_up) __builtin_trap();
    std::this_thread::yield();
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    SetTimeouts(fd, 5);
    WriteAll(fd, data);
    ::shutdown(fd, SHUT_WR);
    (void)ReadAll(fd, 1 << 20);
  }
  ::close(fd);
}

}  // namespace quillmark::fuzz
