#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "vcd_client/xml_client.h"

namespace quillmark::vcd_client {

// Identity of Cloud Director's duplicate-key failure ("vCD DB inconsistency
// error"). Test with err.Is(kDBInconsistencyError) through any wrapping.
extern const core::ErrorId kDBInconsistencyError;
core::Error DBInconsistencyError();

// The four verbs through which XML-variant entities talk to Cloud Director.
// An empty decoder: the reply body is not read.
class TransportFacade {
 public:
  virtual ~TransportFacade() = default;
  virtual core::Status Delete(const std::string& url, const XmlDecoder& result) const = 0;
  virtual core::Status Get(const std::string& url, const XmlDecoder& result) const = 0;
  virtual core::Status Post(const std::string& url, const std::string& content_type, const XmlEncoder& body,
                            const XmlDecoder& result) const = 0;
  virtual core::Status Put(const std::string& url, const std::string& content_type, const XmlEncoder& body,
                           const XmlDecoder& result) const = 0;
};

// Sets "Accept: application/*+xml;version=<version>", sends through the XML
// request layer and judges the status:
// - 2xx: decodes into the result record ("<METHOD> result parsing failed: ...");
// - a body holding Cloud Director's duplicate-key text: DBInconsistencyError(), unwrapped;
// - otherwise "<METHOD> request failed: status code returned N: <message>" carrying
//   an http::HTTPError, the message being the error body's "message" attribute or,
//   when the body is no such document, the whole body (logged at debug level).
// Sending failures: "<METHOD> request failed: ...". Immutable and thread-safe.
class Transport final : public TransportFacade {
 public:
  Transport(std::shared_ptr<const XmlClient> client, std::string version);

  core::Status Delete(const std::string& url, const XmlDecoder& result) const override;
  core::Status Get(const std::string& url, const XmlDecoder& result) const override;
  core::Status Post(const std::string& url, const std::string& content_type, const XmlEncoder& body,
                    const XmlDecoder& result) const override;
  core::Status Put(const std::string& url, const std::string& content_type, const XmlEncoder& body,
                   const XmlDecoder& result) const override;

 private:
  core::Status DoAndParseResult(XmlRequest request, const XmlDecoder& result) const;

  std::shared_ptr<const XmlClient> client_;
  std::string accept_;
};

}  // namespace quillmark::vcd_client
