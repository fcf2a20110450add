#pragma once

// What the messaging benches send and answer: sign-on-shaped requests as Cloud
// Director forwards them, and an extension that answers each with a fixed link
// (the transport is measured, not the sign-on).
#include <string>

#include "vcd_client/extension.h"

namespace quillmark::bench {

inline const std::string kSsoBody =
    R"({"sso_link":"https://console.example/sso?token=0123456789abcdef0123456789abcdef"})";

class FixedSsoExtension final : public vcd_client::Extension {
 public:
  vcd_client::Response Handle(const vcd_client::Request&) override {
    return {200,
            {{"Content-Length", std::to_string(kSsoBody.size())}, {"Content-Type", "application/*+json;version=33.0"}},
            kSsoBody};
  }
};

// The body of a legacy (AMQP) extension request.
inline std::string AmqpRequestBody(const std::string& id, const std::string& path = "/api/demo/sso",
                                   const std::string& user = "urn:vcloud:user:0000",
                                   const std::string& org = "urn:vcloud:org:0000") {
  return R"([{"id":")" + id + R"(","requestUri":")" + path +
         R"(","queryString":"lang=en&embedded=true","method":"GET"},)"
         R"({"user":")" + user + R"(","org":")" + org + R"("},{"roles":[]}])";
}

// The request id an MQTT answer envelope carries; empty when none.
inline std::string RequestIdOf(const std::string& payload) {
  const std::string key = R"("requestId":")";
  const auto p = payload.find(key);
  if (p == std::string::npos) return {};
  const auto start = p + key.size();
  return payload.substr(start, payload.find('"', start) - start);
}

}  // namespace quillmark::bench
