// URLs: parsed, printed again, and resolved as a redirect's Location against a
// base (the first line is the base, the rest the reference).
#include "harness.h"
#include "http/url.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  const auto end = data.find('\n');
  const std::string_view base = data.substr(0, end);
  const std::string_view ref = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
  if (auto url = http::ParseUrl(base)) {
    (void)url->String();
    (void)url->HostPort();
  }
  (void)http::ResolveUrl(base, ref);
}

}  // namespace quillmark::fuzz
