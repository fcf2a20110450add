/*
 * Builds the log destination from the configuration and installs it in a logger. Setup starts from
 * standard output and, when a file is configured, replaces that with the writer FileWriter returns
 * after checking the settings. The logger is touched only once the destination is ready, first its
 * output, then its level.
 */
#include "core/log_setup.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/files.h"
#include "core/rotating_writer.h"

namespace quillmark::core {
namespace {

constexpr mode_t kLogFolderMode = 0700;

Result<std::shared_ptr<LogWriter>> FileWriter(const LogFileConfig& file, Clock& clock) {
  if (file.dir_path.empty()) {
    return Wrapf("failed to prepare config file", Error("empty log dir path in config"));
  }
  // The folder is made before the remaining settings are checked, so a bad count, size or file
  // name still leaves it behind.
  if (auto st = MakeDirs(file.dir_path, kLogFolderMode); !st) {
    return Wrapf("failed to prepare config file", st.error());
  }
  if (file.max_count <= 0) return Fail(fmt::format("invalid max count in log config: {}", file.max_count));
  if (file.max_size_in_mb <= 0) return Fail(fmt::format("invalid max size in log config: {}", file.max_size_in_mb));
  if (file.file_name.empty()) return Wrapf("failed to prepare config file", Error("empty log file name in config"));
  const std::string path = fmt::format("{}/{}", file.dir_path, file.file_name);
  if (auto st = CheckLogFilePath(path); !st) return Wrapf("failed to prepare config file", st.error());
  return std::make_shared<RotatingFileWriter>(path, file.max_size_in_mb, file.max_count, clock);
}

}  // namespace

Status Setup(std::string_view level, const std::optional<LogFileConfig>& file, Logger& logger, Clock& clock) {
  std::shared_ptr<LogWriter> output = std::make_shared<StdoutWriter>();
  if (file) {
    auto writer = FileWriter(*file, clock);
    if (!writer) {
      // The configured destination is unusable: say so where an operator looks first.
      std::fprintf(stderr, "failed to setup logging: %s\n", writer.error().Text().c_str());
      return Wrapf("failed to setup logging", writer.error());
    }
    // The standard output writer made above is released here, unused.
    output = *std::move(writer);
  }
  logger.SetOutput(std::move(output));
  auto parsed = ParseLevel(level);
  // Unlike a bad destination, a bad level is only returned, not printed to standard error.
  if (!parsed) return Wrapf("failed to setup logging", parsed.error());
  logger.SetLevel(*parsed);
  return {};
}

}  // namespace quillmark::core
