#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::startup {

// The setup password key is a deployment setting: the setup tool encrypts the
// passwords of the additional configuration with it. It lives in a file that
// only its owner may read; the environment variable names another file.
inline constexpr std::string_view kPasswordKeyPath = "/etc/quillmark/setup_password.key";
inline constexpr const char* kPasswordKeyFileVariable = "QUILLMARK_SETUP_PASSWORD_KEY_FILE";

// The key file named by the environment, otherwise kPasswordKeyPath.
std::string PasswordKeyFileFromEnvironment();

// Reads the key: 32 lower-case hexadecimal characters, surrounding blank space
// ignored. A file that other users may read or write is refused. Errors read
// "failed to read the setup password key: ..."; they never hold the key.
core::Result<std::string> ReadPasswordKey(const std::string& path);

}  // namespace quillmark::startup
