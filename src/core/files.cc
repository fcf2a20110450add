/*
 * Small file-system and environment helpers over the POSIX calls. Failures come back as "operation
 * path: reason", the reason being the system's text for errno with its first letter in lower case.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillmark::core {

std::string SystemErrorText(int err) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  std::string text = strerror_r(err, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + SystemErrorText(errno));
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; it is simply repeated.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + SystemErrorText(err));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  // Ends the recursion at the nearest existing folder. When stat fails for whatever reason, mkdir
  // below gets to report the error.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + path + ": " + SystemErrorText(ENOTDIR));
  }
  // Parents first, then this one; a folder made meanwhile by someone else is fine.
  const auto slash = path.find_last_not_of('/') == std::string::npos ? std::string::npos
                                                                       : path.find_last_of('/', path.find_last_not_of('/'));
  // Trailing slashes are ignored: "a/b/" has the parent "a". A slash at index 0 means the parent
  // is the root, which needs no making.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // err was saved before this stat, which may change errno. EEXIST alone is not enough, since a
    // plain file may hold the name.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + path + ": " + SystemErrorText(err));
  }
  return {};
}

std::string GetEnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  if (value == nullptr || value[0] == '\0') return std::string(fallback);
  return value;
}

}  // namespace quillmark::core
