#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "http/http_types.h"
#include "vcd_client/token_provider.h"

namespace quillmark::vcd_client {

// The system administrator's account. The organisation is always "System".
struct BasicCredentials {
  std::string Login;
  std::string Password;
  std::string Organization = "System";
};

struct AccessToken {
  std::string accessToken;
  std::string tokenType;
};

// Issues session tokens by logging in with Basic credentials. Immutable;
// thread-safe when the HTTP client is.
class VcdTokenIssuer {
 public:
  // `http` is the plain client (no authorisation of its own); `login_url` the
  // session endpoint the token is requested from.
  VcdTokenIssuer(BasicCredentials credentials, std::shared_ptr<http::Doer> http, std::string version,
                 std::string login_url);

  // POSTs to the login URL. Transport failures come back unchanged; otherwise
  // "incorrect vCD username or password" (401), "unexpected HTTP status code: N",
  // or "failed to read access token from response headers". No error text or log
  // line holds the credentials or the token.
  core::Result<AccessToken> IssueToken(const core::Context& context = {}) const;

  const std::string& LoginURL() const { return login_url_; }

 private:
  std::string authorization_;  // "Basic ..." built once
  std::shared_ptr<http::Doer> http_;
  std::string version_;
  std::string login_url_;
};

// Creates the process's token provider: picks the provider login URL when not
// empty (else `login_url`) and issues the first token at once. Failure:
// "failed to issue token: <cause>", and no provider.
core::Result<std::shared_ptr<TokenProvider>> NewProvider(const std::string& login, const std::string& password,
                                                         const std::string& version, const std::string& login_url,
                                                         const std::string& provider_login_url,
                                                         std::shared_ptr<http::Doer> http);

}  // namespace quillmark::vcd_client
