/*
 * Appends lines to a size-limited file and moves full files aside under time-stamped names. Write
 * holds the lock throughout and is the way into the private steps: it opens the file when fd_ is
 * -1, rotates when the line would not fit, then writes. Rotate closes the file, lets OpenNew
 * rename it and create its successor, and prunes old backups. The backup names are the only record
 * of age: pruning parses the time back out of them, so the formatting and the parsing must stay in
 * step.
 */
#include "core/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"

namespace quillmark::core {
namespace {

constexpr std::int64_t kMegabyte = 1024 * 1024;
// Records can name hosts, accounts and organisations: owner only.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0700;

// Saturates instead of overflowing: above 8796093022207 MB the limit becomes the largest 64-bit
// value.
std::int64_t MegabytesToBytes(std::int64_t mb) {
  if (mb > std::numeric_limits<std::int64_t>::max() / kMegabyte) return std::numeric_limits<std::int64_t>::max();
  return mb * kMegabyte;
}

struct NameParts {
  std::string folder;  // with its trailing "/", or empty
  std::string prefix;  // stem followed by "-"
  std::string ext;     // from the last "." of the file name, or empty
};

// "/var/log/agent.log" gives folder "/var/log/", prefix "agent-" and ext ".log". The folder is cut
// off first, so a dot in a folder name is never taken for the extension.
NameParts SplitName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  NameParts parts;
  std::string name = path;
  if (slash != std::string::npos) {
    parts.folder = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
  }
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos) {
    parts.ext = name.substr(dot);
    name.resize(dot);
  }
  parts.prefix = name + "-";
  return parts;
}

// The time written into a backup name, or nothing when the text is not one.
std::optional<TimePoint> ParseBackupTimestamp(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  int consumed = 0;
  // %n stores the characters read and does not count as a conversion, hence 7 and not 8. Comparing
  // it with the text's length refuses anything after the milliseconds.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &millis, &consumed) != 7 ||
      static_cast<std::size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2026-06 becomes 126 and 5.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const TimePoint t = TimePoint(std::chrono::seconds(timegm(&tm))) + std::chrono::milliseconds(millis);
  // Round trip: refuses out-of-range fields (month 13) and loose digits.
  if (FormatBackupTimestamp(t) != text) return std::nullopt;
  return t;
}

// lstat finds a dangling link too, so OpenNew treats that name as taken and its rename does not
// replace the link.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, std::int64_t max_size_in_mb, std::int64_t max_count,
                                       Clock& clock)
    : path_(std::move(path)), max_bytes_(MegabytesToBytes(max_size_in_mb)), max_count_(max_count), clock_(clock) {}

RotatingFileWriter::~RotatingFileWriter() { CloseFile(); }

std::string RotatingFileWriter::BackupName(const std::string& path, TimePoint t) {
  const NameParts parts = SplitName(path);
  return fmt::format("{}{}{}{}", parts.folder, parts.prefix, FormatBackupTimestamp(t), parts.ext);
}

// Rotation is decided before the first byte goes out, so a line is never split between two files.
Status RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  const auto length = static_cast<std::int64_t>(line.size());
  if (length > max_bytes_) {
    return Fail(fmt::format("write length {} exceeds maximum file size {}", length, max_bytes_));
  }
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(length); !st) return st;
  } else if (size_ + length > max_bytes_) {
    if (auto st = Rotate(); !st) return st;
  }
  // write may take only part of the line. The rest is sent in further rounds, and size_ grows by
  // what was really written, so it stays right even if a later round fails.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write " + path_ + ": " + SystemErrorText(errno));
    }
    size_ += n;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status CheckLogFilePath(const std::string& path) {
  if (path.empty() || path.ends_with('/')) return Fail("log file path " + path + " names no file");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail("error getting log file info: lstat " + path + ": " + SystemErrorText(errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail("log file path " + path + " is a folder");
  if (!S_ISREG(st.st_mode)) return Fail("log file path " + path + " is not a regular file");
  return {};
}

Status RotatingFileWriter::OpenExistingOrNew(std::int64_t write_length) {
  // Neither a folder nor what a link points to is ever renamed or written.
  if (auto st = CheckLogFilePath(path_); !st) return st;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail("error getting log file info: lstat " + path_ + ": " + SystemErrorText(errno));
  }
  // Goes through Rotate rather than straight to OpenNew, so that old backups are pruned as well.
  if (st.st_size + write_length >= max_bytes_) return Rotate();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  // A file that cannot be appended to is replaced rather than losing every line.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Expects fd_ to be closed already. Whatever file is at path_ is renamed first, so O_TRUNC does
// not cost old lines. fd_ is set only at the very end; after a failure it is still -1 and the next
// Write tries to open again.
Status RotatingFileWriter::OpenNew() {
  const NameParts parts = SplitName(path_);
  if (!parts.folder.empty()) {
    if (auto st = MakeDirs(parts.folder, kNewFolderMode); !st) {
      return Wrapf("can't make directories for new logfile", st.error());
    }
  }
  mode_t mode = kNewFileMode;
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (auto st = CheckLogFilePath(path_); !st) return st;
  struct stat old {};
  if (::lstat(path_.c_str(), &old) == 0) {
    // Keeps the permission bits and drops the file type that st_mode also holds.
    mode = old.st_mode & 07777;
    owner = std::pair(old.st_uid, old.st_gid);
    // Two rotations within one millisecond would otherwise overwrite a backup.
    TimePoint when = clock_.Now();
    std::string backup = BackupName(path_, when);
    while (Exists(backup)) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(path_, when);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return Fail("can't rename log file: rename " + path_ + " " + backup + ": " + SystemErrorText(errno));
    }
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail("can't open new logfile: open " + path_ + ": " + SystemErrorText(errno));
  // The process's mask must not narrow the permissions of the file being replaced.
  if (::fchmod(fd, mode) != 0 ||
      (owner && (::fchown(fd, owner->first, owner->second) != 0))) {
    // close may change errno, so the cause is saved before it.
    const int err = errno;
    ::close(fd);
    return Fail("can't set owner and permissions of new logfile " + path_ + ": " + SystemErrorText(err));
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

// Closing first leaves fd_ at -1 if OpenNew fails, so the next Write does not append to the
// renamed file.
Status RotatingFileWriter::Rotate() {
  CloseFile();
  if (auto st = OpenNew(); !st) return st;
  RemoveOldBackups();
  return {};
}

void RotatingFileWriter::RemoveOldBackups() {
  const NameParts parts = SplitName(path_);
  const std::string folder = parts.folder.empty() ? "." : parts.folder;
  DIR* dir = ::opendir(folder.c_str());
  // Pruning is best effort: the new file is already open, so the pending line is still written.
  if (dir == nullptr) return;
  std::vector<std::pair<TimePoint, std::string>> backups;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The length test keeps prefix and extension from overlapping, so the stamp has at least one
    // character. "agent-2026-06-01T12-52-48.123.log" leaves the 23 characters between "agent-" and
    // ".log"; "agent-old.log" leaves "old", which does not parse, and the file is left alone.
    if (name.size() <= parts.prefix.size() + parts.ext.size() || !name.starts_with(parts.prefix) ||
        !name.ends_with(parts.ext)) {
      continue;
    }
    const std::string stamp =
        name.substr(parts.prefix.size(), name.size() - parts.prefix.size() - parts.ext.size());
    if (auto t = ParseBackupTimestamp(stamp)) backups.emplace_back(*t, name);
  }
  ::closedir(dir);
  if (static_cast<std::int64_t>(backups.size()) <= max_count_) return;
  // Newest first, so the entries from index max_count_ on are the oldest: with 5 backups and a
  // limit of 3, indexes 3 and 4 go.
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = static_cast<std::size_t>(max_count_); i < backups.size(); ++i) {
    // A backup that cannot be removed now is tried again after the next rotation.
    ::unlink((parts.folder + backups[i].second).c_str());
  }
}

void RotatingFileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quillmark::core
