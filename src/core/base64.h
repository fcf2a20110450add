#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::core {

enum class Base64Alphabet { kStandard, kUrlSafe };

// RFC 4648 with "=" padding.
std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStandard);
// Strict: padding required, no foreign characters; line breaks are skipped.
// Error text: "illegal base64 data at input byte %d".
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard);

}  // namespace quillmark::core
