/*
 * Maps HTTP status codes to their reason phrases and builds the status text from code and phrase.
 */
#include "agent_core/status_text.h"

#include <map>

namespace quillmark::agent_core {

std::string_view StatusText(int code) {
  // Built once, on the first call, and only read afterwards. The views point at string literals,
  // so a returned phrase stays valid for the life of the program.
  static const std::map<int, std::string_view> kTexts = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

std::string StatusLine(int code) {
  std::string line = std::to_string(code);
  // The space is added only together with a phrase: 418 is not in the table, so it gives "418"
  // with no trailing blank.
  if (auto text = StatusText(code); !text.empty()) line += " " + std::string(text);
  return line;
}

}  // namespace quillmark::agent_core
