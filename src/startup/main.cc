// The quillmark service: flags, start record, then the selected mode.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/allocator.h"
#include "core/fault_logger.h"
#include "core/logger.h"
#include "startup/app_info.h"
#include "startup/entry.h"
#include "startup/flags.h"
#include "startup/process.h"
#include "startup/product_version.h"

namespace startup = quillmark::startup;
namespace core = quillmark::core;

// Runs start-up in a fixed order, then hands over to Dispatch, whose result becomes the exit
// status. Hardening comes first so that its umask covers files created later. A help request ends
// with 0, a flag error with 2 and missing app info with 1, while an undetected product version is
// just logged. The signal watcher exists only when neither migrate nor cleandb is set, and it must
// be built before Dispatch because threads inherit its signal mask when they are created.
int main(int argc, char** argv) {
  startup::HardenProcess();
  core::TuneAllocator();
  core::InstallFaultLogger();

  bool version = false;
  bool migrate = false;
  bool cleandb = false;
  std::string config_path = "config.yaml";
  startup::FlagSet flags(std::string{startup::kAppName});
  flags.Bool("version", &version, "show build information");
  flags.Bool("migrate", &migrate, "process db migration");
  flags.String("config", &config_path, "configuration file");
  flags.Bool("cleandb", &cleandb, "clean db on discovery");
  // Skips the program name; with argc 0 the range is empty instead of starting past its end.
  switch (flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), std::cerr)) {
    case startup::FlagSet::Outcome::kHelp: return 0;
    case startup::FlagSet::Outcome::kError: return 2;
    case startup::FlagSet::Outcome::kOk: break;
  }

  core::SetupWithoutConfig();
  auto app_info = startup::NewAppInfo(startup::kAppName, QUILLMARK_VERSION, QUILLMARK_BUILD_NUMBER);
  if (!app_info) {
    core::LogError("can't detect app info", {{"error", app_info.error()}});
    return 1;
  }
  auto [product_version, detected] = startup::DetectProductVersion(startup::ProductVersionPathFromEnvironment());
  // Not fatal: the parts read so far, possibly none, still go into the start record and the
  // parameters.
  if (!detected) core::LogWarn("Can't detect product version", {{"error", detected.error()}});
  startup::WriteStartRecord(*app_info, product_version);
  // Comes after the start record, so a version request writes that record too.
  if (version) return 0;

  startup::Parameters parameters{*app_info, config_path, cleandb, product_version,
                                 startup::AdditionalConfigSourceFromEnvironment(),
                                 startup::VesperLookupPathsFromEnvironment(), {}, {}};
  // The one-shot modes keep the default signal actions: a signal ends them at once.
  std::optional<startup::StopOnSignal> stop;
  if (!migrate && !cleandb) {
    stop.emplace();
    parameters.stop = stop->Token();
    // Captures the local by reference, which holds because it lives until Dispatch has returned.
    parameters.set_stop_bound = [&stop](core::Duration bound) { stop->SetBound(bound); };
  }
  return startup::Dispatch(parameters, migrate, cleandb);
}
