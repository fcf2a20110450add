/*
 * Supports the codec's templates with member lookup, error conversion and two ways to tab-indented
 * text. MarshalIndent prints a document tree, while AppendIndented reformats existing text
 * character by character without building one. Failures inside decoding travel as exceptions, and
 * JsonErrorText trims their text where they become errors again.
 */
#include "http/json_codec.h"

#include <cctype>
#include <stdexcept>

#include "core/format.h"
#include "http/http_types.h"

namespace quillmark::http {

const PeerJson* FindMember(const PeerJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const PeerJson::object_t&>();
  if (const auto exact = members.find(key); exact != members.end()) return &exact->second;
  // Reached only without an exact match: with members "ID" and "Id", key "Id" gives the second,
  // while "id" gives whichever the object iterates first.
  for (const auto& [name, value] : members) {
    if (Header::NameEquals(name, key)) return &value;
  }
  return nullptr;
}

const PeerJson& NoMembers() {
  static const PeerJson empty = PeerJson::object();
  return empty;
}

namespace detail {
core::Error NotObject(std::string_view key) {
  return core::Error("cannot unmarshal non-object into a record with field \"" + std::string(key) + "\"");
}
void ThrowMismatch(const core::Error& e) { throw std::invalid_argument(e.Text()); }
}  // namespace detail

std::string MarshalIndent(const Json& value) { return value.dump(1, '\t', false, Json::error_handler_t::replace); }

namespace {

void Newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth), '\t');
}

}  // namespace

bool AppendIndented(std::string& out, std::string_view json, int depth) {
  // The loop below relies on this check: it tracks only strings and brackets, and unbalanced
  // closers would drive `depth` below its start.
  if (!Json::accept(json.begin(), json.end())) return false;
  out.reserve(out.size() + json.size() + json.size() / 4);
  bool in_string = false;
  bool escaped = false;
  bool open_pending = false;  // after '{' or '[': indent unless it closes at once
  for (const char c : json) {
    if (in_string) {
      out += c;
      // The character after a backslash is copied unexamined, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // For {"a":[]} at depth 0, the quote after { starts a line at depth 1, [] stays together
    // because ] finds the flag still set, and } starts a line at depth 0.
    if (open_pending && c != '}' && c != ']') {
      open_pending = false;
      Newline(out, ++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        open_pending = true;
        break;
      case ',':
        out += c;
        Newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (open_pending) {
          open_pending = false;
        } else {
          Newline(out, --depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return true;
}

core::Result<PeerJson> ParseJson(std::string_view text) { return core::ParsePeerJson(text); }

std::string JsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    // "[json.exception.type_error.302] type must be string" becomes "type must be string"; without
    // a closing "] " the text stays whole.
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace quillmark::http
