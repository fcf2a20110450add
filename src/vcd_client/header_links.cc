/*
 * Reads the links out of HTTP "Link" headers and picks the admin rights URL among them. Each
 * header value is first cut at its commas, and each part is then cut at its semicolons into a
 * target and parameters. Parts that do not parse are dropped, so one odd link does not spoil the
 * rest. The search for the admin rights link runs over what is left, in header order.
 */
#include "vcd_client/header_links.h"

#include <algorithm>

#include "core/strings.h"

namespace quillmark::vcd_client {
namespace {

// Two media types in one string, parted by a space. It is compared whole, so a link that names
// just one of them does not match.
constexpr std::string_view kAdminRightsType =
    "application/vnd.vmware.admin.rights+xml application/vnd.vmware.admin.rights+json";

// Strips every leading and trailing character found in `chars`, not one pair. The result is a view
// into the caller's text.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is pushed too: "a;b" gives "a" and "b", and
  // empty text gives one empty piece.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// A value such as `<a>; rel="x", <b>; rel="y"` holds two links; read as one it
// would join the first URL to the second link's relation and type.
std::vector<std::string_view> SplitLinkValues(std::string_view value) {
  std::vector<std::string_view> parts;
  bool in_brackets = false;
  bool in_quotes = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Quotes are tested first, so brackets and commas inside a quoted value change nothing.
    if (in_quotes) {
      if (c == '"') in_quotes = false;
    } else if (c == '"') {
      in_quotes = true;
    } else if (c == '<') {
      in_brackets = true;
    } else if (c == '>') {
      in_brackets = false;
    } else if (c == ',' && !in_brackets) {
      parts.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(value.substr(start));
  return parts;
}

}  // namespace

std::optional<Link> ParseSingleLink(std::string_view text) {
  const std::vector<std::string_view> pieces = Split(text, ';');
  if (pieces.size() < 2) return std::nullopt;
  const std::string_view target = core::TrimSpace(pieces[0]);
  // The empty test must come first, since front() and back() are undefined on an empty view.
  if (target.empty() || target.front() != '<' || target.back() != '>') return std::nullopt;

  Link link;
  link.URL = std::string(TrimChars(target, "<>"));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view piece = core::TrimSpace(pieces[i]);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = core::ToLower(piece.substr(0, eq));
    const std::string_view value = TrimChars(piece.substr(eq + 1), "\"");
    if (key == "rel") {
      link.Rel = std::string(value);
    } else if (key == "type") {
      link.LinkType = std::string(value);
    }
  }
  if (link.Rel.empty() || link.LinkType.empty()) return std::nullopt;
  return link;
}

core::Result<std::vector<Link>> ParseLinks(const http::Header& header) {
  const std::vector<std::string> values = header.Values("Link");
  if (values.empty()) return core::Fail("no Link headers present");
  std::vector<Link> links;
  for (const std::string& value : values) {
    for (const std::string_view part : SplitLinkValues(value)) {
      // A part without a usable target, relation or type is skipped; ParseLinks fails only when no
      // part at all is usable.
      if (auto link = ParseSingleLink(part)) links.push_back(std::move(*link));
    }
  }
  if (links.empty()) return core::Fail("unable to parse any Link headers");
  return links;
}

core::Result<std::string> FindAdminRightsLinkFromHeaders(const http::Header& header) {
  auto links = ParseLinks(header);
  if (!links) return std::unexpected(std::move(links.error()));
  for (const Link& link : *links) {
    if (link.Rel == "down" && link.LinkType == kAdminRightsType) return link.URL;
  }
  return core::Fail("admin rights link not found");
}

}  // namespace quillmark::vcd_client
