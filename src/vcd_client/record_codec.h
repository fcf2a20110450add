#pragma once

// The bridge between this client's layers and the record codecs: decoders and
// encoders for the XML transport, and the JSON path over the REST layer.

#include <string>
#include <string_view>

#include "core/error.h"
#include "http/rest_client.h"
#include "vcd_client/records/codec.h"
#include "vcd_client/xml_client.h"

namespace quillmark::vcd_client {

// Decodes into `record`, which must be fresh and outlive the decoder.
template <class T>
XmlDecoder XmlInto(T& record) {
  return [&record](std::string_view body) { return vcd_records::DecodeXmlInto(body, record); };
}

// `record` must outlive the encoder.
template <class T>
XmlEncoder XmlBodyOf(const T& record) {
  return [&record]() -> core::Result<std::string> { return vcd_records::EncodeXmlRequest(record); };
}

// The "message" attribute of Cloud Director's error document, or the decoding error.
core::Result<std::string> DecodeTaskErrMessage(std::string_view body);

// GET through the REST layer; a 2xx body is decoded into the fresh `record`
// ("rest parse body failed: ..."); other failures are the REST layer's.
template <class T>
core::Status JsonGet(const http::RestClient& rest, const std::string& url, T& record) {
  http::RestRequest request;
  request.url = url;
  auto response = rest.Do(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto st = vcd_records::DecodeJsonInto(response->body, record); !st) {
    return core::Wrapf("rest parse body failed", std::move(st.error()));
  }
  return core::Ok();
}

}  // namespace quillmark::vcd_client
