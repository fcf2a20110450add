#pragma once

// Blocking socket helpers for the harnesses that talk to a real server or client.
#include <string>
#include <string_view>

namespace quillmark::fuzz {

// Writes all of `data` (stops early when the peer goes away).
void WriteAll(int fd, std::string_view data);
// Reads until end of stream, an error, or `limit` bytes.
std::string ReadAll(int fd, std::size_t limit);
// Reads up to and including the first empty line (the end of a request's headers).
void ReadHead(int fd);
// Both directions time out after `seconds`, so a stuck exchange ends as a failure.
void SetTimeouts(int fd, int seconds);

}  // namespace quillmark::fuzz
