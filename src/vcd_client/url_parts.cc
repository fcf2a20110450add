/*
 * Escapes outside values byte by byte or as a whole segment before they are placed in a URL.
 */
#include "vcd_client/url_parts.h"

#include "http/rest_client.h"

namespace quillmark::vcd_client {

core::Result<std::string> PathSegment(std::string_view id) {
  if (id.empty()) return core::Fail("identifier is empty");
  // Dot segments would be removed by URL normalisation and climb the path.
  if (id == ".") return std::string("%2E");
  if (id == "..") return std::string("%2E%2E");
  return http::EscapePathSegment(id);
}

std::string EncodeFilterValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == ':';
    if (keep) {
      out += ch;
    } else {
      // One byte becomes three characters: ';' is 0x3B, so its halves 3 and 11 give "%3B". '%' is
      // escaped as well, so encoding a value twice changes it again.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quillmark::vcd_client
