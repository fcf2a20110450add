#pragma once

// The one parser for JSON that comes from outside the process (brokers, Cloud
// Director, the agent-core service and the management service through it).
// Include only where peer JSON is read: it brings in nlohmann/json.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quillmark::core {

// Objects keep their members in a sorted map: inserting a member costs a
// logarithm of the count, never a scan (member order of a peer is no meaning).
using PeerJson = nlohmann::json;

// Copying, printing, comparing and destroying a parsed value recurse once per
// level, so the depth is what keeps the stack safe; the value count bounds the
// memory a document of the body limit can cost.
struct JsonLimits {
  int max_depth = 128;
  std::size_t max_values = 1'000'000;
};

// Parses one JSON document. Nesting deeper than `limits.max_depth` arrays and
// objects, more than `limits.max_values` values in all, or a syntax error come
// back as the error, with nothing kept; never throws.
Result<PeerJson> ParsePeerJson(std::string_view text, const JsonLimits& limits = {});

// A JSON integer within the range of T: fractions (2.9), float forms of whole
// numbers (2.0, 1e9) and values out of range (1e19, -1 for unsigned) are refused.
template <std::integral T>
  requires(!std::same_as<T, bool>)
Status GetJsonInteger(const PeerJson& value, T& out) noexcept;

// ---- implementation ----

namespace detail {
Error JsonIntegerError(const PeerJson& value, std::string_view type);
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
Status GetJsonInteger(const PeerJson& value, T& out) noexcept {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v);
      return Ok();
    }
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (std::in_range<T>(v)) {
      out = static_cast<T>(v);
      return Ok();
    }
  }
  return std::unexpected(detail::JsonIntegerError(value, std::is_signed_v<T> ? "integer" : "unsigned integer"));
}

}  // namespace quillmark::core
