#include "startup/gateways.h"

#include "http/client.h"
#include "startup/entry.h"
#include "vcd_client/extension_api_factory.h"

namespace quillmark::startup {

core::Result<Gateways> AuthorizeGateways(const GatewaysConfig& config, const AdditionalConfig& additional,
                                         const AppInfo& app_info, const GatewayDeps& deps) {
  const agent_core::VesperSettings vesper_settings{
      .RequestTimeout = config.vesper.client.request_timeout,
      .Port = config.vesper.current_unit.port,
      .WaitForAgentRegistrationDelay = config.vesper.wait_for_agent_registration_delay,
  };
  agent_core::VesperDeps vesper_deps;
  vesper_deps.Lookup = [paths = deps.vesper_paths] { return agent_core::LookupDefault(paths); };
  vesper_deps.Clock = &deps.clock;
  vesper_deps.ClientOptions.push_back(agent_core::ClientClock(deps.clock));
  auto vesper = agent_core::InitVesperAndRegisterUnit(vesper_settings, kAppName, app_info.String(),
                                                      std::move(vesper_deps));
  if (!vesper) return core::Fail(vesper.error());

  Gateways gateways;
  gateways.vesper = *vesper;
  gateways.management = management::NewManagementService(gateways.vesper);

  http::Config http_config;
  http_config.insecure = config.http_client.insecure;
  http_config.tls_handshake_timeout = config.http_client.tls_handshake_timeout;
  http_config.timeout = config.http_client.timeout;
  http_config.log_enabled = config.http_client.log_enabled;
  http_config.enable_cookies = config.http_client.enable_cookies;
  std::shared_ptr<http::Doer> vcd_http = http::NewClient(http_config, app_info.String(), deps.clock);
  auto connection = vcd_client::Connect(additional.vcd.address, additional.vcd.login, additional.vcd.password,
                                        additional.vcd.api, vcd_http, vcd_client::NewExtensionApiFactory());
  if (!connection) return core::Fail(connection.error());

  gateways.vcd = connection->client;
  gateways.open_api = vcd_client::NewOpenAPI(*connection);
  gateways.mq_client = messaging::NewMQClient(http_config, connection->api_version, connection->address,
                                              connection->token_provider, deps.clock);
  gateways.transport_mode = connection->transport_mode;
  gateways.connection = std::move(*connection);
  return gateways;
}

}  // namespace quillmark::startup
