/*
 * Logs in with Basic credentials and keeps the resulting token for later requests. NewProvider
 * builds a VcdTokenIssuer, obtains the first token and hands both to a VcdTokenProvider, so a
 * provider holds a token from the start. Refresh repeats the same login and replaces the stored
 * token, while GetToken formats whichever token is current. The atomic pointer is the only state
 * that changes.
 */
#include "vcd_client/vcd_auth.h"

#include <atomic>
#include <utility>

#include "core/base64.h"
#include "vcd_client/authorizing_client.h"

namespace quillmark::vcd_client {
namespace {

constexpr std::string_view kAccessTokenHeader = "X-Vmware-Vcloud-Access-Token";
constexpr std::string_view kTokenTypeHeader = "X-Vmware-Vcloud-Token-Type";

// The token lives in one immutable value behind an atomic pointer: a refresh
// builds the new value outside any lock and swaps it in whole.
class VcdTokenProvider final : public TokenProvider {
 public:
  VcdTokenProvider(VcdTokenIssuer issuer, AccessToken first)
      : issuer_(std::move(issuer)), token_(std::make_shared<const AccessToken>(std::move(first))) {}

  std::string GetToken() const override {
    // A single load, so type and token come from the same login. The local pointer keeps that
    // value alive even if a refresh replaces it meanwhile.
    const std::shared_ptr<const AccessToken> token = token_.load();
    std::string value;
    value.reserve(token->tokenType.size() + 1 + token->accessToken.size());
    value.append(token->tokenType).append(" ").append(token->accessToken);
    return value;
  }

  core::Status Refresh() override {
    // A failed login returns before the store, so the previous token stays in use. Concurrent
    // refreshes each log in, and the last store wins.
    auto issued = issuer_.IssueToken();
    if (!issued) return core::Wrapf("failed to refresh vCD token", std::move(issued.error()));
    token_.store(std::make_shared<const AccessToken>(std::move(*issued)));
    return core::Ok();
  }

 private:
  const VcdTokenIssuer issuer_;
  std::atomic<std::shared_ptr<const AccessToken>> token_;
};

}  // namespace

// The encoded text has the form "login@organisation:password". Only this finished header value is
// kept, not the separate credentials.
VcdTokenIssuer::VcdTokenIssuer(BasicCredentials credentials, std::shared_ptr<http::Doer> http, std::string version,
                               std::string login_url)
    : authorization_("Basic " + core::Base64Encode(credentials.Login + "@" + credentials.Organization + ":" +
                                                   credentials.Password)),
      http_(std::move(http)),
      version_(std::move(version)),
      login_url_(std::move(login_url)) {}

core::Result<AccessToken> VcdTokenIssuer::IssueToken(const core::Context& context) const {
  // Checked before the request is built, because Base64 hides nothing and the header carries the
  // password.
  if (auto st = RequireHttps(login_url_, "the vCD login"); !st) return std::unexpected(std::move(st.error()));
  http::Request request;
  request.context = context;
  request.method = "POST";
  request.url = login_url_;
  request.header.Set("Accept", "application/*;version=" + version_);
  request.header.Set("Authorization", authorization_);
  auto response = http_->Do(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  // The body is not used: the status and the headers decide everything below.
  response->Close();
  const int status = response->status_code;
  if (status >= 200 && status <= 299) {
    AccessToken token{response->header.Get(kAccessTokenHeader), response->header.Get(kTokenTypeHeader)};
    // Both headers are required, since GetToken joins them into one Authorization value and an
    // empty half would make it useless.
    if (token.accessToken.empty() || token.tokenType.empty()) {
      return core::Fail("failed to read access token from response headers");
    }
    return token;
  }
  if (status == 401) return core::Fail("incorrect vCD username or password");
  return core::Fail("unexpected HTTP status code: " + std::to_string(status));
}

core::Result<std::shared_ptr<TokenProvider>> NewProvider(const std::string& login, const std::string& password,
                                                         const std::string& version, const std::string& login_url,
                                                         const std::string& provider_login_url,
                                                         std::shared_ptr<http::Doer> http) {
  // Only login and password are given, so Organization keeps its default, "System".
  VcdTokenIssuer issuer(BasicCredentials{login, password}, std::move(http), version,
                        provider_login_url.empty() ? login_url : provider_login_url);
  auto token = issuer.IssueToken();
  if (!token) return core::Wrapf("failed to issue token", std::move(token.error()));
  // The issuer moves into the provider, which needs it for each Refresh.
  return std::make_shared<VcdTokenProvider>(std::move(issuer), std::move(*token));
}

}  // namespace quillmark::vcd_client
