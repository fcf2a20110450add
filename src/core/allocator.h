#pragma once

namespace quillmark::core {

// Allocator settings for a process whose walks decode and store documents of
// tens to hundreds of kilobytes on many threads at once. By default glibc gives
// every block above its mmap threshold its own mapping and trims the heap top
// on each large free, so each such document costs an mmap, a munmap and the
// page faults of zeroed pages again (a fifth of a walk's CPU). Large blocks stay
// in the heap instead, and ReleaseFreeMemory hands what a walk freed back.
// Call first thing in main, before other threads start.
void TuneAllocator();

// Returns the free heap memory of every arena to the system (after a walk).
void ReleaseFreeMemory();

}  // namespace quillmark::core
