#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/http_types.h"

namespace quillmark::vcd_client {

// Decodes a reply body into a record. An empty decoder means no result is wanted.
using XmlDecoder = std::function<core::Status(std::string_view body)>;
// Encodes a request body record as a whole XML document: the declaration line,
// then the record indented with three spaces per level. An empty encoder means no body.
using XmlEncoder = std::function<core::Result<std::string>()>;

struct XmlConfig {
  // A request with a body and no Content-Type gets "application/xml".
  bool ContentTypeHeader = false;
};

struct XmlRequest {
  core::Context context;
  std::string method = "GET";
  std::string url;
  http::Header header;
  XmlEncoder body;
};

struct XmlResponse {
  int status_code = 0;
  http::Header header;
  std::string body;

  // Failure: "failed to parse xml response body: <cause>".
  core::Status Parse(const XmlDecoder& decode) const;
};

// The XML request layer: encodes the body record, sends
// it through the Doer it was built with and returns the raw reply; the status is
// not judged. Failures: "failed to marshal xml request body: ...",
// "xml http request failed: ...". Immutable and thread-safe when the Doer is.
class XmlClient {
 public:
  XmlClient(std::shared_ptr<http::Doer> http, XmlConfig config);

  core::Result<XmlResponse> Do(XmlRequest request) const;

 private:
  std::shared_ptr<http::Doer> http_;
  XmlConfig config_;
};

}  // namespace quillmark::vcd_client
