#pragma once

#include <string_view>

#include "core/error.h"
#include "http/transport_error.h"

namespace quillmark::http {

// The one place where libcurl's result codes get a meaning. `code` is a CURLcode,
// `detail` the text of the handle's error buffer (may be empty).
TransportErrorClass ClassifyCurlError(int code, std::string_view detail);

// A TransportError-kinded error whose text is "<prefix>: <detail or curl's text>"
// (without the prefix and colon when `prefix` is empty).
core::Error CurlError(int code, std::string_view detail, std::string_view prefix);

}  // namespace quillmark::http
