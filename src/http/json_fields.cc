/*
 * Reads two optional field forms that need checks beyond ReadMember, reporting a bad value by
 * throwing std::invalid_argument.
 */
#include "http/json_fields.h"

namespace quillmark::http {

void StrictUnsigned::Read(const PeerJson& j, std::string_view key, std::optional<std::uint64_t>& out) {
  if (!j.is_object()) return detail::ReadOrThrow(j, key, out);  // throws the usual error
  const PeerJson* value = FindMember(j, key);
  if (value == nullptr) return;
  if (value->is_null()) {
    out.reset();
    return;
  }
  // A number held as signed or floating, such as -1 or 2.0, fails here, and `out` keeps its value.
  if (!value->is_number_unsigned()) {
    throw std::invalid_argument("cannot unmarshal " + value->dump() + " into field \"" + std::string(key) +
                                "\" of type unsigned integer");
  }
  out = value->get<std::uint64_t>();
}

void Rfc3339::Read(const PeerJson& j, std::string_view key, std::optional<core::TimePoint>& out) {
  // Null empties only this local, so `out` keeps its old time, unlike StrictUnsigned, where null
  // clears it.
  std::optional<std::string> text;
  detail::ReadOrThrow(j, key, text);
  if (!text || text->empty()) return;
  auto t = core::ParseRFC3339(*text);
  if (!t) throw std::invalid_argument(std::string(key) + ": " + t.error().Text());
  out = *t;
}

}  // namespace quillmark::http
