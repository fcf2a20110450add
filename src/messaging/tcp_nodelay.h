#pragma once

#include <string>

namespace quillmark::messaging {

// Turns Nagle's algorithm off on every TCP connection of this process whose peer
// is `host`:`port` (the host resolved, numeric or by name), found among the
// process's open descriptors. For libraries that open their sockets out of reach:
// a small packet written right behind another (a reply behind an acknowledgement)
// otherwise waits for the peer's delayed ACK, about 40 ms. Connections to the same
// peer opened by others get it too, which only makes them faster. Gives the number
// of connections changed; 0 when none is found or the name does not resolve.
int SetTcpNoDelayTowards(const std::string& host, int port);

}  // namespace quillmark::messaging
