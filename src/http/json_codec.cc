#include "http/json_codec.h"

#include <cctype>
#include <stdexcept>

#include "http/http_types.h"

namespace quillmark::http {

const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    if (name == key) return &it.value();
    if (folded == nullptr && Header::NameEquals(name, key)) folded = &it.value();
  }
  return folded;
}

namespace detail {
void ThrowNotObject(std::string_view key) {
  throw std::invalid_argument("cannot unmarshal non-object into a record with field \"" + std::string(key) + "\"");
}
}  // namespace detail

std::string MarshalIndent(const Json& value) { return value.dump(1, '\t', false, Json::error_handler_t::replace); }

core::Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return core::Fail(JsonErrorText(e));
  }
}

std::string JsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace quillmark::http
