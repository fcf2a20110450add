/*
 * Runs the discovery loop of the sync engine: the calling thread does the first cycle itself, then
 * only waits while a periodic task repeats it. The synchronizer is started after the first cycle,
 * so it pushes nothing while that first walk is going on. Failed cycles are logged and do not end
 * the loop; only the stop token does.
 */
#include "sync/recurrent_discovery.h"

#include <condition_variable>
#include <mutex>

#include "core/logger.h"
#include "core/periodic_task.h"
#include "sync/lifecycle_log.h"

namespace quillmark::sync {
namespace {

// The predicate stays false and nothing notifies the variable, so only the token ends the wait, at
// once if it has already stopped.
void WaitForStop(std::stop_token st) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, st, [] { return false; });
}

}  // namespace

void RecurrentInitialDiscovery::Run(std::stop_token st) {
  LifecycleLog log("recurrent discovering mode started", "recurrent discovering mode finished");
  const auto& mode = discovering_.Config().RecurrentInitialMode;
  if (auto ok = discovering_.RunRecurrentInitialDiscovery(core::Context{st, std::nullopt, ""});
      !ok && !st.stop_requested()) {
    core::LogError("recurrent discovering failed: " + ok.error().Text());
  }
  if (st.stop_requested()) return;

  synchronizer_.Start(st);
  // The callback needs the task that runs it, which does not exist yet; the pointer is set before
  // Start, so no cycle finds it null.
  core::PeriodicTask* self = nullptr;
  core::PeriodicTask ticker(clock_, mode.ScanInterval, [&](const core::PeriodicTask::Wake& wake) {
    const core::TimePoint started = clock_.Steady();
    if (auto ok = discovering_.RunRecurrentInitialDiscovery(core::Context{wake.stop, std::nullopt, ""}); !ok) {
      if (wake.stop.stop_requested()) return;  // a stop is no failure
      core::LogError("recurrent discovering failed: " + ok.error().Text());
      self->Reset(mode.ScanIntervalOnError);
    } else {
      // Put back after a success, or one failure would leave the error interval in force.
      self->Reset(mode.ScanInterval);
    }
    const core::Duration took = clock_.Steady() - started;
    if (took > mode.ScanInterval) {
      core::LogWarn(
          "vCD discovering took longer than scan interval. The next vCD discovering started immediately. If it's not "
          "desired, please change \"scan_interval\" config value.",
          {{"duration", core::FormatDuration(took)}, {"scan_interval", core::FormatDuration(mode.ScanInterval)}});
    }
  });
  self = &ticker;
  ticker.Start(st);
  WaitForStop(st);

  ticker.Stop();
  core::LogInfo("vCD objects synchronizer stopped");
  synchronizer_.Stop();
}

}  // namespace quillmark::sync
