#pragma once

#include <memory>
#include <string>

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
};

// The assembled service. Owns every component for the life of the process.
class Application {
 public:
  virtual ~Application() = default;

  // Runs until the first of the long-running activities fails; gives its error.
  virtual core::Status Run() = 0;
};

// Builds the service from the configuration; any failure ends construction.
core::Result<std::unique_ptr<Application>> New(const Parameters& parameters);

// Applies the database migrations named by the main configuration at `config_path`.
core::Status Migrate(const std::string& config_path);

// Empties the stored inventory and discovery state. Errors read "failed to clean db: ...".
core::Status CleanDB(const std::string& config_path, const AdditionalConfigSource& additional_config);

}  // namespace quillmark::startup
