/*
 * Turns a JsonRequest into one plain Request, hands it to the Doer and moves the answer into a
 * JsonResponse. The body is encoded first, so an encoding failure never reaches the Doer. The
 * response body ends up as text, whichever way the Doer delivered it.
 */
#include "http/json_client.h"

#include <utility>

namespace quillmark::http {

JsonClient::JsonClient(std::shared_ptr<Doer> doer) : doer_(std::move(doer)) {}

core::Result<JsonResponse> JsonClient::Do(JsonRequest request) const {
  Request http_request;
  if (request.encoded_body) {
    http_request.body = std::move(*request.encoded_body);
  } else if (request.body) {
    try {
      http_request.body = MarshalIndent(*request.body);
    } catch (const std::exception& e) {
      return core::Wrapf("failed to marshal json request body", core::Error(JsonErrorText(e)));
    }
  }
  http_request.header = std::move(request.header);
  // Reads the context, so it has to precede the move of `request.context` below.
  if (!request.context.request_id.empty()) http_request.header.Add("X-Request-ID", request.context.request_id);
  // Get gives empty both for a missing field and for a blank first value, so either one receives
  // the default.
  if (http_request.header.Get("Content-Type").empty()) http_request.header.Set("Content-Type", "application/json");
  http_request.context = std::move(request.context);
  http_request.method = std::move(request.method);
  http_request.url = std::move(request.url);
  http_request.stream = false;
  http_request.secret_bodies = request.secret_bodies;

  auto response = doer_->Do(std::move(http_request));
  if (!response) return core::Wrapf("json http request failed", response.error());
  JsonResponse out;
  out.status_code = response->status_code;
  out.header = std::move(response->header);
  if (response->body_stream) {
    // A Doer that streams anyway: read it here, the layer that reads closes.
    auto body = ReadAll(*response->body_stream);
    // Closed before the result is checked, so a failed read releases the stream too.
    response->Close();
    if (!body) return core::Wrapf("json http request failed", body.error());
    out.body = std::move(*body);
  } else {
    out.body = std::move(response->body);
  }
  return out;
}

}  // namespace quillmark::http
