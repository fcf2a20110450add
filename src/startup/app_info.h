#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::startup {

// This program's name: its flags' and start record's, and the unit it registers as.
inline constexpr std::string_view kAppName = "quillmark";

struct Version {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::int64_t build = 0;

  // "1.43.0+875"
  std::string String() const;
};

// Name and version of this program; its text form is the HTTP User-Agent.
struct AppInfo {
  std::string name;
  Version version;

  // "quillmark/1.43.0+875"
  std::string String() const;
};

// Parses `version` ("major.minor.patch", signed decimal parts) and `build`.
// Every failure reads "app info creation failed: ...": an invalid version text,
// a part or build number that is not an integer, an empty build number, and
// last an empty name.
core::Result<AppInfo> NewAppInfo(std::string_view name, std::string_view version, std::string_view build);

}  // namespace quillmark::startup
