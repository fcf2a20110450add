// An AMQP request as Cloud Director delivers it to the extension's queue.
#include <memory>

#include "echo_extension.h"
#include "harness.h"
#include "messaging/rmq_message_handler.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  messaging::RmqMessageHandler handler(std::make_shared<EchoExtension>());
  messaging::Message message;
  message.Body = std::string(data);
  (void)handler.Handle("brand.sso", "brand_sso", message);
}

}  // namespace quillmark::fuzz
