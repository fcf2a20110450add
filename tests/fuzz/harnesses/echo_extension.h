#pragma once

// An extension that answers with what it was asked, so the reply path packs
// text that came from the peer.
#include <memory>

#include "vcd_client/extension.h"

namespace quillmark::fuzz {

class EchoExtension final : public vcd_client::Extension {
 public:
  vcd_client::Response Handle(const vcd_client::Request& request) override {
    vcd_client::Response response;
    response.StatusCode = request.Payload.QueryString.empty() ? 200 : 500;
    response.Headers["Content-Type"] = "application/json";
    response.Headers["X-Org"] = request.UserInfo.Org;
    response.Body = request.Payload.RequestUri + "?" + request.Payload.QueryString + "\n" + request.UserInfo.User;
    return response;
  }
};

}  // namespace quillmark::fuzz
