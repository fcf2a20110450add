#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/tls_config.h"
#include "core/clock.h"
#include "core/error.h"
#include "http/http_types.h"
#include "http/transport.h"

namespace quillmark::agent_core {

// How plain connections are opened: empty means TCP to the host the URL names;
// a Unix-domain socket path sends every connection there, whatever the host.
struct DialFunc {
  std::string UnixSocket;
  explicit operator bool() const { return !UnixSocket.empty(); }
};

inline DialFunc DialUnix(std::string path) { return DialFunc{std::move(path)}; }

// Chooses the proxy of a request: a proxy URL, or empty for a direct connection.
// Loopback and Unix-socket traffic never goes through a proxy.
using ProxyFunc = http::ProxyFunc;
// Direct connections only.
ProxyFunc NoProxy();

// Redirect policy: an error stops following and is returned by Do. `via` holds
// the requests made so far, oldest first.
using CheckRedirectFunc = http::CheckRedirectFunc;

// The full transport description. NewTransportEx fills zero fields with the
// defaults noted.
struct TransportConfigEx {
  ProxyFunc Proxy;                 // none: the proxy named by the environment
  DialFunc DialContext;            // none: a TCP connection to the address
  std::shared_ptr<const TLSConfig> TLSClientConfig;  // none: platform defaults
  bool DisableKeepAlives = false;
  bool DisableCompression = false;
  int MaxIdleConns = 0;                        // 0: 32
  int MaxIdleConnsPerHost = 0;                 // 0: platform default
  std::chrono::nanoseconds IdleConnTimeout{};  // 0: 600 s
  std::chrono::nanoseconds ResponseHeaderTimeout{};  // 0: 30 s
  std::chrono::nanoseconds ExpectContinueTimeout{};  // 0: no "Expect: 100-continue"
  http::Header ProxyConnectHeader;
  long MaxResponseHeaderBytes = 0;  // 0: platform default
  std::shared_ptr<Logger> Log;
};

// The shorter description taken by NewClient and NewTransport. Taken as it is:
// zero fields stay zero.
struct TransportConfig {
  std::chrono::nanoseconds Timeout{};
  std::chrono::nanoseconds IdleConnTimeout{};
  int MaxIdleConns = 0;
  std::shared_ptr<const TLSConfig> TLSClientConfig;
  std::shared_ptr<Logger> Log;
  DialFunc Dial;
  DialFunc DialContext;
  CheckRedirectFunc CheckRedirect;
};

// Timeout 30 s, IdleConnTimeout 600 s, MaxIdleConns 32, the rest empty.
TransportConfig DefaultTransportConfig();

// An HTTP client: a transport, an overall time limit per call (body included,
// on `clock`) and the one redirect policy (http::FollowRedirects) with
// `check_redirect` (none: up to 10 redirects). Failures read "<Op> \"<url>\": <cause>".
// Thread-safe.
class HttpClient : public http::Doer {
 public:
  HttpClient(std::shared_ptr<http::RoundTripper> transport, std::chrono::nanoseconds timeout,
             CheckRedirectFunc check_redirect, core::Clock& clock);
  core::Result<http::Response> Do(http::Request request) override;
  const std::shared_ptr<http::RoundTripper>& Transport() const { return transport_; }

 private:
  std::shared_ptr<http::RoundTripper> transport_;
  std::chrono::nanoseconds timeout_;
  CheckRedirectFunc check_redirect_;
  core::Clock& clock_;
};

// The program's one HTTP engine (http::NewTransport) with this layer's TLS checks
// added: loaders asked for every new connection, pins and revocation checked on
// every connection (resumed ones too). Transports are thread-safe; connections are
// reused per pooled handle. Failures are the cause alone (the client adds the
// operation). `clock` reads deadlines and the response-header time-out.
core::Result<std::shared_ptr<HttpClient>> NewClient(std::optional<TransportConfig> config, core::Clock& clock);
core::Result<std::shared_ptr<http::RoundTripper>> NewTransport(std::optional<TransportConfig> config,
                                                               core::Clock& clock);
std::shared_ptr<http::RoundTripper> NewTransportEx(TransportConfigEx config, core::Clock& clock);

}  // namespace quillmark::agent_core
