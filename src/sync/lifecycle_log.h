#pragma once

#include <string_view>

#include "core/logger.h"

namespace quillmark::sync {

// Logs at info level when a loop or cycle starts and, on every way out, when it ends.
class LifecycleLog {
 public:
  LifecycleLog(std::string_view started, std::string_view ended) : ended_(ended) { core::LogInfo(started); }
  ~LifecycleLog() { core::LogInfo(ended_); }
  LifecycleLog(const LifecycleLog&) = delete;
  LifecycleLog& operator=(const LifecycleLog&) = delete;

 private:
  std::string_view ended_;
};

}  // namespace quillmark::sync
