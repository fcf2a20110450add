#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::http {

// An absolute URL split into its parts. `host` keeps IPv6 brackets.
struct Url {
  std::string scheme;
  std::string host;
  std::string port;  // empty when the URL names none
  std::string path;
  std::string query;  // without "?"

  // host[:port]
  std::string HostPort() const { return port.empty() ? host : host + ":" + port; }
  std::string String() const;
};

// Any scheme; the error text is libcurl's URL parser's.
core::Result<Url> ParseUrl(std::string_view text);
// "localhost", "::1" (bracketed or not) or an address in 127.0.0.0/8.
bool IsLoopbackHost(std::string_view host);
// `ref` resolved against `base` (for redirects).
core::Result<std::string> ResolveUrl(std::string_view base, std::string_view ref);

}  // namespace quillmark::http
