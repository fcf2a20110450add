// "Link" response headers: each input line is one header field value.
#include "harness.h"
#include "http/http_types.h"
#include "vcd_client/header_links.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  http::Header header;
  while (!data.empty()) {
    const auto end = data.find('\n');
    header.Add("Link", std::string(data.substr(0, end)));
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
  }
  (void)vcd_client::ParseLinks(header);
  (void)vcd_client::FindAdminRightsLinkFromHeaders(header);
}

}  // namespace quillmark::fuzz
