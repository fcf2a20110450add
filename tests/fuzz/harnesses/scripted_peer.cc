/*
 * Parses scripted text into HTTP responses and hands them out in order, moving one shared position
 * forward per request.
 */
#include "scripted_peer.h"

#include <charconv>

namespace quillmark::fuzz {

http::Response AnswerFrom(std::string_view text) {
  http::Response response;
  response.status_code = 200;
  int status = 0;
  // The whole prefix must be a number of at least 100: "404\n" sets the status, while "099\n" or
  // "4x4\n" leaves 200 and the full text becomes the body.
  if (text.size() >= 4 && text[3] == '\n' &&
      std::from_chars(text.data(), text.data() + 3, status).ptr == text.data() + 3 && status >= 100) {
    response.status_code = status;
    text.remove_prefix(4);
    while (!text.empty()) {
      const auto end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      response.header.Add(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  response.body = std::string(text);
  return response;
}

core::Result<http::Response> ScriptedPeer::Next(const http::Request&) {
  // A used-up script fails the call rather than starting again.
  if (next_ >= answers_.size()) return core::Fail("connection refused");
  return AnswerFrom(answers_[next_++]);
}

}  // namespace quillmark::fuzz
