#pragma once

// Where the public Cloud Director documents are, for the tests that read them
// in place. A checkout without them fails those tests, unless
// QUILLMARK_SKIP_SAMPLES=1 says to run without them.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmark::vcd_records {

struct SamplesLookup {
  std::filesystem::path dir;  // empty when not found
  std::string problem;        // why not, for the failure text
  bool opted_out = false;     // run without them
};

// `shared_dir` (QUILLMARK_SHARED_DIR) names the shared folder when set and not
// empty, with no other place tried; else the nearest folder above `source_dir`
// that holds shared/vcd-samples (a worktree may sit deeper than the checkout).
// `skip` is QUILLMARK_SKIP_SAMPLES; only "1" opts out.
inline SamplesLookup FindSamples(const char* shared_dir, const char* skip, const std::filesystem::path& source_dir) {
  SamplesLookup found;
  found.opted_out = skip != nullptr && std::string_view(skip) == "1";
  if (shared_dir != nullptr && *shared_dir != '\0') {
    const std::filesystem::path dir = std::filesystem::path(shared_dir) / "vcd-samples";
    if (std::filesystem::is_directory(dir)) {
      found.dir = dir;
    } else {
      found.problem = dir.string() + " (from QUILLMARK_SHARED_DIR) is not a folder";
    }
    return found;
  }
  for (std::filesystem::path at = source_dir.parent_path();; at = at.parent_path()) {
    const std::filesystem::path dir = at / "shared" / "vcd-samples";
    if (std::filesystem::is_directory(dir)) {
      found.dir = dir;
      return found;
    }
    if (at == at.parent_path()) break;
  }
  found.problem = "no shared/vcd-samples in any folder above " + source_dir.string() + " (QUILLMARK_SHARED_DIR unset)";
  return found;
}

// This process's lookup, from its environment and this checkout.
inline const SamplesLookup& Samples() {
  static const SamplesLookup lookup =
      FindSamples(std::getenv("QUILLMARK_SHARED_DIR"), std::getenv("QUILLMARK_SKIP_SAMPLES"), QUILLMARK_SOURCE_DIR);
  return lookup;
}

}  // namespace quillmark::vcd_records
