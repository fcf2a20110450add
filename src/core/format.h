#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"

namespace quillmark::core {

// %q: a double-quoted text with Go-style escapes (\" \\ \n \t \xNN \uNNNN ...).
std::string Quote(std::string_view text);
// %t
inline std::string_view FormatBool(bool v) { return v ? "true" : "false"; }
// %x on bytes: lower-case hexadecimal, two digits a byte.
std::string HexBytes(std::string_view bytes);
// %v of an optional value: its plain form, or <nil> when absent.
template <class T>
std::string ValueOrNil(const std::optional<T>& v) {
  if (!v) return "<nil>";
  return fmt::format("{}", *v);
}

// A signed decimal 64-bit integer: an optional sign, then digits only. On
// failure `error` (when given) reads "\"1x\" is not an integer" or
// "\"9223372036854775808\" is out of the range of 64-bit integers".
std::optional<std::int64_t> ParseInt64(std::string_view text, std::string* error);

// Appends `text` as a JSON string: invalid UTF-8 becomes \ufffd, U+2028/U+2029 are
// escaped, and with `escape_html` so are <, > and & (as \u003c, \u003e, \u0026).
void AppendJsonString(std::string& out, std::string_view text, bool escape_html = true);

// Decodes %XX escapes and, in query form, "+" as a blank.
// Error text: invalid URL escape "%zz"
Result<std::string> QueryUnescape(std::string_view text, bool plus_is_space = true);

// Splits a URL query ("a=1&b=x+y", without "?") into its pairs, in order:
// "&" separates pairs, the first "=" key from value, both are unescaped in query
// form; empty pairs are skipped. A ";" inside a pair is refused (older servers
// took it as a separator, so its meaning is ambiguous).
// Error texts: invalid semicolon separator in query / invalid URL escape "%zz"
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

// Appends the UTF-8 encoding of `cp` (a scalar value: not a surrogate, at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string ToValidUtf8(std::string_view text);

}  // namespace quillmark::core
