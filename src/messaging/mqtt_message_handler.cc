/*
 * Turns one MQTT request message into one published answer. MQHandle runs the steps in a fixed
 * order: parse the outer JSON envelope, Base64-decode the HTTP request inside it, parse that as
 * JSON too, call the extension, then encode and publish its response. The request id read from the
 * envelope is carried through to the answer, which lets answers that leave out of order be
 * matched. A step that returns an error is logged and ends the handling, so nothing is published
 * for that message.
 */
#include "messaging/mqtt_message_handler.h"

#include <stdexcept>
#include <fmt/format.h>

#include "core/base64.h"
#include "core/format.h"
#include "core/logger.h"
#include "http/json_codec.h"

namespace quillmark::messaging {
namespace {

// The envelope decoders report through exceptions; the parse functions turn them back into errors.
template <class T>
void Read(const http::PeerJson& j, std::string_view key, T& out) {
  // Throwing lets a run of reads stop at the first failure without a check after each one; call it
  // only inside a try block that converts the exception.
  if (auto st = http::ReadMember(j, key, out); !st) throw std::invalid_argument(st.error().Text());
}

struct Incoming {
  std::string request_id;
  vcd_client::UserInfo caller;
  std::string http_request;  // Base64
};

core::Result<Incoming> ParseEnvelope(const std::string& payload) {
  auto doc = http::ParseJson(payload);
  if (!doc) return std::unexpected(doc.error());
  Incoming in;
  try {
    // Starts at an object, not null, so the dereference in the later reads is valid even if a read
    // succeeds without setting the pointer. Both pointers lead into doc, which must stay alive
    // until the strings have been copied out.
    const http::PeerJson* headers = &http::NoMembers();
    Read(*doc, "headers", headers);
    Read(*headers, "requestId", in.request_id);
    const http::PeerJson* context = &http::NoMembers();
    Read(*headers, "context", context);
    Read(*context, "user", in.caller.User);
    Read(*context, "org", in.caller.Org);
    Read(*doc, "httpRequest", in.http_request);
  } catch (const std::exception& e) {
    return core::Fail(http::JsonErrorText(e));
  }
  return in;
}

core::Result<vcd_client::RequestPayload> ParseHttpRequest(const std::string& text) {
  auto doc = http::ParseJson(text);
  if (!doc) return std::unexpected(doc.error());
  vcd_client::RequestPayload payload;
  try {
    const http::PeerJson* message = &http::NoMembers();
    Read(*doc, "message", message);
    Read(*message, "requestUri", payload.RequestUri);
    Read(*message, "queryString", payload.QueryString);
  } catch (const std::exception& e) {
    return core::Fail(http::JsonErrorText(e));
  }
  return payload;
}

// Compact, keys in the envelope's order; <, > and & escaped as the peer's encoder does.
std::string EncodeResponse(const std::string& request_id, const vcd_client::Response& r) {
  std::string out = R"({"type":"API_RESPONSE","headers":{"requestId":)";
  core::AppendJsonString(out, request_id);
  out += R"(},"httpResponse":{"statusCode":)";
  out += std::to_string(r.StatusCode);
  out += R"(,"headers":{)";
  bool first = true;
  // The comma goes before every header but the first, so no headers gives {} and two give
  // {"a":"1","b":"2"}.
  for (const auto& [k, v] : r.Headers) {
    if (!first) out += ',';
    first = false;
    core::AppendJsonString(out, k);
    out += ':';
    core::AppendJsonString(out, v);
  }
  out += R"(},"body":")";
  // Base64 text has no quotes, backslashes or control characters, so it can stand between the
  // literal quotes without JSON escaping.
  out += core::Base64Encode(r.Body);
  out += "\"}}";
  return out;
}

}  // namespace

std::string MqttRequestTopic(const std::string& brand, const std::string& name, const std::string& version) {
  return fmt::format("topic/extension/{}/{}/{}/ext", brand, name, version);
}

std::string MqttResponseTopic(const std::string& brand, const std::string& name, const std::string& version) {
  return fmt::format("topic/extension/{}/{}/{}/vcd", brand, name, version);
}

MqttMessageHandler::MqttMessageHandler(std::shared_ptr<vcd_client::Extension> extension, MQClient& client,
                                       std::string brand_name, std::string ext_name, std::string ext_version)
    : extension_(std::move(extension)),
      client_(client),
      response_topic_(MqttResponseTopic(brand_name, ext_name, ext_version)) {}

// Several workers may run this at once: it works on locals and on members set in the constructor,
// so it takes no lock here.
void MqttMessageHandler::MQHandle(const std::string&, const std::string& payload) {
  auto incoming = ParseEnvelope(payload);
  if (!incoming) {
    core::LogError("Failed to parse incoming message", {{"error", incoming.error()}});
    return;
  }
  auto http_request = core::Base64Decode(incoming->http_request);
  if (!http_request) {
    core::LogError("Failed to decode base64 httpRequest", {{"error", http_request.error()}});
    return;
  }
  auto request_payload = ParseHttpRequest(*http_request);
  if (!request_payload) {
    core::LogError("Failed to parse HTTP request", {{"error", request_payload.error()}});
    return;
  }
  const vcd_client::Response response = extension_->Handle(vcd_client::Request{*request_payload, incoming->caller});
  const std::string envelope = EncodeResponse(incoming->request_id, response);
  if (auto st = client_.Publish(response_topic_, 1, false, envelope); !st) {
    core::LogError("Failed to publish response", {{"error", st.error()}});
    return;
  }
  core::LogInfo("Published API response to response topic", {{"topic", response_topic_}});
}

}  // namespace quillmark::messaging
