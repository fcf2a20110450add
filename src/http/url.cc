/*
 * Splits, joins and resolves URLs with libcurl's URL parser. Each parse fills a CURLU handle that
 * a unique_ptr frees, and Part copies the pieces into strings that outlive it.
 */
#include "http/url.h"

#include <arpa/inet.h>

#include <memory>

#include <curl/curl.h>

#include "core/strings.h"

namespace quillmark::http {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A missing part and a failed lookup both give an empty string. libcurl allocates the text, hence
// the copy before curl_free.
std::string Part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::string Url::String() const {
  std::string s = scheme + "://" + HostPort() + path;
  if (!query.empty()) s += "?" + query;
  return s;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (core::EqualFold(host, "localhost") || host == "::1") return true;
  // An address, not a name that merely starts with "127." (127.example.com is anywhere).
  in_addr v4{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

core::Result<Url> ParseUrl(std::string_view text) {
  UrlHandle u(curl_url(), curl_url_cleanup);
  std::string t(text);
  // PATH_AS_IS keeps dot segments such as /a/../b as written.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return core::Fail(curl_url_strerror(rc));
  Url url;
  url.scheme = Part(u.get(), CURLUPART_SCHEME);
  url.host = Part(u.get(), CURLUPART_HOST);
  url.port = Part(u.get(), CURLUPART_PORT);
  url.path = Part(u.get(), CURLUPART_PATH);
  url.query = Part(u.get(), CURLUPART_QUERY);
  return url;
}

core::Result<std::string> ResolveUrl(std::string_view base, std::string_view ref) {
  UrlHandle u(curl_url(), curl_url_cleanup);
  std::string b(base), r(ref);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return core::Fail(curl_url_strerror(rc));
  return Part(u.get(), CURLUPART_URL);
}

}  // namespace quillmark::http
