#pragma once

#include <memory>
#include <string>

#include "http/http_types.h"
#include "vcd_client/token_provider.h"

namespace quillmark::vcd_client {

// Credentials (the Basic login, the bearer token) go to Cloud Director only over
// https: any other scheme, or a URL that does not parse, fails with "refusing to
// send <what> over <scheme>: <url without password>". An href that downgrades
// from https is refused by the same rule.
core::Status RequireHttps(std::string_view url, std::string_view what);

// Puts the current Cloud Director token on every request. A 401 answer costs one
// refresh and one resend of the same request, whatever the second status is: a
// peer that refuses every token never makes it loop. A request to a URL that is not
// https is refused before the token is set (RequireHttps). When the refresh fails the
// caller gets the refresh error ("failed to refresh vCD token: ...") and the old
// token stays. Streamed request bodies are resent only through `get_body`.
// Thread-safe; holds no lock while a token is issued.
class AuthorizingClient final : public http::Doer {
 public:
  AuthorizingClient(std::shared_ptr<http::Doer> http, std::shared_ptr<TokenProvider> tokens);

  core::Result<http::Response> Do(http::Request request) override;

 private:
  std::shared_ptr<http::Doer> http_;
  std::shared_ptr<TokenProvider> tokens_;
};

// Sets "Accept: application/<accept type>;version=<version>" on every request,
// replacing any value, and hands it on: the JSON layer runs over it. Accept type
// "*+json" for the legacy API's JSON variant, "json" for the cloud API.
class VcdJsonClient final : public http::Doer {
 public:
  VcdJsonClient(std::shared_ptr<http::Doer> next, std::string accept_type, std::string version);

  core::Result<http::Response> Do(http::Request request) override;

 private:
  std::shared_ptr<http::Doer> next_;
  std::string accept_;
};

}  // namespace quillmark::vcd_client
