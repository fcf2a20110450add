#pragma once

#include <memory>
#include <string>

#include "messaging/mq_client.h"
#include "vcd_client/extension.h"

namespace quillmark::messaging {

// The MQTT message handler of an extension: unpacks Cloud Director's request
// envelope (the HTTP request as Base64 JSON), calls the extension and publishes the
// "API_RESPONSE" envelope to "topic/extension/<brand>/<name>/<version>/vcd" (QoS 1,
// not retained). Failures are logged at error level and leave the request
// unanswered. The client must outlive the handler.
class MqttMessageHandler final : public MQMessageHandler {
 public:
  MqttMessageHandler(std::shared_ptr<vcd_client::Extension> extension, MQClient& client, std::string brand_name,
                     std::string ext_name, std::string ext_version);

  void MQHandle(const std::string& topic, const std::string& payload) override;

  const std::string& ResponseTopic() const { return response_topic_; }

 private:
  std::shared_ptr<vcd_client::Extension> extension_;
  MQClient& client_;
  std::string response_topic_;
};

// "topic/extension/<brand>/<name>/<version>/ext" and ".../vcd".
std::string MqttRequestTopic(const std::string& brand, const std::string& name, const std::string& version);
std::string MqttResponseTopic(const std::string& brand, const std::string& name, const std::string& version);

}  // namespace quillmark::messaging
