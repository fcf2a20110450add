#include "vcd_extensions/json_extension.h"

#include <exception>
#include <utility>

#include "core/logger.h"

namespace quillmark::vcd_extensions {

namespace {

constexpr std::string_view kUnknownUserMarker = "failed to find the user by VCD ID";

constexpr std::string_view kUnknownUserText =
    "Login into Halcyra console via SSO failed. \n"
    "User must have \"Self-service VM backup operator\" permission enabled or have an \"Organization Administrator\" "
    "role in this VMware Cloud Director Organization. \n"
    "Note: users with \"System Administrator\" role cannot be used.";

// The transports' envelopes escape <, > and & (and the two line separators) as
// \u003c, \u003e, \u0026, \u2028 and \u2029; bodies follow the same rule. In a
// written JSON document these characters can only stand inside strings.
std::string HtmlSafe(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && json.compare(i + 1, 2, "\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (c == '\xE2' && json.compare(i + 1, 2, "\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

vcd_client::Response Answer(int status, std::string body) {
  vcd_client::Response response;
  response.StatusCode = status;
  response.Headers.emplace("Content-Type", std::string(kContentType));
  response.Headers.emplace("Content-Length", std::to_string(body.size()));
  response.Body = std::move(body);
  return response;
}

// Error texts may carry bytes of a peer's answer that are not UTF-8; they are
// replaced, so this body is always written.
vcd_client::Response ErrorAnswer(const core::Error& error) {
  const http::Json body = ToJson(Error{"General", "general", error.Text()});
  return Answer(500, HtmlSafe(body.dump(-1, ' ', false, http::Json::error_handler_t::replace)));
}

class JsonHandler final : public vcd_client::Extension {
 public:
  explicit JsonHandler(std::shared_ptr<JsonExtension> extension) : extension_(std::move(extension)) {}

  vcd_client::Response Handle(const vcd_client::Request& request) override {
    auto result = extension_->Handle(request);
    if (!result) {
      core::LogError("extension request failed", {{"error", result.error()}});
      if (result.error().Text().find(kUnknownUserMarker) != std::string::npos) {
        return ErrorAnswer(core::Error(std::string(kUnknownUserText)));
      }
      return ErrorAnswer(core::Error::Wrap("request failed with error", result.error()));
    }
    std::string body;
    try {
      body = HtmlSafe(result->Body.dump());
    } catch (const std::exception& e) {
      return ErrorAnswer(core::Error::Wrap("failed to marshal response", core::Error(http::JsonErrorText(e))));
    }
    return Answer(result->StatusCode, std::move(body));
  }

 private:
  std::shared_ptr<JsonExtension> extension_;
};

}  // namespace

http::Json ToJson(const Error& error) {
  return http::Json{{"domain", error.Domain}, {"code", error.Code}, {"message", error.Message}};
}

std::shared_ptr<vcd_client::Extension> NewJsonHandler(std::shared_ptr<JsonExtension> extension) {
  return std::make_shared<JsonHandler>(std::move(extension));
}

}  // namespace quillmark::vcd_extensions
