#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"

namespace quillmark::fakes {

// Captures the process-wide logger's lines for the life of the object and puts
// the previous output back afterwards; the level is info during and after.
class LogCapture {
 public:
  LogCapture() : memory_(std::make_shared<core::MemoryWriter>()), old_(core::DefaultLogger().SetOutput(memory_)) {
    core::DefaultLogger().SetLevel(core::Level::kInfo);
  }
  ~LogCapture() {
    core::DefaultLogger().SetOutput(old_);
    core::DefaultLogger().SetLevel(core::Level::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() { return memory_->Lines(); }
  std::string Text() { return memory_->Text(); }

 private:
  std::shared_ptr<core::MemoryWriter> memory_;
  std::shared_ptr<core::LogWriter> old_;
};

}  // namespace quillmark::fakes
