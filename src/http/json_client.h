#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "http/http_types.h"
#include "http/json_codec.h"

namespace quillmark::http {

struct JsonRequest {
  core::Context context;
  std::string method = "GET";
  std::string url;
  Header header;
  std::optional<Json> body;  // encoded tab-indented; none: no body
  // A body already encoded by the caller (large records with their own encoder);
  // sent as it is and takes precedence over `body`.
  std::optional<std::string> encoded_body;
  bool secret_bodies = false;  // see Request
};

struct JsonResponse {
  int status_code = 0;
  Header header;
  std::string body;

  template <class T>
  core::Status Parse(T& target) const {
    return Unmarshal(body, target);
  }
};

// Sends JSON requests through a Doer: encodes the body, forwards the context's
// request identifier as "X-Request-ID", defaults "Content-Type" to
// "application/json" (no Accept is added) and never streams. Failures:
// "failed to marshal json request body: ..." and "json http request failed: ...".
// Any status is a success. Thread-safe when the Doer is.
class JsonClient {
 public:
  explicit JsonClient(std::shared_ptr<Doer> doer);

  core::Result<JsonResponse> Do(JsonRequest request) const;

 private:
  std::shared_ptr<Doer> doer_;
};

}  // namespace quillmark::http
