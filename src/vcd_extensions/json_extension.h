#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/json_codec.h"
#include "vcd_client/extension.h"

// The JSON layer that both extension transports share: a handler gives a status
// and a JSON value, and this layer turns it, or its failure, into the response
// that goes back to Cloud Director.
namespace quillmark::vcd_extensions {

// Every answer carries exactly these two headers.
inline constexpr std::string_view kContentType = "application/*+json;version=33.0";

// What a JSON extension answers: a status and a body written as compact JSON.
struct JsonResponse {
  int StatusCode = 0;
  http::Json Body;
};

// The error body; keys in this order: "domain", "code", "message".
struct Error {
  std::string Domain;
  std::string Code;
  std::string Message;
};
http::Json ToJson(const Error& error);

// A request handler that answers with JSON. A failure becomes a 500 answer with
// a "General" error body. Must be thread-safe: transports call it concurrently.
class JsonExtension {
 public:
  virtual ~JsonExtension() = default;
  virtual core::Result<JsonResponse> Handle(const vcd_client::Request& request) = 0;
};

// The request handler around `extension`: never fails; every answer, success or
// error, has the headers "Content-Type" (kContentType) and "Content-Length".
// A failure whose text mentions an unknown Cloud Director user is answered with a
// fixed explanation for the person signing on instead of the cause.
std::shared_ptr<vcd_client::Extension> NewJsonHandler(std::shared_ptr<JsonExtension> extension);

}  // namespace quillmark::vcd_extensions
