/*
 * Carries an XmlRequest over to the plain HTTP client, encoding its body on the way, and returns
 * status, headers and body as they came. An error status is still a successful result here;
 * judging it is left to the caller.
 */
#include "vcd_client/xml_client.h"

#include <utility>

namespace quillmark::vcd_client {

core::Status XmlResponse::Parse(const XmlDecoder& decode) const {
  if (auto st = decode(body); !st) return core::Wrapf("failed to parse xml response body", std::move(st.error()));
  return core::Ok();
}

XmlClient::XmlClient(std::shared_ptr<http::Doer> http, XmlConfig config)
    : http_(std::move(http)), config_(config) {}

core::Result<XmlResponse> XmlClient::Do(XmlRequest request) const {
  http::Request out;
  out.context = std::move(request.context);
  out.method = std::move(request.method);
  out.url = std::move(request.url);
  out.header = std::move(request.header);
  if (request.body) {
    // A Content-Type set by the caller wins over this default.
    if (config_.ContentTypeHeader && !out.header.Has("Content-Type")) {
      out.header.Set("Content-Type", "application/xml");
    }
    // Encoding comes before sending, so a failure here means that no request goes out.
    auto encoded = request.body();
    if (!encoded) return core::Wrapf("failed to marshal xml request body", std::move(encoded.error()));
    out.body = std::move(*encoded);
  }
  auto response = http_->Do(std::move(out));
  if (!response) return core::Wrapf("xml http request failed", std::move(response.error()));
  return XmlResponse{response->status_code, std::move(response->header), std::move(response->body)};
}

}  // namespace quillmark::vcd_client
