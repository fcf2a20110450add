/*
 * Resolves the host and port to a list of addresses, then walks /proc/self/fd and sets TCP_NODELAY
 * on each stream socket whose remote end is on that list. Nothing is remembered between calls, so
 * a connection opened after the walk needs another call.
 */
#include "messaging/tcp_nodelay.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillmark::messaging {
namespace {

// Compares field by field because the structures also hold bytes that do not identify the peer,
// such as padding or the IPv6 flow label. Families other than IPv4 and IPv6 never match.
bool SameAddress(const sockaddr_storage& a, const sockaddr* b) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

}  // namespace

int SetTcpNoDelayTowards(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return 0;
  std::vector<sockaddr_storage> peers;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Copied into storage large enough for either family, so the resolver's list can be freed
    // before the walk.
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    peers.push_back(s);
  }
  ::freeaddrinfo(found);

  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  int changed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this walk itself holds
    // open on the directory.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st{};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Fails for listening and unconnected sockets, which have no peer and are passed over.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    bool match = false;
    for (const auto& p : peers) match = match || SameAddress(peer, reinterpret_cast<const sockaddr*>(&p));
    if (!match) continue;
    int type = 0;
    socklen_t type_len = sizeof type;
    // A UDP socket connected to the same address gets this far too; only the type tells it apart.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) continue;
    const int one = 1;
    if (::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) ++changed;
  }
  ::closedir(dir);
  return changed;
}

}  // namespace quillmark::messaging
