#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

// Pieces of Cloud Director URLs built from outside values.
namespace quillmark::vcd_client {

// `id` as one path segment: escaped so that it can change neither the path nor
// the query ("/", "?", "#", "%" and the dot segments "." and ".." are escaped; URNs
// and UUIDs stay as they are). An empty identifier is refused:
// "identifier is empty".
core::Result<std::string> PathSegment(std::string_view id);

// A value inside a filter sent with filterEncoded=true: letters, digits, "-._~"
// and ":" stay, everything else (";", ",", "=", ...) becomes %XX, so the value
// cannot add or change a term of the filter.
std::string EncodeFilterValue(std::string_view value);

}  // namespace quillmark::vcd_client
