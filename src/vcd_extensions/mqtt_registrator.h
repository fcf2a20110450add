#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "messaging/mq_client.h"
#include "vcd_client/open_api.h"
#include "vcd_extensions/registrator.h"

namespace quillmark::vcd_extensions {

// The version under which cloud API extensions are created and whose request
// topic the agent subscribes to.
inline constexpr std::string_view kExtensionVersion = "0.0.1";

// The cloud API extension, served over MQTT: registration creates the extension,
// its token and its API filter, subscribes the handler to
// "topic/extension/<brand>/<name>/0.0.1/ext" and starts connecting in the
// background. An extension of the same name (case-sensitive) is disabled and
// deleted first. The service given is the created extension; its namespace is
// the extension's name.
// Error: "failed to create mqttRegistrator: incorrect mqtt registrator config: empty brand name".
core::Result<std::unique_ptr<Registrator>> NewMqttRegistrator(std::string brand_name,
                                                              std::shared_ptr<vcd_client::OpenAPI> open_api,
                                                              std::shared_ptr<messaging::MQClient> mq);

}  // namespace quillmark::vcd_extensions
