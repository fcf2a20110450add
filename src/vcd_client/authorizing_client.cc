/*
 * Wraps an HTTP sender in layers that change a request's headers and pass it on: one sets the
 * token and repeats the request after a 401, the other sets the accepted media type. The token
 * layer checks the scheme first, so a refused URL reaches neither the token provider nor the inner
 * sender.
 */
#include "vcd_client/authorizing_client.h"

#include <utility>

#include "core/strings.h"
#include "http/client.h"
#include "http/url.h"

namespace quillmark::vcd_client {

core::Status RequireHttps(std::string_view url, std::string_view what) {
  auto parsed = http::ParseUrl(url);
  const std::string scheme = parsed ? parsed->scheme : std::string("an unreadable URL");
  // The scheme is compared without regard to case, so "HTTPS" passes too.
  if (parsed && core::EqualFold(scheme, "https")) return core::Ok();
  return core::Fail("refusing to send " + std::string(what) + " over " + scheme + ": " + http::RedactURL(url));
}

AuthorizingClient::AuthorizingClient(std::shared_ptr<http::Doer> http, std::shared_ptr<TokenProvider> tokens)
    : http_(std::move(http)), tokens_(std::move(tokens)) {}

core::Result<http::Response> AuthorizingClient::Do(http::Request request) {
  if (auto st = RequireHttps(request.url, "the vCD token"); !st) return std::unexpected(std::move(st.error()));
  request.header.Set("Authorization", tokens_->GetToken());
  http::Request resend = request;  // kept before the first send consumes anything
  auto response = http_->Do(std::move(request));
  // Transport errors and every status but 401 go straight back, without a refresh.
  if (!response || response->status_code != 401) return response;

  if (auto refreshed = tokens_->Refresh(); !refreshed) {
    response->Close();
    return std::unexpected(std::move(refreshed.error()));
  }
  response->Close();
  // The first send may have used up the stream, so the resend needs a new one.
  if (resend.body_stream && resend.get_body) {
    auto fresh = resend.get_body();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    resend.body_stream = std::move(*fresh);
  }
  // Replaces the refused token, which the copy still carries.
  resend.header.Set("Authorization", tokens_->GetToken());
  return http_->Do(std::move(resend));
}

VcdJsonClient::VcdJsonClient(std::shared_ptr<http::Doer> next, std::string accept_type, std::string version)
    : next_(std::move(next)), accept_("application/" + accept_type + ";version=" + version) {}

core::Result<http::Response> VcdJsonClient::Do(http::Request request) {
  request.header.Set("Accept", accept_);
  return next_->Do(std::move(request));
}

}  // namespace quillmark::vcd_client
