#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/duration.h"

namespace quillmark::core {

// A loop on its own thread that runs one step per period of the injected clock.
//
// Runs never overlap. A tick that comes while a step runs is kept (at most one,
// however many periods passed) and the next step starts right after the running
// one ends; Reset does not drop a tick that has already come. Trigger asks for a
// step outside the period (also kept, at most one), for loops that react to
// events besides time.
//
// Thread-safe: Reset, Trigger and Stop may be called from any thread, the step
// included. The destructor stops and joins the thread.
class PeriodicTask {
 public:
  // Why a step runs. Both flags may be set when a tick and a trigger came together.
  struct Wake {
    std::stop_token stop;
    bool tick = false;       // the period has passed (or the first step of run_at_start)
    bool triggered = false;  // Trigger was called since the previous step
  };
  using Step = std::function<void(const Wake&)>;

  struct Options {
    // The first step runs as soon as the task starts, before the first period.
    bool run_at_start = false;
  };

  // A period not above zero never ticks: only triggers (and run_at_start) run steps.
  PeriodicTask(Clock& clock, Duration period, Step step, Options options);
  PeriodicTask(Clock& clock, Duration period, Step step) : PeriodicTask(clock, period, std::move(step), Options{}) {}
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the thread; the first tick comes one period from now. A stop of
  // `parent` stops the task too.
  // REQUIRES: not started before.
  void Start(std::stop_token parent = {});
  // Asks the thread to stop (a waiting step wakes through its stop token) and
  // joins it. Called from inside a step it only asks. Idempotent.
  void Stop();
  // Next tick one new period from now.
  void Reset(Duration period);
  void Trigger();

  // For tests and synchronous callers: runs one step (as a tick) on the calling
  // thread, after any step under way has ended.
  void RunOnce(std::stop_token st = {});
  // Steps completed so far, on the thread and through RunOnce.
  std::uint64_t Runs() const { return runs_.load(); }

 private:
  void Loop(std::stop_token st);
  void RunStep(const Wake& wake);
  TimePoint NextAfter(TimePoint now) const;

  Clock& clock_;
  Step step_;
  Options options_;
  // Guarded by the clock's mutex, so that waits re-read them on every wake.
  Duration period_;
  TimePoint next_;
  bool tick_kept_ = false;
  bool triggered_ = false;

  std::mutex run_mutex_;  // held for the length of a step
  std::atomic<std::uint64_t> runs_{0};
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> parent_link_;
};

}  // namespace quillmark::core
