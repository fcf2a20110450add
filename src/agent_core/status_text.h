#pragma once

#include <string>
#include <string_view>

namespace quillmark::agent_core {

// The standard reason phrase of an HTTP status code, or empty.
std::string_view StatusText(int code);
// "404 Not Found"; the code alone when it has no standard phrase.
std::string StatusLine(int code);

}  // namespace quillmark::agent_core
