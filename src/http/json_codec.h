#pragma once

// JSON encoding and decoding of records for the JSON and REST layers. Include
// only where records are encoded or decoded: it brings in nlohmann/json.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quillmark::http {

// Members keep the order in which they were set, so encoded records list their
// keys in declaration order.
using Json = nlohmann::ordered_json;

// The member named `key`: an exact match first, otherwise the first whose name
// equals it without regard to ASCII case. Null when absent or `object` is no object.
const Json* FindMember(const Json& object, std::string_view key);

// Decodes member `key` of `object` into `out`; an absent or null member leaves
// `out` unchanged (an optional becomes empty on null). A type mismatch, or
// `object` not being a JSON object, comes back as the error; never throws.
template <class T>
[[nodiscard]] core::Status ReadMember(const Json& object, std::string_view key, T& out) noexcept;

// Parses `text` into `target` with its from_json(const Json&, T&).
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

// Parses `text` as a JSON document (key order kept).
core::Result<Json> ParseJson(std::string_view text);

// The text of a decoding exception, without the library's "[json.exception...] " tag.
std::string JsonErrorText(const std::exception& e);

// ---- implementation ----

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
core::Error NotObject(std::string_view key);
}  // namespace detail

template <class T>
[[nodiscard]] core::Status ReadMember(const Json& object, std::string_view key, T& out) noexcept {
  if (!object.is_object()) return core::Fail(detail::NotObject(key));
  try {
    const Json* value = FindMember(object, key);
    if (value == nullptr) return core::Ok();
    if (value->is_null()) {
      if constexpr (detail::IsOptional<T>::value) out.reset();
      return core::Ok();
    }
    if constexpr (detail::IsOptional<T>::value) {
      out = value->template get<typename T::value_type>();
    } else {
      value->get_to(out);
    }
    return core::Ok();
  } catch (const std::exception& e) {
    return core::Fail(JsonErrorText(e));
  }
}

template <class T>
core::Status Unmarshal(std::string_view text, T& target) {
  try {
    const Json doc = Json::parse(text.begin(), text.end());
    if constexpr (std::is_same_v<T, Json>) {
      target = doc;
    } else {
      doc.get_to(target);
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
