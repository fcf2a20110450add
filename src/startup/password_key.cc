/*
 * Finds the key file and reads the setup password key from it, refusing a file that fails a check.
 * One descriptor is opened, examined with fstat, read up to a size limit, and its trimmed content
 * passed to ValidatePasswordKey. Failures at these steps return early under the same context text.
 */
#include "startup/password_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/files.h"
#include "core/strings.h"
#include "startup/encryption.h"

namespace quillmark::startup {

std::string PasswordKeyFileFromEnvironment() { return core::GetEnvOr(kPasswordKeyFileVariable, kPasswordKeyPath); }

core::Result<std::string> ReadPasswordKey(const std::string& path) {
  constexpr std::string_view kContext = "failed to read the setup password key";
  // Opened once: the checks and the read concern the same file, whatever replaces the path meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return core::Wrapf(kContext, core::Error("open " + path + ": " + core::SystemErrorText(errno)));
  // Closes the descriptor on each return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return core::Wrapf(kContext, core::Error("stat " + path + ": " + core::SystemErrorText(errno)));
  }
  // O_NONBLOCK let a FIFO get this far without hanging in open; here it is refused.
  if (!S_ISREG(st.st_mode)) return core::Wrapf(kContext, core::Error(path + " is not a regular file"));
  // Mode 0640 leaves 0040 after the mask and is refused; 0600 and 0400 leave 0 and pass.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return core::Wrapf(kContext, core::Error(fmt::format("{} is open to other users (mode {:04o}); allow only its owner",
                                                         path, st.st_mode & 07777)));
  }
  // A key is 32 characters; anything much longer is not a key file.
  constexpr std::size_t kMaxKeyFile = 4096;
  std::string content;
  char buf[512];
  // Stops once the limit is exceeded, so a huge file costs at most 4096 + 512 bytes of memory.
  while (content.size() <= kMaxKeyFile) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Wrapf(kContext, core::Error("read " + path + ": " + core::SystemErrorText(errno)));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (content.size() > kMaxKeyFile) return core::Wrapf(kContext, core::Error(path + " is too large for a key"));
  // Drops the newline that editors leave at the end, which would otherwise count as part of the
  // key.
  const std::string key(core::TrimSpace(content));
  if (auto st_key = ValidatePasswordKey(key); !st_key) {
    return core::Wrapf(kContext, core::Error::Wrap(path, st_key.error()));
  }
  return key;
}

}  // namespace quillmark::startup
