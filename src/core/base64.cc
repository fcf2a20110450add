/*
 * Converts between raw bytes and base64 text, three bytes to four characters, in either of two
 * alphabets. Encoding picks characters out of the alphabet string; decoding goes the other way
 * through a 256-entry table built from the same string at compile time. Both alphabets are padded
 * with '=', and a decoding failure names an offset in the input as given, line breaks included.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace quillmark::core {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Inverts an alphabet: a character's entry is its index, and -1 marks a foreign one. Indexing by
// unsigned char keeps bytes above 127 from becoming negative offsets.
constexpr Table MakeTable(std::string_view chars) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStd);
constexpr Table kUrlTable = MakeTable(kUrl);

Error Illegal(std::size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  const std::string_view chars = alphabet == Base64Alphabet::kStandard ? kStd : kUrl;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E; cut into six-bit groups it gives 19, 22, 5 and 46, hence "TWFu".
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // A lone byte spans two characters, the low four bits of the second being zero: "M" gives 19
    // and 16, hence "TQ==".
    const std::uint32_t v = at(i) << 16;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  const Table& table = alphabet == Base64Alphabet::kStandard ? kStdTable : kUrlTable;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum[4];
  std::size_t filled = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(Illegal(i));
    quantum[filled++] = static_cast<std::uint32_t>(v);
    if (filled == 4) {
      const std::uint32_t n = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
      out += static_cast<char>(n >> 16);
      out += static_cast<char>((n >> 8) & 0xFF);
      out += static_cast<char>(n & 0xFF);
      filled = 0;
    }
  }
  // Reaching the end here means that no '=' was seen.
  if (i == text.size()) {
    // No padding: only a complete last quantum is valid; point at where the short one starts.
    if (filled != 0) {
      // "TWFuTQ" leaves two characters over; stepping back past them from 6 gives 4, the byte the
      // error names. Line breaks are stepped over without being counted.
      std::size_t start = text.size();
      for (std::size_t seen = 0; seen < filled; --start) {
        if (text[start - 1] != '\r' && text[start - 1] != '\n') ++seen;
      }
      return Fail(Illegal(start));
    }
    return out;
  }
  // Padding at text[i]: 2 or 3 characters must precede it in the quantum.
  const std::size_t pad_start = i;
  if (filled < 2) return Fail(Illegal(pad_start));
  const std::size_t pads_needed = 4 - filled;
  std::size_t pads = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Nothing but the missing '=' and line breaks may follow, so "TQ==TQ==" fails at byte 4.
    if (c != '=' || pads == pads_needed) return Fail(Illegal(i));
    ++pads;
  }
  if (pads != pads_needed) return Fail(Illegal(text.size()));
  // For "TQ==" n is 0x4D0000 and one byte, "M", comes out; three characters give two bytes.
  const std::uint32_t n = (quantum[0] << 18) | (quantum[1] << 12) | (filled == 3 ? quantum[2] << 6 : 0);
  out += static_cast<char>(n >> 16);
  if (filled == 3) out += static_cast<char>((n >> 8) & 0xFF);
  return out;
}

}  // namespace quillmark::core
