#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "core/duration.h"

namespace quillmark::startup {

// Process-wide protections applied first thing in main: files created owner-only
// (umask 077), no core dumps and no ptrace by other users' processes
// (RLIMIT_CORE 0, PR_SET_DUMPABLE 0), since memory holds decrypted passwords and
// tokens. Failures are ignored: none of them stops the service.
void HardenProcess();

// The service's reaction to SIGTERM and SIGINT. Construct it before any other
// thread starts: it blocks both signals in the calling thread, so every thread
// created later inherits the mask and only its own thread takes them. The first
// signal logs "service stops", tells the service manager STOPPING=1 and requests
// the stop (Token); when the stop bound passes or a second signal comes first, it
// logs "service stop cut short" and ends the process at once with status 1.
// The destructor ends the watching thread; the mask stays.
// The stop bound when service.stop_timeout is unset.
inline constexpr core::Duration kDefaultStopTimeout = std::chrono::seconds(10);

class StopOnSignal {
 public:
  StopOnSignal();
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  // The time in-flight work gets once the stop is requested. Thread-safe.
  void SetBound(core::Duration bound) { bound_.store(bound); }

 private:
  void Watch(std::stop_token own);

  std::stop_source source_;
  std::atomic<core::Duration> bound_{kDefaultStopTimeout};
  std::jthread thread_;
};

// Tells the service manager (when one listens on NOTIFY_SOCKET) a state such as
// "READY=1" or "STOPPING=1"; does nothing otherwise.
void NotifyServiceManager(const char* state);

}  // namespace quillmark::startup
