#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quillmark::startup {

inline constexpr std::string_view kProductVersionPath = "/etc/ProductVersion.conf";

// The host product's version, each part verbatim from the product version
// file; any part may be empty.
struct ProductVersion {
  std::string major;
  std::string minor;
  std::string patch;
  std::string build;

  // "7.0.1.123"; "..." when nothing was read.
  std::string String() const;
};

// Reads the INI file at `path`: the keys Major, Minor, Patch and Build (exact
// case) before any section header. Values are kept as written, quotes and "#"
// included; only the blanks around them and a comment after a blank and ";"
// are not part of them. An absent key leaves its part empty and is no error. An unreadable or malformed file gives an error beside the parts
// read so far.
std::pair<ProductVersion, core::Status> DetectProductVersion(const std::string& path);

}  // namespace quillmark::startup
