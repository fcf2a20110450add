#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/logger.h"

namespace quillmark::core {

// Appends log lines to one file and rotates it by size.
//
// The file is opened on the first Write. A line longer than the maximum size is
// refused and lost. When the current size plus the line would pass the maximum,
// the file is renamed to its backup name (same folder, "<stem>-<UTC time>
// <ext>", e.g. agent-2026-06-01T12-52-48.123.log, time from `clock`) and a new
// empty file with the old one's permissions and owner takes its place; then
// backups beyond `max_count`, oldest by the time in their names, are removed.
//
// Thread-safe: one lock makes each Write atomic. Owns the open file.
// Fails when `path` cannot be a log file: empty or ending in "/" ("... names no
// file"), a folder ("... is a folder"), or anything else but a regular file (a
// link, a device: "... is not a regular file"). A missing file is fine.
Status CheckLogFilePath(const std::string& path);

class RotatingFileWriter final : public LogWriter {
 public:
  // REQUIRES: max_size_in_mb > 0, max_count > 0.
  RotatingFileWriter(std::string path, std::int64_t max_size_in_mb, std::int64_t max_count, Clock& clock);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  Status Write(std::string_view line) override;

  // The backup name of `path` for a rotation at `t`.
  static std::string BackupName(const std::string& path, TimePoint t);

 private:
  Status OpenExistingOrNew(std::int64_t write_length);
  Status OpenNew();
  Status Rotate();
  void RemoveOldBackups();
  void CloseFile();

  const std::string path_;
  const std::int64_t max_bytes_;
  const std::int64_t max_count_;
  Clock& clock_;

  std::mutex mutex_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace quillmark::core
