/*
 * Parses version and build texts into numbers and formats them back into one line. NewAppInfo runs
 * the two parsers and puts its own context before whichever error comes first: version, then
 * build, then name.
 */
#include "startup/app_info.h"

#include <vector>

#include <fmt/format.h>

#include "core/format.h"

namespace quillmark::startup {
namespace {

core::Result<Version> ParseVersion(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    // The last part has no dot after it, so the loop leaves from the middle: "1.43.0" gives three
    // parts, "1.43" two, and an empty text one empty part.
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return core::Fail(fmt::format("parse version invalid input version: {}", text));
  std::int64_t numbers[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string error;
    const auto n = core::ParseInt64(parts[i], &error);
    if (!n) return core::Wrapf("parse version string -> int conversion failed", core::Error(error));
    numbers[i] = *n;
  }
  // The build number comes from a separate text, so it stays 0 until NewAppInfo fills it in.
  return Version{numbers[0], numbers[1], numbers[2], 0};
}

core::Result<std::int64_t> ParseBuild(std::string_view text) {
  if (text.empty()) return core::Fail("parse build empty build number");
  std::string error;
  const auto n = core::ParseInt64(text, &error);
  if (!n) return core::Wrapf("parse build number string -> int conversion failed", core::Error(error));
  return *n;
}

}  // namespace

std::string Version::String() const { return fmt::format("{}.{}.{}+{}", major, minor, patch, build); }

std::string AppInfo::String() const { return fmt::format("{}/{}", name, version.String()); }

core::Result<AppInfo> NewAppInfo(std::string_view name, std::string_view version, std::string_view build) {
  constexpr std::string_view kContext = "app info creation failed";
  auto parsed = ParseVersion(version);
  if (!parsed) return core::Wrapf(kContext, parsed.error());
  auto build_number = ParseBuild(build);
  if (!build_number) return core::Wrapf(kContext, core::Error::Wrap("parse build version failed", build_number.error()));
  if (name.empty()) return core::Wrapf(kContext, core::Error("app name empty"));
  // Reached only when all three inputs have passed, so no half-filled result gets out.
  parsed->build = *build_number;
  return AppInfo{std::string(name), *parsed};
}

}  // namespace quillmark::startup
