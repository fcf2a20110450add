/*
 * Builds the service's outside connections in dependency order: first the agent-core gateway with
 * its unit registration, then the management service on top of it, then the VCD connection and the
 * clients derived from it. The first failure is returned unchanged and the later steps do not run.
 */
#include "startup/gateways.h"

#include "http/client.h"
#include "startup/app_info.h"
#include "startup/metered.h"
#include "vcd_client/extension_api_factory.h"

namespace quillmark::startup {

core::Result<Gateways> AuthorizeGateways(const GatewaysConfig& config, const AdditionalConfig& additional,
                                         const AppInfo& app_info, const GatewayDeps& deps) {
  agent_core::VesperDeps vesper_deps;
  // Paths are copied into the callback but the clock is held by reference, so the clock must
  // outlive any use of the lookup.
  vesper_deps.Lookup = [paths = deps.vesper_paths, &clock = deps.clock] {
    return agent_core::LookupDefault(clock, paths);
  };
  auto vesper = agent_core::InitVesperAndRegisterUnit(config.vesper, kAppName, app_info.String(), deps.clock,
                                                      std::move(vesper_deps));
  if (!vesper) return core::Fail(vesper.error());

  Gateways gateways;
  gateways.vesper = *vesper;
  // Needs gateways.vesper, so that assignment has to come first.
  gateways.management = MeterManagement(management::NewManagementService(gateways.vesper), deps.metrics, deps.clock);

  // Metering wraps the client before Connect receives it, so requests sent through this object
  // during connection setup are counted too.
  std::shared_ptr<http::Doer> vcd_http =
      MeterVcdRequests(http::NewClient(config.http_client, app_info.String(), deps.clock), deps.metrics);
  auto connection = vcd_client::Connect(additional.vcd.address, additional.vcd.login, additional.vcd.password,
                                        additional.vcd.api, vcd_http, vcd_client::NewExtensionApiFactory(),
                                        config.http_client.insecure);
  if (!connection) return core::Fail(connection.error());

  gateways.vcd = connection->client;
  gateways.open_api = vcd_client::NewOpenAPI(*connection);
  gateways.mq_client = messaging::NewMQClient(config.http_client, connection->api_version, connection->address,
                                              connection->token_provider, deps.clock);
  gateways.transport_mode = connection->transport_mode;
  // Moved last because the lines above still read the connection's fields.
  gateways.connection = std::move(*connection);
  return gateways;
}

}  // namespace quillmark::startup
