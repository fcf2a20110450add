#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/http_types.h"

namespace quillmark::vcd_client {

// One link of an HTTP "Link" response header.
struct Link {
  std::string URL;
  std::string Rel;       // relation
  std::string LinkType;  // media type, kept whole

  bool operator==(const Link&) const = default;
};

// Every link of the "Link" headers, in header order. A header value that holds
// several links separated by commas (outside angle brackets and quotes) gives
// each of them. Errors: "no Link headers present", "unable to parse any Link headers".
core::Result<std::vector<Link>> ParseLinks(const http::Header& header);

// One link text: "<url>; rel=\"...\"; type=\"...\"". Keys are matched after
// lower-casing and are not trimmed before "=", values lose surrounding quotes,
// the type is kept whole (spaces included), a later key wins. None when the URL
// is not in angle brackets or the relation or type is missing.
std::optional<Link> ParseSingleLink(std::string_view text);

// The URL of the first link with relation "down" and the type
// "application/vnd.vmware.admin.rights+xml application/vnd.vmware.admin.rights+json".
// ParseLinks' errors pass through; none: "admin rights link not found".
core::Result<std::string> FindAdminRightsLinkFromHeaders(const http::Header& header);

}  // namespace quillmark::vcd_client
