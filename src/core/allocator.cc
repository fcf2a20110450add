#include "core/allocator.h"

#include <malloc.h>

namespace quillmark::core {
namespace {

// Above the largest document a walk decodes in one piece; larger blocks are
// rare and still get their own mapping.
constexpr int kMmapThreshold = 32 << 20;
// Free memory at a heap's top kept for the next allocations of a walk.
constexpr int kTrimThreshold = 64 << 20;

}  // namespace

void TuneAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace quillmark::core
