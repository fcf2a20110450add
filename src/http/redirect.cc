// The one redirect policy of the HTTP stack.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/format.h"
#include "core/strings.h"
#include "http/client.h"
#include "http/transport.h"
#include "http/url.h"

namespace quillmark::http {
namespace {

// Compared with the number of requests already sent, so the tenth redirect answer ends the call
// and no eleventh request goes out.
constexpr int kMaxRedirects = 10;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port: credentials stay within one origin.
bool SameOrigin(std::string_view from, std::string_view to) {
  auto a = ParseUrl(from);
  auto b = ParseUrl(to);
  // A URL that does not parse counts as another origin, so credentials are dropped rather than
  // sent on.
  if (!a || !b) return false;
  auto port = [](const Url& u) { return u.port.empty() ? (u.scheme == "https" ? "443" : "80") : u.port; };
  return a->scheme == b->scheme && core::EqualFold(a->host, b->host) && port(*a) == port(*b);
}

std::string Op(const Request& request) {
  return fmt::format("{} {}", OpName(request.method), core::Quote(RedactURL(request.url)));
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  static constexpr std::array kNames = {"Authorization",        "Proxy-Authorization", "Cookie",
                                        "Set-Cookie",           "x-vcloud-authorization",
                                        "X-VMWARE-VCLOUD-ACCESS-TOKEN"};
  // Header names are case-insensitive, so the spelling in kNames does not matter.
  return std::any_of(kNames.begin(), kNames.end(), [&](const char* n) { return core::EqualFold(name, n); });
}

std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  op += core::ToLower(method.substr(1));
  return op;
}

core::Result<Response> FollowRedirects(const std::function<core::Result<Response>(Request)>& send, Request request,
                                       const CheckRedirectFunc& check) {
  std::vector<Request> via;
  while (true) {
    auto response = send(request);
    if (!response) return response;
    const int code = response->status_code;
    const std::string location = response->header.Get("Location");
    if (!IsRedirect(code) || location.empty()) return response;
    auto next_url = ResolveUrl(request.url, location);
    // A Location that cannot be resolved is no failure: the caller gets the redirect answer
    // itself, still open.
    if (!next_url) return response;

    Request next = request;
    next.url = *next_url;
    if (code == 307 || code == 308) {
      if (request.body_stream) {
        // The copied stream was already handed to `send`, so the body can go out again only if
        // get_body yields a fresh one.
        if (!request.get_body) return response;
        auto body = request.get_body();
        if (!body) return core::Fail(fmt::format("{}: {}", Op(request), body.error().Text()));
        next.body_stream = *body;
      }
    } else {
      // A POST answered with 302 goes on as a GET, without its body and the headers describing it.
      if (next.method != "HEAD") next.method = "GET";
      next.body.clear();
      next.body_stream.reset();
      next.get_body = nullptr;
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    // Compared with the previous hop. Since `next` inherits its headers from `request`, a
    // credential dropped once stays dropped on later hops, even back at the first origin.
    if (!SameOrigin(request.url, next.url)) {
      // Names are collected first so that the header is not changed while it is being walked.
      std::vector<std::string> secret;
      for (const auto& [name, value] : next.header.Entries()) {
        if (IsCredentialHeader(name)) secret.push_back(name);
      }
      for (const auto& name : secret) next.header.Del(name);
    }
    // `request` is moved from here until it is assigned again below; the error text therefore uses
    // `next`.
    via.push_back(std::move(request));
    core::Status allowed = core::Ok();
    if (check) {
      // A caller's check replaces the built-in limit, so it must bound the chain itself.
      allowed = check(next, via);
    } else if (via.size() >= kMaxRedirects) {
      allowed = core::Fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    if (!allowed) {
      response->Close();
      return core::Fail(fmt::format("{}: {}", Op(next), allowed.error().Text()));
    }
    response->Close();
    request = std::move(next);
  }
}

}  // namespace quillmark::http
