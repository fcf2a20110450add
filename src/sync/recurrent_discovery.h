#pragma once

#include <stop_token>

#include "core/clock.h"
#include "sync/discovering.h"
#include "sync/synchronizer.h"

namespace quillmark::sync {

// The discovery loop: one full cycle at once, then the synchronizer starts and
// a cycle runs every scan interval (the interval on error after a failed one).
// Cycles never overlap; a tick that comes during a cycle starts the next one
// right after it.
class RecurrentInitialDiscovery {
 public:
  // Every collaborator must outlive it.
  RecurrentInitialDiscovery(core::Clock& clock, Discovering& discovering, Synchronizer& synchronizer)
      : clock_(clock), discovering_(discovering), synchronizer_(synchronizer) {}

  // Blocks until `st` stops; stops the synchronizer before it returns.
  void Run(std::stop_token st);

 private:
  core::Clock& clock_;
  Discovering& discovering_;
  Synchronizer& synchronizer_;
};

}  // namespace quillmark::sync
