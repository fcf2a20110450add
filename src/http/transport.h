#pragma once

// The one libcurl engine under every HTTP client of the program: the plain
// client towards Cloud Director and the agent-core trust layer both build on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "http/http_types.h"

namespace quillmark::http {

// Chooses the proxy of a request: a proxy URL, or empty for a direct connection.
using ProxyFunc = std::function<std::string(const Request&)>;

// Redirect policy: an error stops following and is returned. `via` holds the
// requests made so far, oldest first.
using CheckRedirectFunc = std::function<core::Status(const Request& next, const std::vector<Request>& via)>;

// Hooks of a TLS layer above the engine. The library objects arrive untyped so
// that no library header leaks: `ssl_ctx` is an OpenSSL SSL_CTX*, `ssl` an SSL*.
struct TlsHooks {
  // Before the handshake of every new connection (client certificates, roots).
  // An error fails the exchange with its text.
  std::function<core::Status(void* ssl_ctx)> configure;
  // Once per connection, new or resumed, after the standard verification and
  // before the first request on it. An error fails the exchange as a
  // certificate error.
  std::function<core::Status(void* ssl)> check_peer;
};

// Settings of the engine. Zero values are noted.
struct TransportOptions {
  // TLS.
  bool insecure = false;                // skip verification of chain and host name
  std::uint16_t min_tls_version = 0x0303;  // protocol version code; 0: the library's default
  std::string ca_file;                  // trust these roots (PEM) instead of the system's
  // The `configure` hook installs the trusted roots itself: no default CA file or
  // folder is added, so only those roots count.
  bool roots_from_hooks = false;
  std::string server_name;  // sent and verified instead of the URL's host; empty: the host
  bool tls_session_cache = true;  // resume TLS sessions between connections
  TlsHooks tls;

  // Connections.
  std::string unix_socket_path;  // every connection goes there, whatever the host
  ProxyFunc proxy;               // none: the environment (https_proxy, http_proxy, no_proxy, ...)
  bool keep_alive = true;
  int max_idle_handles = 0;          // pooled handles kept; 0: no bound
  core::Duration idle_timeout{};     // idle connections older than this are not reused; 0: library default
  core::Duration connect_timeout{};  // TCP, proxy and TLS set-up; 0: no limit
  core::Duration response_header_timeout{};  // from the start until the answer's headers; 0: none
  core::Duration timeout{};                  // whole exchange, body included; 0: none
  core::Duration stall_timeout{};            // fails when nothing moves for this long (whole seconds); 0: none
  core::Duration expect_continue_timeout{};  // above 0: send "Expect: 100-continue" with bodies
  bool cookies = false;                      // keep cookies in memory, shared by all handles
  bool compression = false;                  // ask for and decode gzip
  bool http1_only = false;
  // Status line and headers of one answer (libcurl itself stops at 300 KB); 0: no limit.
  long max_response_header_bytes = 256 << 10;
  // Body bytes of one answer after content decoding; a longer body fails the
  // exchange (or the stream's read). 0: no limit.
  std::size_t max_body_bytes = 16u << 20;
  Header proxy_connect_header;

  // Behaviour.
  // Redirects are followed by FollowRedirects with `check_redirect` (none: at
  // most 10); off: a redirect answer is returned as it is.
  bool follow_redirects = true;
  CheckRedirectFunc check_redirect;
  // Failures read "<Op> \"<url>\": <cause>" (Go's form); off: the cause alone,
  // for a client above that adds the operation itself.
  bool prefix_errors = true;
};

// The engine. Requests are checked before anything is sent (method, URL with an
// http or https scheme, header names and values without CR or LF: "building HTTP
// request failed: ..."). A bodiless POST, PUT or PATCH sends "Content-Length: 0";
// bodies can be sent again when libcurl must resend on a new connection (an
// in-memory body always; a stream when it is seekable or has `get_body`).
// Loopback hosts and Unix sockets are never reached through a proxy.
//
// RoundTrip honours the request's context: a cancelled stop token aborts the
// exchange ("context canceled"), a deadline (on `clock`) bounds it like `timeout`.
// With request.stream the answer's body is handed over open in body_stream (the
// caller closes it; the handle returns to the pool then); otherwise the whole body
// is read into body. Any status is a success here. Failures carry a TransportError
// kind. Connections are kept alive and reused: each pooled handle owns its
// connections and serves one exchange at a time, while name lookups, TLS sessions
// and cookies are shared by all handles.
// Thread-safe; open body streams may outlive the transport.
std::shared_ptr<RoundTripper> NewTransport(TransportOptions options, core::Clock& clock);

// The one redirect policy. Sends `request` with `send` and follows 301, 302, 303,
// 307 and 308 answers that name a Location: 301 to 303 continue as a bodiless GET
// (HEAD stays HEAD), 307 and 308 resend the body (a stream needs `get_body`, or
// the redirect answer is returned). A redirect to another origin (scheme, host or
// port) drops every credential header (IsCredentialHeader). `check` (none: at
// most 10 redirects) may stop it; its error reads "<Op> \"<url>\": <text>".
core::Result<Response> FollowRedirects(const std::function<core::Result<Response>(Request)>& send, Request request,
                                       const CheckRedirectFunc& check);

// "Get" from "GET": the operation part of a failed exchange's text.
std::string OpName(std::string_view method);

// True for headers whose values are credentials: they never reach a log and
// never follow a redirect to another origin (Authorization, Proxy-Authorization,
// Cookie, Set-Cookie and the Cloud Director token headers).
bool IsCredentialHeader(std::string_view name);

}  // namespace quillmark::http
