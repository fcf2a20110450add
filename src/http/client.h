#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/duration.h"
#include "http/http_types.h"
#include "http/transport.h"

namespace quillmark::http {

// Settings of the plain HTTP client (keys under gateways.http_client).
struct Config {
  bool insecure = false;                 // skip verification of the server certificate
  core::Duration tls_handshake_timeout{};  // connection set-up (TCP, proxy and TLS); 0: no limit
  core::Duration timeout{};                // whole exchange, body included; 0: no limit
  bool log_enabled = false;              // log requests and responses
  bool enable_cookies = false;           // keep cookies between requests in memory
  // Trust anchors in PEM (gateways.http_client.ca_file) that replace the system's.
  std::string ca_file;
  // Not a configuration key: a Unix-domain socket to connect to instead of the URL's
  // host (the URL still names it).
  std::string unix_socket_path;
};

// The engine (NewTransport) with the plain client's settings: TLS 1.2 or newer;
// the certificate and host name are verified unless `insecure`; the proxy comes
// from the usual environment variables (https_proxy, http_proxy, no_proxy);
// redirects are followed by the one policy (FollowRedirects); `tls_handshake_timeout`
// bounds the connection set-up and `timeout` the whole exchange.
std::shared_ptr<RoundTripper> NewCurlTransport(const Config& config, core::Clock& clock);

// The plain HTTP client: adds the User-Agent value (to any value already present),
// logs the exchange when config.log_enabled, and reads the body unless the request
// asks for a stream. Transport failures are returned as they are; a body that cannot
// be read fails with "reading response body failed: ...". Any status is a success.
//
// Logging: at debug level "HTTP request" (method, url) and "HTTP response" (method,
// url, status); with the logger at trace level the raw exchange text instead, with
// the values of credential headers (Authorization, Cookie, Set-Cookie, the cloud
// director token headers) replaced by "[REDACTED]", and so are both bodies of a
// request marked secret_bodies. Streamed bodies are copied to
// the trace output as the caller reads them, up to 10 MiB.
// Thread-safe.
class Client final : public Doer {
 public:
  Client(Config config, std::string user_agent, std::shared_ptr<RoundTripper> transport);

  core::Result<Response> Do(Request request) override;

 private:
  void LogRequest(const Request& request) const;
  void LogResponse(const std::string& method, const std::string& url, bool secret_bodies, Response& response) const;

  Config config_;
  std::string user_agent_;
  std::shared_ptr<RoundTripper> transport_;
};

// A Client over NewCurlTransport(config, clock). `user_agent` is the application
// information text ("name/version").
std::shared_ptr<Client> NewClient(const Config& config, std::string user_agent, core::Clock& clock);

// The URL with any password in its user information replaced by "xxxxx", for
// logs and error texts.
std::string RedactURL(std::string_view url);

}  // namespace quillmark::http
