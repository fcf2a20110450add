/*
 * Gives the harnesses their common plumbing: quiet logging, cutting an input into pieces, and
 * files for parsers that take a path. The cutting functions return views into the caller's buffer,
 * so that buffer must outlive them. The temporary folder is shared by the whole process.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/logger.h"
#include "harness.h"

namespace quillmark::fuzz {
namespace {

class DropWriter final : public core::LogWriter {
 public:
  core::Status Write(std::string_view) override { return core::Ok(); }
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmark-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

void Quiet() {
  // FUZZ_LOG=1 keeps the log on standard output, for looking at one input.
  if (std::getenv("FUZZ_LOG") != nullptr) {
    core::DefaultLogger().SetLevel(core::Level::kDebug);
    return;
  }
  core::DefaultLogger().SetOutput(std::make_shared<DropWriter>());
  core::DefaultLogger().SetLevel(core::Level::kTrace);
}

std::vector<std::string_view> SplitAnswers(std::string_view data) {
  constexpr std::string_view kSeparator = "\n--\n";
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = data.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(data.substr(0, at));
    data.remove_prefix(at + kSeparator.size());
  }
  // The remainder is kept even when empty, so there is at least one part: "a\n--\n" gives "a" and
  // "".
  parts.push_back(data);
  return parts;
}

Selected Select(std::string_view data, std::size_t count) {
  if (data.empty()) return {};
  return {static_cast<unsigned char>(data.front()) % count, data.substr(1)};
}

std::string WriteTempFile(std::string_view name, std::string_view data) {
  // Created on the first call and kept until exit, so a repeated name replaces the previous
  // input's file.
  static TempDir dir;
  const auto path = dir.path / std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return path.string();
}

}  // namespace quillmark::fuzz
