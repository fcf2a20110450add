#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "startup/app_info.h"
#include "startup/application.h"
#include "startup/product_version.h"

namespace quillmark::startup {

// Environment variables that move the fixed files, for test benches and
// unusual installs; unset, the production paths apply.
inline constexpr const char* kProductVersionFileVariable = "QUILLMARK_PRODUCT_VERSION_FILE";
inline constexpr const char* kAdditionalConfigFileVariable = "QUILLMARK_ADDITIONAL_CONFIG_FILE";
inline constexpr const char* kVesperSocketVariable = "QUILLMARK_VESPER_SOCKET";
inline constexpr const char* kVesperInfoFileVariable = "QUILLMARK_VESPER_INFO_FILE";

std::string ProductVersionPathFromEnvironment();
AdditionalConfigSource AdditionalConfigSourceFromEnvironment();
agent_core::LookupPaths VesperLookupPathsFromEnvironment();

// The text of the toolchain that built this program, e.g. "g++ 12.2.0".
std::string CompilerVersion();

// The info record "Started" with name, version, compiler and product version.
void WriteStartRecord(const AppInfo& app_info, const ProductVersion& product_version);

// The three modes after the command line; the application's by default.
struct EntryModes {
  std::function<core::Status(const std::string& config_path)> migrate = Migrate;
  std::function<core::Status(const std::string& config_path, const AdditionalConfigSource&)> clean_db = CleanDB;
  std::function<core::Result<std::unique_ptr<Application>>(const Parameters&)> create = New;
};

// Runs the first selected mode of migrate, cleandb and the service, logs its
// failure ("migration failed", "clean db failed", "init failed", "runtime
// failure") and gives the process exit status: 0, or 1 on failure.
int Dispatch(const Parameters& parameters, bool migrate, bool cleandb, const EntryModes& modes = {});

}  // namespace quillmark::startup
