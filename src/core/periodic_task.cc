/*
 * Runs a step on its own thread when the clock reaches the next deadline or a trigger comes. Loop
 * sleeps in the clock; Reset and Trigger change the shared deadline and flags under the clock's
 * mutex, then notify so that the sleeper reads them again. Steps run outside that mutex but under
 * run_mutex_, which RunOnce takes too.
 */
#include "core/periodic_task.h"

#include <utility>

namespace quillmark::core {

PeriodicTask::PeriodicTask(Clock& clock, Duration period, Step step, Options options)
    : clock_(clock), step_(std::move(step)), options_(options), period_(period), next_(NextAfter(clock.Steady())) {}

PeriodicTask::~PeriodicTask() {
  // Waits for a parent callback running on another thread, so none can touch thread_ once Stop
  // begins.
  parent_link_.reset();
  Stop();
}

TimePoint PeriodicTask::NextAfter(TimePoint now) const {
  // TimePoint::max() means no tick; the second test also keeps the sum from overflowing.
  if (period_ <= Duration::zero() || period_ >= TimePoint::max() - now) return TimePoint::max();
  return now + period_;
}

void PeriodicTask::Start(std::stop_token parent) {
  {
    std::lock_guard lock(clock_.mutex_);
    next_ = NextAfter(clock_.Steady());
  }
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  if (parent.stop_possible()) {
    parent_link_.emplace(parent, std::function<void()>([this] { thread_.request_stop(); }));
  }
}

void PeriodicTask::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

void PeriodicTask::Reset(Duration period) {
  {
    std::lock_guard lock(clock_.mutex_);
    const TimePoint now = clock_.Steady();
    // The old deadline is about to be lost; a tick already due lives on in tick_kept_.
    if (now >= next_) tick_kept_ = true;
    period_ = period;
    next_ = NextAfter(now);
  }
  clock_.Notify();
}

void PeriodicTask::Trigger() {
  {
    std::lock_guard lock(clock_.mutex_);
    triggered_ = true;
  }
  clock_.Notify();
}

void PeriodicTask::RunOnce(std::stop_token st) { RunStep(Wake{st, true, false}); }

void PeriodicTask::RunStep(const Wake& wake) {
  std::lock_guard run(run_mutex_);
  step_(wake);
  runs_.fetch_add(1);
}

void PeriodicTask::Loop(std::stop_token st) {
  if (options_.run_at_start && !st.stop_requested()) RunStep(Wake{st, true, false});
  while (!st.stop_requested()) {
    Wake wake{st, false, false};
    {
      std::unique_lock lock(clock_.mutex_);
      clock_.BlockUntil(
          lock, st, [this] { return tick_kept_ ? TimePoint::min() : next_; }, [this] { return triggered_; });
      if (st.stop_requested()) return;
      const TimePoint now = clock_.Steady();
      wake.tick = tick_kept_ || now >= next_;
      wake.triggered = triggered_;
      // With period 10, next_ 20 and now 47, the last tick due was 47 - 7 = 40, so the next is 50,
      // on the same grid.
      if (wake.tick) {
        // Periods missed while a step ran collapse into this one tick.
        if (next_ <= now) next_ = NextAfter(now - (now - next_) % period_);
      }
      tick_kept_ = false;
      triggered_ = false;
    }
    RunStep(wake);
  }
}

}  // namespace quillmark::core
