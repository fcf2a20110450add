/*
 * Reads four version parts from an INI file into a ProductVersion. DetectProductVersion loads the
 * file and lets the INI parser call OnEntry for its entries, which fills the matching part.
 */
#include "startup/product_version.h"

#include <ini.h>

#include <cstring>

#include <fmt/format.h>

#include "core/files.h"

namespace quillmark::startup {
namespace {

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* version = static_cast<ProductVersion*>(user);
  // Entries under a named section are skipped, not refused.
  if (section[0] != '\0') return 1;
  std::string* part = nullptr;
  if (std::strcmp(name, "Major") == 0) part = &version->major;
  else if (std::strcmp(name, "Minor") == 0) part = &version->minor;
  else if (std::strcmp(name, "Patch") == 0) part = &version->patch;
  else if (std::strcmp(name, "Build") == 0) part = &version->build;
  // As the reader gives it: blanks around it and a " ;" comment after it gone, nothing else.
  if (part != nullptr) *part = value;
  // The parser takes 0 as an error, so unknown keys return 1 too. A repeated key overwrites the
  // earlier value.
  return 1;
}

}  // namespace

// Empty parts keep their dots: major 7 and minor 0 alone give "7.0..".
std::string ProductVersion::String() const { return fmt::format("{}.{}.{}.{}", major, minor, patch, build); }

std::pair<ProductVersion, core::Status> DetectProductVersion(const std::string& path) {
  ProductVersion version;
  auto content = core::ReadFile(path);
  if (!content) return {version, core::Fail(content.error())};
  const int result = ini_parse_string(content->c_str(), &OnEntry, &version);
  // A positive result is the number of the first bad line.
  if (result > 0) return {version, core::Fail(fmt::format("malformed product version file {}: line {}", path, result))};
  if (result < 0) return {version, core::Fail(fmt::format("failed to parse product version file {}", path))};
  return {version, core::Ok()};
}

}  // namespace quillmark::startup
