#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "http/http_types.h"
#include "http/json_client.h"
#include "http/json_codec.h"

namespace quillmark::http {

// Query values: key to its list of texts.
using QueryParams = std::map<std::string, std::vector<std::string>>;

struct RestRequest {
  core::Context context;
  std::string method = "GET";
  std::string url;
  QueryParams params;  // appended as "?k=v&..." in ascending key order when not empty
  Header header;
  std::optional<Json> body;
  std::optional<std::string> encoded_body;  // see JsonRequest
  bool secret_bodies = false;               // see Request
};

// The REST layer over the JSON layer. A 2xx answer is decoded into the target
// (unless the status is 204); any other status fails with
// "rest request failed: status code returned <code>: <cause>" where the cause is a
// DomainError when the body is one (domain and code present), else a plain error
// holding the whole body. The HTTPError and DomainError are reachable with Find<>().
// Other failures: "rest request failed: <json layer error>", and
// "rest parse body failed: <decode error>". Thread-safe when the Doer is.
class RestClient {
 public:
  explicit RestClient(std::shared_ptr<Doer> doer);

  // Without a target: the body is not decoded.
  core::Result<JsonResponse> Do(RestRequest request) const { return DoWith(std::move(request), nullptr); }

  // `target` is left untouched unless a 2xx answer other than 204 decodes into it.
  template <class T>
  core::Result<JsonResponse> Do(RestRequest request, T& target) const {
    return DoWith(std::move(request), [&target](std::string_view body) { return Unmarshal(body, target); });
  }

 private:
  core::Result<JsonResponse> DoWith(RestRequest request,
                                    const std::function<core::Status(std::string_view)>& decode) const;

  JsonClient json_;
};

// Standard query encoding of `params`, keys ascending ("a=1&b=x+y").
std::string EncodeQuery(const QueryParams& params);

// `text` escaped for use as one URL path segment: unreserved characters and
// "!$&'()*+,;=:@" stay as they are, everything else becomes %XX.
std::string EscapePathSegment(std::string_view text);

}  // namespace quillmark::http
