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

template <class T>
XmlDecoder XmlInto(T& record) {
  return [&record](std::string_view body) { return vcd::DecodeXml(body, record); };
}

template <class T>
XmlEncoder XmlBodyOf(const T& record) {
  return [&record]() { return vcd::EncodeXmlRequest(record); };
}

// The "message" attribute of Cloud Director's error document, or the decoding error.
core::Result<std::string> DecodeTaskErrMessage(std::string_view body);

// GET through the REST layer; a 2xx body is decoded into `record`
// ("rest parse body failed: ..."); other failures are the REST layer's.
template <class T>
core::Status JsonGet(const http::RestClient& rest, const std::string& url, T& record) {
  auto response = rest.Do(http::RestRequest{.method = "GET", .url = url});
  if (!response) return std::unexpected(std::move(response.error()));
  if (auto st = vcd_json::DecodeJson(response->body, record); !st) {
    return core::Wrapf("rest parse body failed", std::move(st.error()));
  }
  return core::Ok();
}

}  // namespace quillmark::vcd_client
