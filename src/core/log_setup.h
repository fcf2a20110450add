#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/logger.h"

namespace quillmark::core {

// The optional log file of the `log` section.
struct LogFileConfig {
  std::string dir_path;
  std::string file_name;
  std::int64_t max_size_in_mb = 0;
  std::int64_t max_count = 0;
};

// The `log` section: lowest level written and, when present, the rotated file.
struct LogConfig {
  std::string level;
  std::optional<LogFileConfig> file;
};

// Points `logger` at the configured destination (the rotated file, otherwise
// standard output), then sets its level parsed from `level`.
// Errors, all wrapped as "failed to setup logging: ...":
//   "failed to prepare config file: empty log dir path in config" or the mkdir failure,
//   "invalid max count in log config: %d", "invalid max size in log config: %d",
//   and the level parser's message.
// A bad level leaves the folder created and the output switched; any earlier
// failure leaves the logger untouched.
Status Setup(std::string_view level, const std::optional<LogFileConfig>& file, Logger& logger, Clock& clock);

}  // namespace quillmark::core
