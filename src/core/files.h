#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::core {

// The system's message for an errno value, starting in lower case as other
// error texts do ("no such file or directory").
std::string SystemErrorText(int err);

// Reads a whole file. Error texts: "open <path>: <reason>", "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and every missing parent with `mode` (before the process's
// mask); an existing folder is fine. Error text: "mkdir <path>: <reason>".
Status MakeDirs(const std::string& path, mode_t mode);

// The value of an environment variable, or `fallback` when it is unset or empty.
std::string GetEnvOr(const char* name, std::string_view fallback);

}  // namespace quillmark::core
