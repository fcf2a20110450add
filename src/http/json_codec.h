#pragma once

// JSON encoding and decoding of records for the JSON and REST layers. Include
// only where records are encoded or decoded: it brings in nlohmann/json.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/peer_json.h"

namespace quillmark::http {

// What we encode: members keep the order in which they were set, so encoded
// records list their keys in declaration order.
using Json = nlohmann::ordered_json;

// What we decode: peer JSON, parsed only by core::ParsePeerJson (bounded depth
// and size, members by name). Records decode with from_json(const PeerJson&, T&).
using PeerJson = core::PeerJson;

// The member named `key`: an exact match first, otherwise the first whose name
// equals it without regard to ASCII case. Null when absent or `object` is no object.
const PeerJson* FindMember(const PeerJson& object, std::string_view key);

// An object without members, for readers that step into optional objects.
const PeerJson& NoMembers();

// Decodes member `key` of `object` into `out`; an absent or null member leaves
// `out` unchanged (an optional becomes empty on null). Integers must be JSON
// integers within range (core::GetJsonInteger). With `out` a `const PeerJson*`
// it points at the member, nothing copied. A type mismatch, or `object` not
// being a JSON object, comes back as the error; never throws.
template <class T>
[[nodiscard]] core::Status ReadMember(const PeerJson& object, std::string_view key, T& out) noexcept;

// Decodes one value as ReadMember decodes a member; throws on a mismatch (for from_json).
template <class T>
void GetValue(const PeerJson& value, T& out);

// Parses `text` (core::ParsePeerJson) into `target` with its from_json(const PeerJson&, T&).
template <class T>
core::Status Unmarshal(std::string_view text, T& target);

// Parses `text` as JSON into a new T.
template <class T>
core::Result<T> UnmarshalString(std::string_view text);

// Indented with one tab per level, no prefix; invalid UTF-8 replaced by U+FFFD.
std::string MarshalIndent(const Json& value);

// Appends `json` (any valid JSON text) re-indented in the MarshalIndent form,
// as a value that starts at nesting `depth`. Strings are copied as they are.
// False, with nothing appended, when `json` is not valid JSON.
bool AppendIndented(std::string& out, std::string_view json, int depth);

// Parses `text` as a peer's JSON document (core::ParsePeerJson).
core::Result<PeerJson> ParseJson(std::string_view text);

// The text of a decoding exception, without the library's "[json.exception...] " tag.
std::string JsonErrorText(const std::exception& e);

// ---- implementation ----

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::bool_constant<!std::is_same_v<T, bool>> {};
core::Error NotObject(std::string_view key);
[[noreturn]] void ThrowMismatch(const core::Error& e);
}  // namespace detail

template <class T>
void GetValue(const PeerJson& value, T& out) {
  if constexpr (std::is_same_v<T, const PeerJson*>) {
    out = &value;
  } else if constexpr (std::is_same_v<T, PeerJson>) {
    out = value;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (auto st = core::GetJsonInteger(value, out); !st) detail::ThrowMismatch(st.error());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    GetValue(value, inner);
    out = std::move(inner);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!value.is_array()) value.get_to(out);  // the library's type error
    T list(value.size());
    for (std::size_t i = 0; i < list.size(); ++i) GetValue(value[i], list[i]);
    out = std::move(list);
  } else {
    value.get_to(out);
  }
}

template <class T>
[[nodiscard]] core::Status ReadMember(const PeerJson& object, std::string_view key, T& out) noexcept {
  if (!object.is_object()) return core::Fail(detail::NotObject(key));
  try {
    const PeerJson* value = FindMember(object, key);
    if (value == nullptr) return core::Ok();
    if (value->is_null()) {
      if constexpr (detail::IsOptional<T>::value) out.reset();
      return core::Ok();
    }
    GetValue(*value, out);
    return core::Ok();
  } catch (const std::exception& e) {
    return core::Fail(JsonErrorText(e));
  }
}

template <class T>
core::Status Unmarshal(std::string_view text, T& target) {
  auto doc = core::ParsePeerJson(text);
  if (!doc) return std::unexpected(doc.error());
  try {
    if constexpr (std::is_same_v<T, PeerJson>) {
      target = std::move(*doc);
    } else {
      GetValue(*doc, target);
    }
    return core::Ok();
  } catch (const std::exception& e) {
    return core::Fail(JsonErrorText(e));
  }
}

template <class T>
core::Result<T> UnmarshalString(std::string_view text) {
  T value{};
  if (auto st = Unmarshal(text, value); !st) return std::unexpected(st.error());
  return value;
}

}  // namespace quillmark::http
