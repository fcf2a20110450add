#include "vcd_extensions/json_extension.h"

#include <exception>
#include <utility>

#include "core/logger.h"
#include "core/strings.h"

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

// Replaces what follows each `marker` up to the first of `ends` by "...".
std::string HideAfter(std::string_view text, std::string_view marker, std::string_view ends) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(marker, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    const std::size_t start = found + marker.size();
    std::size_t end = text.find_first_of(ends, start);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(at, start - at));
    out += "...";
    at = end;
  }
}

// What a tenant may read of an error text: the head only, and no address of
// the services behind the agent: every URL's host and port, and the hosts and
// ports that the transport's own texts name.
std::string TenantText(std::string_view text) {
  std::string out = HideAfter(text, "://", "/\"' ");
  out = HideAfter(out, "connect to ", " ,\"'");
  out = HideAfter(out, " port ", " ,:\"'");
  out = HideAfter(out, "resolve host: ", " ,\"'");
  out = HideAfter(out, "resolve proxy: ", " ,\"'");
  out = HideAfter(out, "host name '", "'");
  return core::Excerpt(out, 2 * core::kExcerptBytes);
}

// Error texts may carry bytes of a peer's answer that are not UTF-8; they are
// replaced, so this body is always written.
vcd_client::Response ErrorAnswer(const core::Error& error) {
  const http::Json body = ToJson(Error{"General", "general", TenantText(error.Text())});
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
