#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmark::core {

// Without leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view text);

// ASCII letters folded to lower case; other bytes unchanged.
std::string ToLower(std::string_view text);

// ASCII letters folded to upper case; other bytes unchanged.
std::string ToUpper(std::string_view text);

// Equal without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// True when `text` contains `part` without regard to ASCII case.
bool ContainsFold(std::string_view text, std::string_view part);

// A peer's text as error texts and logs may carry it: at most `max_bytes`
// bytes (cut on a UTF-8 boundary), then "... (N bytes)" giving the full size.
inline constexpr std::size_t kExcerptBytes = 256;
std::string Excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

}  // namespace quillmark::core
