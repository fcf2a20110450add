#pragma once

#include <memory>

#include "messaging/rmq.h"
#include "vcd_client/extension.h"

namespace quillmark::messaging {

// The AMQP message handler of an extension: unpacks Cloud Director's request array
// ([request, caller, context]), calls the extension and packs its response into
// the reply envelope (tab-indented JSON, body in standard Base64).
// Errors: "failed to handle rmq message: failed to unmarshal json: ..." or
// "failed to handle rmq message: incorrect size of array in rmq message".
// Thread-safe when the extension is.
class RmqMessageHandler final : public MessageHandler {
 public:
  explicit RmqMessageHandler(std::shared_ptr<vcd_client::Extension> extension);

  core::Result<std::optional<MessageResponse>> Handle(const std::string& routing_key, const std::string& queue_name,
                                                      const Message& message) override;

 private:
  std::shared_ptr<vcd_client::Extension> extension_;
};

}  // namespace quillmark::messaging
