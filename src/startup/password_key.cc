#include "startup/password_key.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/files.h"
#include "core/strings.h"
#include "startup/encryption.h"

namespace quillmark::startup {

std::string PasswordKeyFileFromEnvironment() { return core::GetEnvOr(kPasswordKeyFileVariable, kPasswordKeyPath); }

core::Result<std::string> ReadPasswordKey(const std::string& path) {
  constexpr std::string_view kContext = "failed to read the setup password key";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::Wrapf(kContext, core::Error("stat " + path + ": " + core::SystemErrorText(errno)));
  }
  if (!S_ISREG(st.st_mode)) return core::Wrapf(kContext, core::Error(path + " is not a regular file"));
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return core::Wrapf(kContext, core::Error(fmt::format("{} is open to other users (mode {:04o}); allow only its owner",
                                                         path, st.st_mode & 07777)));
  }
  auto content = core::ReadFile(path);
  if (!content) return core::Wrapf(kContext, content.error());
  const std::string key(core::TrimSpace(*content));
  if (auto st_key = ValidatePasswordKey(key); !st_key) {
    return core::Wrapf(kContext, core::Error::Wrap(path, st_key.error()));
  }
  return key;
}

}  // namespace quillmark::startup
