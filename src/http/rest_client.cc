/*
 * Sends a REST call through the JSON client and sorts the answer by its status. Both public Do
 * forms end in DoWith, which builds the URL with its query, hands the request down, and then
 * decodes a 2xx body or turns another status into an HTTPError around a cause read from the body.
 * The two escaping functions share one set of unreserved characters but treat spaces and reserved
 * characters differently, so they are not interchangeable.
 */
#include "http/rest_client.h"

#include <cstring>
#include <utility>

#include "core/strings.h"
#include "http/domain_error.h"
#include "http/http_error.h"

namespace quillmark::http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes an unsigned char because a negative value would index outside kHex. '/' is 0x2F: the high
// half gives '2', the low half 'F', so "%2F".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// A space becomes '+', so a real '+' must be escaped to stay distinct: "a b+c" gives "a+b%2Bc".
// Bytes above ASCII are escaped one by one.
std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

core::Error CauseFromBody(const std::string& body) {
  DomainError domain_error;
  if (Unmarshal(body, domain_error) && !domain_error.domain.empty() && !domain_error.code.empty()) {
    return MakeDomainError(std::move(domain_error));
  }
  return core::Error(core::Excerpt(body));
}

}  // namespace

// A key with several values is repeated, and one with an empty list adds nothing: a=[1,2], b=[]
// gives "a=1&a=2".
std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [key, values] : params) {
    const std::string escaped_key = QueryEscape(key);
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string EscapePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // strchr also finds the terminating zero, so a NUL byte must be excluded first to come out as
    // "%00". '/' is not in the list, so the text cannot start another path segment.
    if (IsUnreserved(c) || (c != 0 && std::strchr("!$&'()*+,;=:@", ch) != nullptr)) {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

RestClient::RestClient(std::shared_ptr<Doer> doer) : json_(std::move(doer)) {}

core::Result<JsonResponse> RestClient::DoWith(RestRequest request,
                                              const std::function<core::Status(std::string_view)>& decode) const {
  JsonRequest json_request;
  json_request.context = std::move(request.context);
  json_request.method = std::move(request.method);
  json_request.url = std::move(request.url);
  // The "?" is added without looking at the URL, so a request with params must bring a URL without
  // a query.
  if (!request.params.empty()) json_request.url += "?" + EncodeQuery(request.params);
  json_request.header = std::move(request.header);
  json_request.body = std::move(request.body);
  json_request.encoded_body = std::move(request.encoded_body);
  json_request.secret_bodies = request.secret_bodies;

  auto response = json_.Do(std::move(json_request));
  if (!response) return core::Wrapf("rest request failed", response.error());
  const int status = response->status_code;
  if (status >= 200 && status <= 299) {
    // A 204 answer has no body to decode; `decode` is empty when the caller gave no target.
    if (decode && status != 204) {
      if (auto st = decode(response->body); !st) return core::Wrapf("rest parse body failed", st.error());
    }
    return response;
  }
  return core::Wrapf("rest request failed", MakeHTTPError(status, CauseFromBody(response->body)));
}

}  // namespace quillmark::http
