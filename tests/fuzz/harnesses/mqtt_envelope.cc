// An MQTT request envelope as the broker delivers it to the extension's handler.
#include <memory>

#include "echo_extension.h"
#include "harness.h"
#include "messaging/mq_client.h"
#include "messaging/mqtt_message_handler.h"

namespace quillmark::fuzz {
namespace {

// Takes the broker's place without a connection: subscribing and connecting do nothing, and
// publishing succeeds while adding up payload sizes.
class RecordingClient final : public messaging::MQClient {
 public:
  void Subscribe(std::string, std::shared_ptr<messaging::MQMessageHandler>) override {}
  void Connect(std::string, std::string, std::string, std::string) override {}
  core::Status Publish(const std::string&, int, bool, const std::string& payload) override {
    published += payload.size();
    return core::Ok();
  }
  std::size_t published = 0;
};

}  // namespace

void FuzzOne(std::string_view data) {
  // Declared before the handler that receives it, so it is destroyed after it.
  RecordingClient client;
  messaging::MqttMessageHandler handler(std::make_shared<EchoExtension>(), client, "brand", "sso", "1.0.0");
  // The topic is built from the same three strings as the handler, so the input varies only the
  // payload.
  handler.MQHandle(messaging::MqttRequestTopic("brand", "sso", "1.0.0"), std::string(data));
}

}  // namespace quillmark::fuzz
