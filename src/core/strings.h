#pragma once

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

}  // namespace quillmark::core
