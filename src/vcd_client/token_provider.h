#pragma once

#include <string>

#include "core/error.h"

namespace quillmark::vcd_client {

// The Cloud Director access token of the process, shared by the legacy API,
// the cloud API and the MQTT connection. The token cell is replaced as a whole:
// readers never see half a token. Thread-safe.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // Token type, one space and the token: the whole Authorization value.
  virtual std::string GetToken() const = 0;
  // Issues a new token and stores it.
  virtual core::Status Refresh() = 0;
};

}  // namespace quillmark::vcd_client
