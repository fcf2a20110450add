#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "agent_core/agent_core_client.h"
#include "core/error.h"
#include "startup/app_info.h"
#include "startup/config.h"
#include "startup/product_version.h"

namespace quillmark::startup {

// What the command line hands to the modes.
struct Parameters {
  AppInfo app_info;
  std::string config_path;
  bool clean_db = false;
  ProductVersion product_version;
  // Where the additional configuration and its password key are read from.
  AdditionalConfigSource additional_config;
  // Where the agent-core service's socket and service info file are.
  agent_core::LookupPaths vesper_paths;
  // The process's stop request (SIGTERM, SIGINT); a run it ends succeeds.
  std::stop_token stop;
  // Told service.stop_timeout (or the default) once the configuration is read
  // (kDefaultStopTimeout when unset); may be empty.
  std::function<void(core::Duration)> set_stop_bound;
};


// The assembled service. Owns every component for the life of the process.
class Application {
 public:
  virtual ~Application() = default;

  // Runs the health-check server, the sync engine and the AMQP consumer side by
  // side under one cancellation until the first of them fails; gives its error.
  // When the process's stop request ends them instead, the store is closed and the
  // run succeeds ("service stopped").
  virtual core::Status Run() = 0;
};

// Builds the service in its fixed order: configuration files, logging, gateways
// (agent-core registration, management client, Cloud Director connection), stores,
// AMQP consumer ("failed to create RMQ client: ..."), extension registration,
// rights publisher, sync engine, health-check server. The first failure ends
// construction and is returned. Blocks while the agent-core service is not
// registered. The service needs its object store: with db.enabled off it refuses.
core::Result<std::unique_ptr<Application>> New(const Parameters& parameters);

// Applies the database migrations named by the main configuration at `config_path`.
core::Status Migrate(const std::string& config_path);

// Empties the stored inventory and discovery state. Errors read "failed to clean db: ...".
core::Status CleanDB(const std::string& config_path, const AdditionalConfigSource& additional_config);

}  // namespace quillmark::startup
