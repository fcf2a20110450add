#pragma once

#include <memory>
#include <string>

#include "agent_core/agent_core_client.h"
#include "agent_core/unit_registration.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/metrics.h"
#include "management/management_service.h"
#include "messaging/mq_client.h"
#include "startup/app_info.h"
#include "startup/config.h"
#include "vcd_client/client.h"
#include "vcd_client/connect.h"
#include "vcd_client/open_api.h"

namespace quillmark::startup {

// The service's connections to its peers. Every member is set.
struct Gateways {
  std::shared_ptr<agent_core::Vesper> vesper;
  std::shared_ptr<management::ManagementService> management;
  std::shared_ptr<const vcd_client::Client> vcd;
  std::shared_ptr<vcd_client::OpenAPI> open_api;
  // Built unconnected; only the MQTT registrator connects it.
  std::shared_ptr<messaging::MQClient> mq_client;
  std::string transport_mode;  // "MQTT" or "RMQ"
  // The parts the cloud API and MQTT clients were built from; the walker uses them too.
  vcd_client::Connection connection;
};

// Where the gateways find the agent-core service, and the clock they run on.
struct GatewayDeps {
  core::Clock& clock;
  agent_core::LookupPaths vesper_paths;
  // Cloud Director requests and management-service calls are counted here.
  core::Metrics& metrics = core::NoopMetrics();
};

// Registers with the agent-core service as a unit and waits (without bound)
// until that service is registered itself; then builds the management client on
// it, the Cloud Director HTTP client and the Cloud Director connection. Errors
// are those of the unit registration and of the connection, unwrapped.
core::Result<Gateways> AuthorizeGateways(const GatewaysConfig& config, const AdditionalConfig& additional,
                                         const AppInfo& app_info, const GatewayDeps& deps);

}  // namespace quillmark::startup
