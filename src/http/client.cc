/*
 * Sends a request through a transport and logs both directions on the way. Do adds the user agent,
 * logs the request, hands it over, reads the body into memory unless a stream was asked for, and
 * then logs the response. At trace level a streamed body cannot be logged in one piece, so the
 * response leaves with its stream wrapped in one that copies each read to the log.
 */
#include "http/client.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/logger.h"

namespace quillmark::http {
namespace {

constexpr std::size_t kMaxStreamTrace = 10 * 1024 * 1024;
constexpr std::string_view kRedacted = "[REDACTED]";

// Header lines "Name: value\r\n" sorted by name, credentials redacted.
std::string WireHeaders(const Header& header) {
  std::vector<const Header::Entry*> sorted;
  for (const auto& e : header.Entries()) sorted.push_back(&e);
  // The stable sort keeps repeated headers of one name in the order in which they were added.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* e : sorted) {
    out += e->first;
    out += ": ";
    out += IsCredentialHeader(e->first) ? kRedacted : std::string_view(e->second);
    out += "\r\n";
  }
  return out;
}

// Copies what the caller reads to the trace output, up to a limit.
class TracingBodyStream final : public BodyStream {
 public:
  explicit TracingBodyStream(std::unique_ptr<BodyStream> inner) : inner_(std::move(inner)) {}

  core::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    auto n = inner_->Read(buffer, size);
    if (n && *n > 0 && traced_ < kMaxStreamTrace) {
      // Only the logged copy is cut at the limit; the caller still gets every byte. With 100 bytes
      // of allowance left and 4096 read, 100 are logged, and later reads add nothing.
      const std::size_t take = std::min(*n, kMaxStreamTrace - traced_);
      core::DefaultLogger().WriteRaw(std::string_view(buffer, take));
      traced_ += take;
    }
    return n;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<BodyStream> inner_;
  std::size_t traced_ = 0;
};

}  // namespace

std::string RedactURL(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  // The authority ends at the first of these characters, so an '@' in a path or query is not taken
  // for user information.
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view auth = url.substr(authority, authority_end == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : authority_end - authority);
  const auto at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority + colon + 1));
  out += "xxxxx";
  out += url.substr(authority + at);
  return out;
}

Client::Client(Config config, std::string user_agent, std::shared_ptr<RoundTripper> transport)
    : config_(std::move(config)), user_agent_(std::move(user_agent)), transport_(std::move(transport)) {}

core::Result<Response> Client::Do(Request request) {
  // Added before logging, so that the trace shows the header as it is sent.
  request.header.Add("User-Agent", user_agent_);
  LogRequest(request);
  // Copied now because the request is moved into the transport, while LogResponse still needs
  // these values afterwards.
  const bool stream = request.stream;
  const bool secret_bodies = request.secret_bodies;
  const std::string method = request.method;
  const std::string url = request.url;
  auto response = transport_->RoundTrip(std::move(request));
  if (!response) return response;
  if (!stream && response->body_stream) {
    auto body = ReadAll(*response->body_stream);
    // The stream is closed and released before the result is checked, so a failed read lets go of
    // it too.
    response->body_stream->Close();
    response->body_stream.reset();
    if (!body) return core::Wrapf("reading response body failed", body.error());
    response->body = std::move(*body);
  }
  LogResponse(method, url, secret_bodies, *response);
  return response;
}

void Client::LogRequest(const Request& request) const {
  if (!config_.log_enabled) return;
  auto& logger = core::DefaultLogger();
  if (logger.Enabled(core::Level::kTrace)) {
    std::string text = fmt::format("HTTP request {} {}\n", request.method, RedactURL(request.url));
    text += WireHeaders(request.header);
    text += "\n";
    // An empty secret body is logged as empty, not as redacted.
    text += request.secret_bodies && !request.body.empty() ? kRedacted : std::string_view(request.body);
    text += "\n";
    logger.WriteRaw(text);
    return;
  }
  core::LogDebug("HTTP request", {{"method", request.method}, {"url", RedactURL(request.url)}});
}

void Client::LogResponse(const std::string& method, const std::string& url, bool secret_bodies,
                         Response& response) const {
  if (!config_.log_enabled) return;
  auto& logger = core::DefaultLogger();
  if (logger.Enabled(core::Level::kTrace)) {
    std::string text = fmt::format("HTTP response {}\n", response.status_code);
    text += WireHeaders(response.header);
    text += "\n";
    // Returning here also leaves a streamed body unwrapped, so none of it reaches the log when the
    // caller reads it.
    if (secret_bodies) {
      text += kRedacted;
      text += "\n";
      logger.WriteRaw(text);
      return;
    }
    if (response.body_stream) {
      // The status and headers are written now, ahead of the body, which follows as the caller
      // reads it.
      logger.WriteRaw(text);
      response.body_stream = std::make_unique<TracingBodyStream>(std::move(response.body_stream));
      return;
    }
    text += response.body;
    text += "\n";
    logger.WriteRaw(text);
    return;
  }
  core::LogDebug("HTTP response", {{"method", method},
                                   {"url", RedactURL(url)},
                                   {"status", response.status_code}});
}

std::shared_ptr<Client> NewClient(const Config& config, std::string user_agent, core::Clock& clock) {
  return std::make_shared<Client>(config, std::move(user_agent), NewCurlTransport(config, clock));
}

}  // namespace quillmark::http
