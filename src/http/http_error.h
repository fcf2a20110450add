#pragma once

#include <string>

#include "core/error.h"

namespace quillmark::http {

// An unexpected HTTP status. The error that carries this kind has the text
// "status code returned <code>: <cause text>" and the cause as its Cause().
// Callers find it with err.Find<HTTPError>() and read Code().
class HTTPError final : public core::ErrorKind {
 public:
  explicit HTTPError(int code) : code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

core::Error MakeHTTPError(int code, core::Error cause);

// "503 Service Unavailable"; the number alone followed by a blank for unknown codes.
std::string StatusText(int code);

}  // namespace quillmark::http
