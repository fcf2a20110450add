#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::core {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx in either case, the same with
  // "urn:uuid:" in front or in braces, and the 32 hexadecimal digits alone.
  static Result<Uuid> Parse(std::string_view text);
  // Version 4 from the system's cryptographic random source; fails when the
  // source gives no bytes, rather than handing out a predictable identifier.
  static Result<Uuid> Random();

  // Canonical lower-case form with dashes.
  std::string String() const;
  bool IsNil() const;
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quillmark::core
