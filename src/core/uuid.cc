/*
 * Parses, draws and prints 16-byte UUIDs. Parse picks the accepted form by length alone: 32 is
 * bare hex, 36 has dashes, and 38 (braces) and 45 (URN prefix) are stripped down to the 36 form
 * and share its checks.
 */
#include "core/uuid.h"

#include <openssl/rand.h>

#include "core/format.h"
#include "core/openssl_util.h"

namespace quillmark::core {
namespace {

// Gives -1 for anything but a hex digit; callers test for it before they shift.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Uuid> Uuid::Parse(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 45) {
    std::string_view prefix = s.substr(0, 9);
    bool ok = true;
    constexpr std::string_view kUrn = "urn:uuid:";
    for (std::size_t i = 0; i < 9; ++i) {
      // Setting bit 0x20 lowers ASCII letters and leaves ":" as it is, so "URN:UUID:" matches too.
      if ((prefix[i] | 0x20) != kUrn[i]) ok = false;
    }
    if (!ok) return Fail("invalid urn prefix: " + Quote(prefix));
    s.remove_prefix(9);
  } else if (n == 38) {
    if (s.front() != '{' || s.back() != '}') return Fail("invalid UUID format");
    s = s.substr(1, 36);
  } else if (n == 32) {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 16; ++i) {
      const int hi = HexValue(s[2 * i]);
      const int lo = HexValue(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return Fail("invalid UUID format");
      b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return Uuid(b);
  } else if (n != 36) {
    return Fail("invalid UUID length: " + std::to_string(n));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail("invalid UUID format");
  // Where each byte's two digits start, stepping over the dashes at 8, 13, 18 and 23.
  static constexpr std::size_t kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(s[kOffsets[i]]);
    const int lo = HexValue(s[kOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

Result<Uuid> Uuid::Random() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail("no random bytes for a UUID: " + ossl::LastError("random source failed"));
  }
  // Marks the random bytes as version 4 (high half of byte 6) and the RFC variant (top two bits of
  // byte 8): 0xFF becomes 0x4F and 0xBF, leaving 122 random bits.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0xF];
  }
  return out;
}

bool Uuid::IsNil() const {
  for (const auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace quillmark::core
