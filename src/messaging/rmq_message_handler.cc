/*
 * Turns one AMQP delivery into a call on the extension, and the extension's response into a JSON
 * reply. Handle gives the body to Decode, which checks the outer array and fills the request and
 * caller slots through Read. The id found there is carried past the extension call and echoed in
 * the reply. Reader failures travel as exceptions up to Decode and leave Handle as error results,
 * in which case the extension is not called.
 */
#include "messaging/rmq_message_handler.h"

#include <stdexcept>

#include "core/base64.h"
#include "core/logger.h"
#include "http/json_codec.h"

namespace quillmark::messaging {
namespace {

// The slot readers report through exceptions; Decode turns them back into errors.
template <class T>
void Read(const http::PeerJson& j, std::string_view key, T& out) {
  if (auto st = http::ReadMember(j, key, out); !st) throw std::invalid_argument(st.error().Text());
}

struct RequestSlot {
  std::string id;
  vcd_client::RequestPayload payload;
};

// Reads the keys of one array slot; a null slot leaves everything empty.
void ReadRequest(const http::PeerJson& j, RequestSlot& out) {
  if (j.is_null()) return;
  Read(j, "id", out.id);
  Read(j, "requestUri", out.payload.RequestUri);
  Read(j, "queryString", out.payload.QueryString);
}

void ReadCaller(const http::PeerJson& j, vcd_client::UserInfo& out) {
  if (j.is_null()) return;
  Read(j, "user", out.User);
  Read(j, "org", out.Org);
}

// Writes `id` only on success; after an error the caller's string is left as it was.
core::Result<vcd_client::Request> Decode(const std::string& body, std::string& id) {
  RequestSlot request;
  vcd_client::UserInfo caller;
  auto parsed = http::ParseJson(body);
  if (!parsed) return core::Wrapf("failed to unmarshal json", parsed.error());
  try {
    const http::PeerJson& doc = *parsed;
    if (!doc.is_array()) throw std::invalid_argument("cannot unmarshal " + std::string(doc.type_name()) + " into an array");
    // The third slot is counted but not read: [null, null, {}] passes with an empty id and caller,
    // while a two-element array fails. This return bypasses the catch below, so its text does not
    // get the "failed to unmarshal json" prefix.
    if (doc.size() != 3) return core::Fail("incorrect size of array in rmq message");
    ReadRequest(doc[0], request);
    ReadCaller(doc[1], caller);
  } catch (const std::exception& e) {
    return core::Wrapf("failed to unmarshal json", core::Error(http::JsonErrorText(e)));
  }
  id = request.id;
  // Not the body: it holds the caller's headers and token.
  core::LogTrace("rmq request", {{"id", id}, {"uri", request.payload.RequestUri}, {"size", body.size()}});
  return vcd_client::Request{request.payload, caller};
}

}  // namespace

RmqMessageHandler::RmqMessageHandler(std::shared_ptr<vcd_client::Extension> extension)
    : extension_(std::move(extension)) {}

core::Result<std::optional<MessageResponse>> RmqMessageHandler::Handle(const std::string&, const std::string&,
                                                                       const Message& message) {
  std::string id;
  auto request = Decode(message.Body, id);
  if (!request) return core::Wrapf("failed to handle rmq message", request.error());
  const vcd_client::Response response = extension_->Handle(*request);
  std::string reply;
  // Building and printing the JSON can throw; the catch turns that into an error, so no partial
  // reply is returned.
  try {
    http::Json headers = http::Json::object();
    for (const auto& [k, v] : response.Headers) headers[k] = v;
    http::Json j = http::Json::object();
    j["id"] = id;
    j["headers"] = std::move(headers);
    j["statusCode"] = response.StatusCode;
    // Base64 keeps the envelope valid JSON whatever bytes the response body holds.
    j["body"] = core::Base64Encode(response.Body);
    j["request"] = false;
    reply = http::MarshalIndent(j);
  } catch (const std::exception& e) {
    return core::Wrapf("failed to marshal rmq response", core::Error(http::JsonErrorText(e)));
  }
  // Size only: the reply carries a sign-on link, a bearer credential.
  core::LogTrace("rmq response", {{"id", id}, {"status", response.StatusCode}, {"size", reply.size()}});
  return MessageResponse{std::move(reply)};
}

}  // namespace quillmark::messaging
