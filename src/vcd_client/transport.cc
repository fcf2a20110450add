/*
 * Sends the four verbs through one path: each builds an XmlRequest with NewRequest, and
 * DoAndParseResult adds the Accept header, sends it and turns the reply into a status. The request
 * body is passed on as an encoder, which XmlClient runs, while the reply is decoded here after its
 * status has been judged. Nothing is changed after construction, so calls share only the client
 * and the Accept value.
 */
#include "vcd_client/transport.h"

#include <utility>

#include "core/logger.h"
#include "core/strings.h"
#include "http/http_error.h"
#include "vcd_client/record_codec.h"

namespace quillmark::vcd_client {
namespace {

constexpr std::string_view kDuplicateKeyText = "ERROR: duplicate key value violates unique constraint";

core::Error ErrorFromBody(int status, const std::string& body) {
  // The decoded message is preferred. When decoding fails, an excerpt of the body becomes the
  // message, so the HTTP status is reported either way.
  auto message = DecodeTaskErrMessage(body);
  if (message) return http::MakeHTTPError(status, core::Error(std::move(*message)));
  core::LogDebug("body can't be unmarshalled as vcd task xml error",
                 {{"err", message.error()}, {"body", core::Excerpt(body)}});
  return http::MakeHTTPError(status, core::Error(core::Excerpt(body)));
}

// Null pointers mean no Content-Type and no body, as for GET and DELETE. The pointed-to values are
// copied, so the request does not depend on the caller's arguments.
XmlRequest NewRequest(std::string method, const std::string& url, const std::string* content_type,
                      const XmlEncoder* body) {
  XmlRequest request;
  request.method = std::move(method);
  request.url = url;
  if (content_type != nullptr) request.header.Set("Content-Type", *content_type);
  if (body != nullptr) request.body = *body;
  return request;
}

}  // namespace

const core::ErrorId kDBInconsistencyError{"vCD DB inconsistency error"};

core::Error DBInconsistencyError() { return core::Error::Identified(kDBInconsistencyError, "vCD DB inconsistency error"); }

Transport::Transport(std::shared_ptr<const XmlClient> client, std::string version)
    : client_(std::move(client)), accept_("application/*+xml;version=" + version) {}

core::Status Transport::DoAndParseResult(XmlRequest request, const XmlDecoder& result) const {
  // Copied first, because the request is moved into Do and the method is still needed for the
  // error texts.
  const std::string method = request.method;
  request.header.Set("Accept", accept_);
  auto response = client_->Do(std::move(request));
  if (!response) return core::Wrapf(method + " request failed", std::move(response.error()));
  if (response->status_code >= 200 && response->status_code <= 299) {
    if (!result) return core::Ok();
    if (auto st = result(response->body); !st) {
      return core::Wrapf(method + " result parsing failed", std::move(st.error()));
    }
    return core::Ok();
  }
  // Tested before the body is decoded as an error, so this text wins whatever the failing status
  // is. A 2xx reply has already returned above.
  if (response->body.find(kDuplicateKeyText) != std::string::npos) return core::Fail(DBInconsistencyError());
  return core::Wrapf(method + " request failed", ErrorFromBody(response->status_code, response->body));
}

core::Status Transport::Delete(const std::string& url, const XmlDecoder& result) const {
  return DoAndParseResult(NewRequest("DELETE", url, nullptr, nullptr), result);
}

core::Status Transport::Get(const std::string& url, const XmlDecoder& result) const {
  return DoAndParseResult(NewRequest("GET", url, nullptr, nullptr), result);
}

core::Status Transport::Post(const std::string& url, const std::string& content_type, const XmlEncoder& body,
                             const XmlDecoder& result) const {
  return DoAndParseResult(NewRequest("POST", url, &content_type, &body), result);
}

core::Status Transport::Put(const std::string& url, const std::string& content_type, const XmlEncoder& body,
                            const XmlDecoder& result) const {
  return DoAndParseResult(NewRequest("PUT", url, &content_type, &body), result);
}

}  // namespace quillmark::vcd_client
