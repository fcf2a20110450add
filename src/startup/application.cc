#include "startup/application.h"

#include "core/clock.h"
#include "core/log_setup.h"
#include "core/logger.h"
#include "storage/stores.h"

namespace quillmark::startup {

// The service's configuration steps are real; what follows them arrives with the
// gateway and sync components. Until then it refuses instead of pretending to succeed.

core::Result<std::unique_ptr<Application>> New(const Parameters& parameters) {
  auto config = LoadFromFile(parameters.config_path);
  if (!config) return core::Fail(config.error());
  auto additional = LoadAdditionalConfig(parameters.additional_config);
  if (!additional) return core::Fail(additional.error());
  if (auto st = core::Setup(config->log.level, config->log.file, core::DefaultLogger(), core::SystemClock()); !st) {
    return core::Fail(st.error());
  }
  return core::Fail("service mode is not built yet");
}

core::Status Migrate(const std::string& config_path) {
  auto config = LoadFromFile(config_path);
  if (!config) return core::Fail(config.error());
  return storage::RunMigrations(config->database, core::SystemClock());
}

core::Status CleanDB(const std::string& config_path, const AdditionalConfigSource& additional_config) {
  constexpr std::string_view kContext = "failed to clean db";
  auto config = LoadFromFile(config_path);
  if (!config) return core::Wrapf(kContext, config.error());
  auto additional = LoadAdditionalConfig(additional_config);
  if (!additional) return core::Wrapf(kContext, additional.error());
  if (auto st = storage::CleanStores(config->database, core::SystemClock()); !st) return core::Wrapf(kContext, st.error());
  return {};
}

}  // namespace quillmark::startup
