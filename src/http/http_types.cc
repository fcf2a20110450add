/*
 * Keeps header fields as a list scanned with one case-blind comparison, and drains body streams
 * without closing them, which leaves Response::Close to the holder after ReadAll.
 */
#include "http/http_types.h"

#include <algorithm>
#include <cctype>

#include "core/logger.h"
#include "core/strings.h"

namespace quillmark::http {

bool Header::NameEquals(std::string_view a, std::string_view b) { return core::EqualFold(a, b); }

void Header::Set(std::string name, std::string value) {
  // Del must come first: Add moves `name` away, and a later Del would erase the new entry too. The
  // field ends up last in the order.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return NameEquals(e.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (NameEquals(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (NameEquals(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return NameEquals(e.first, name); });
}

core::Result<std::string> ReadAll(BodyStream& stream) {
  std::string out;
  char buffer[16384];
  while (true) {
    auto n = stream.Read(buffer, sizeof(buffer));
    // A failure midway drops the bytes gathered so far; no partial body is returned.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

void Response::Close() {
  if (body_stream) {
    core::LogDebug("closing response body stream");
    body_stream->Close();
    // Dropping the pointer makes a second Close do nothing.
    body_stream.reset();
  }
}

}  // namespace quillmark::http
