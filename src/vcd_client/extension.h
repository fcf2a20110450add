#pragma once

#include <map>
#include <string>

#include "core/error.h"

// The records that every extension transport (AMQP, MQTT) and every request
// handler share: what Cloud Director forwarded, and what goes back.
namespace quillmark::vcd_client {

// Name and URL suffix under which an extension registers.
struct ExtensionInfo {
  std::string Name;
  std::string URLSuffix;
};

struct RequestPayload {
  std::string RequestUri;
  std::string QueryString;  // without the leading "?"
};

// The calling Cloud Director user; JSON keys "user" and "org".
struct UserInfo {
  std::string User;
  std::string Org;
};

struct Request {
  RequestPayload Payload;
  vcd_client::UserInfo UserInfo;  // qualified: the member shares the type's name
};

struct Response {
  int StatusCode = 0;
  std::map<std::string, std::string> Headers;
  std::string Body;  // bytes
};

// A request handler. Handle never fails: every problem becomes a response.
// Implementations are called from transport workers and must be thread-safe.
class Extension {
 public:
  virtual ~Extension() = default;
  virtual Response Handle(const Request& request) = 0;
};

}  // namespace quillmark::vcd_client
