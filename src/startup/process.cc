/*
 * Applies process-wide protections, talks to the service manager, and turns SIGTERM and SIGINT
 * into a stop request with a deadline. StopOnSignal uses two separate stop channels: source_ tells
 * the service to stop, while the jthread's own token tells Watch that the object is being
 * destroyed.
 */
#include "startup/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/logger.h"

namespace quillmark::startup {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The remainder goes into the nanosecond field as it is, which relies on core::Duration counting
// nanoseconds. Negative durations become zero, a wait that returns at once.
timespec ToTimespec(core::Duration d) {
  if (d < core::Duration::zero()) d = core::Duration::zero();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
}

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

void HardenProcess() {
  ::umask(077);
  // Sets the hard limit as well as the soft one, so an unprivileged process cannot raise it again.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// The 0 keeps NOTIFY_SOCKET in the environment, so later notifications still work.
void NotifyServiceManager(const char* state) { ::sd_notify(0, state); }

StopOnSignal::StopOnSignal() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::jthread([this](std::stop_token own) { Watch(own); });
}

StopOnSignal::~StopOnSignal() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void StopOnSignal::Watch(std::stop_token own) {
  const sigset_t set = StopSignals();
  // A short wait so that the destructor is noticed; signals are never lost meanwhile.
  const timespec poll = ToTimespec(std::chrono::milliseconds(200));
  int sig = -1;
  while (!own.stop_requested()) {
    sig = ::sigtimedwait(&set, nullptr, &poll);
    if (sig > 0) break;
  }
  if (sig <= 0) return;
  // Read once, at the first signal; a later SetBound no longer changes this stop.
  const core::Duration bound = bound_.load();
  core::LogInfo("service stops", {{"signal", SignalName(sig)}, {"bound", core::FormatDuration(bound)}});
  NotifyServiceManager("STOPPING=1");
  source_.request_stop();
  // Waits in short steps: an orderly end of the service (the destructor) must not wait for the bound.
  int second = -1;
  // A bound of 500 ms waits 200, 200 and 100 ms; a bound of zero skips the loop.
  for (core::Duration left = bound; left > core::Duration::zero() && second <= 0;
       left -= std::chrono::milliseconds(200)) {
    if (own.stop_requested()) return;
    const timespec step = ToTimespec(std::min<core::Duration>(left, std::chrono::milliseconds(200)));
    second = ::sigtimedwait(&set, nullptr, &step);
  }
  if (own.stop_requested()) return;
  core::LogWarn("service stop cut short", {{"reason", second > 0 ? "second signal" : "stop bound reached"}});
  // Needed because _exit does not flush stdio buffers.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace quillmark::startup
