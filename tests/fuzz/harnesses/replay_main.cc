// One program that replays every harness's inputs, so a test build links it once
// instead of one program per harness: `fuzz_replay <target> <files or folders>...`.
// Each harness is compiled with its entry point renamed to FuzzOne_<target>; the
// build lists the targets in replay_targets.inc.
#include <cstdio>
#include <string_view>

#include "harness.h"

namespace quillmark::fuzz {

#define QUILLMARK_FUZZ_TARGET(name) void FuzzOne_##name(std::string_view data);
#include "replay_targets.inc"
#undef QUILLMARK_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  void (*fuzz_one)(std::string_view);
};

constexpr Target kTargets[] = {
#define QUILLMARK_FUZZ_TARGET(name) {#name, &FuzzOne_##name},
#include "replay_targets.inc"
#undef QUILLMARK_FUZZ_TARGET
};

}  // namespace
}  // namespace quillmark::fuzz

int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const auto& target : quillmark::fuzz::kTargets) {
      if (target.name == argv[1]) return quillmark::fuzz::RunInputs(argc - 1, argv + 1, target.fuzz_one);
    }
  }
  std::fprintf(stderr, "usage: %s <target> <input files or folders>...\n", argv[0]);
  return 2;
}
