/*
 * Connects the parsed command line to the program's modes and supplies the file locations they
 * work with. The path helpers let environment variables override built-in defaults. Dispatch runs
 * one mode per process, logs a failure once and turns the result into the exit status.
 */
#include "startup/entry.h"

#include "core/files.h"
#include "core/logger.h"

namespace quillmark::startup {

std::string ProductVersionPathFromEnvironment() {
  return core::GetEnvOr(kProductVersionFileVariable, kProductVersionPath);
}

AdditionalConfigSource AdditionalConfigSourceFromEnvironment() {
  return AdditionalConfigSource{core::GetEnvOr(kAdditionalConfigFileVariable, kAdditionalConfigPath),
                                PasswordKeyFileFromEnvironment()};
}

agent_core::LookupPaths VesperLookupPathsFromEnvironment() {
  agent_core::LookupPaths paths;
  // The default socket path is the one LookupPaths starts with, so it is passed back in as the
  // fallback.
  paths.SocketPath = core::GetEnvOr(kVesperSocketVariable, paths.SocketPath);
  paths.InfoFile = core::GetEnvOr(kVesperInfoFileVariable, "");
  return paths;
}

// Clang is tested first because it also defines __GNUC__. The version macros are string literals,
// joined to the prefix at compile time.
std::string CompilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

void WriteStartRecord(const AppInfo& app_info, const ProductVersion& product_version) {
  core::LogInfo("Started", {{"name", app_info.name},
                            {"version", app_info.version.String()},
                            {"compiler", CompilerVersion()},
                            {"product version:", product_version.String()}});
}

// Migration wins when both switches are set: with migrate and cleandb true, only the migration
// runs and the database is not cleaned.
int Dispatch(const Parameters& parameters, bool migrate, bool cleandb, const EntryModes& modes) {
  if (migrate) {
    if (auto st = modes.migrate(parameters.config_path); !st) {
      core::LogError("migration failed", {{"error", st.error()}});
      return 1;
    }
    return 0;
  }
  if (cleandb) {
    if (auto st = modes.clean_db(parameters.config_path, parameters.additional_config); !st) {
      core::LogError("clean db failed", {{"error", st.error()}});
      return 1;
    }
    return 0;
  }
  // The service never cleans: that was the one-shot mode above.
  Parameters service = parameters;
  // Changed on a copy, since the caller's parameters are const.
  service.clean_db = false;
  auto app = modes.create(service);
  if (!app) {
    core::LogError("init failed", {{"error", app.error()}});
    return 1;
  }
  // Reached only with a created application, so a creation failure and a run failure are logged
  // under different messages.
  if (auto st = (*app)->Run(); !st) {
    core::LogError("runtime failure", {{"error", st.error()}});
    return 1;
  }
  return 0;
}

}  // namespace quillmark::startup
