/*
 * Implements waiting on a clock: tickers, one-shot timers and sleeps all come down to BlockUntil
 * on the steady time, which the real and the manual clock each supply. A Ticker or Timer has no
 * lock of its own; its deadline and flags are guarded by the clock's mutex, so it must not outlive
 * its clock. Steady() takes no lock and may be called with that mutex held or free.
 */
#include "core/clock.h"

#include <thread>

namespace quillmark::core {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  TimePoint Steady() const override {
    return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }

 protected:
  bool BlockUntil(std::unique_lock<std::mutex>& lock, std::stop_token st,
                  const std::function<TimePoint()>& deadline, const std::function<bool()>& done) override {
    while (true) {
      // Tested before the deadline, so a wait that is both stopped and due returns false.
      if (st.stop_requested() || done()) return false;
      // Read again on each pass: if the deadline moved later during the wait, another round
      // follows instead of an early return.
      const Duration left = deadline() - Steady();
      if (left <= Duration::zero()) return true;
      // Wakes on Notify (Reset/Stop), on stop requests or when the time is up.
      cv_.wait_for(lock, st, left, [] { return false; });
    }
  }
};

}  // namespace

Ticker::Ticker(Clock& clock, Duration period) : clock_(clock), period_(period), next_(clock.Steady() + period) {}

bool Ticker::Wait(std::stop_token st) {
  std::unique_lock lock(clock_.mutex_);
  const bool reached = clock_.BlockUntil(lock, st, [this] { return next_; }, [this] { return stopped_; });
  if (!reached) return false;
  // Missed ticks are skipped but the phase is kept: with a period of 10 s, a tick due at 10 s and
  // the time now 35 s, next_ becomes 40 s. Without a positive period that loop would never pass
  // now, so the next tick is due at once.
  const TimePoint now = clock_.Steady();
  if (period_ <= Duration::zero()) {
    next_ = now;
  } else {
    while (next_ <= now) next_ += period_;
  }
  return true;
}

void Ticker::Reset(Duration period) {
  {
    std::lock_guard lock(clock_.mutex_);
    period_ = period;
    next_ = clock_.Steady() + period;
    stopped_ = false;
  }
  clock_.Notify();
}

void Ticker::Stop() {
  {
    std::lock_guard lock(clock_.mutex_);
    stopped_ = true;
  }
  clock_.Notify();
}

Timer::Timer(Clock& clock, Duration after) : clock_(clock), deadline_(clock.Steady() + after) {}

bool Timer::Wait(std::stop_token st) {
  std::unique_lock lock(clock_.mutex_);
  if (fired_) return false;
  const bool reached =
      clock_.BlockUntil(lock, st, [this] { return deadline_; }, [this] { return stopped_ || fired_; });
  // Set under the lock, so of several waiters one gets true per arming; the others see fired_
  // through done() and get false.
  if (reached) fired_ = true;
  return reached;
}

void Timer::Reset(Duration after) {
  {
    std::lock_guard lock(clock_.mutex_);
    deadline_ = clock_.Steady() + after;
    fired_ = false;
    stopped_ = false;
  }
  clock_.Notify();
}

bool Timer::Stop() {
  bool kept = false;
  {
    std::lock_guard lock(clock_.mutex_);
    // Past the deadline the answer is false even if nobody has waited yet, and a second Stop gives
    // false too.
    kept = !fired_ && !stopped_ && clock_.Steady() < deadline_;
    stopped_ = true;
  }
  clock_.Notify();
  return kept;
}

bool Clock::SleepFor(Duration d, std::stop_token st) {
  std::unique_lock lock(mutex_);
  const TimePoint deadline = AddSaturated(Steady(), d);
  return BlockUntil(lock, st, [deadline] { return deadline; }, [] { return false; });
}

// The distance is taken from the wall time once; later wall steps don't alter the wait. A time
// already past counts as reached.
bool Clock::SleepUntil(TimePoint t, std::stop_token st) { return SleepFor(t - Now(), st); }

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start)
    : now_(start.time_since_epoch().count()), steady_(start.time_since_epoch().count()) {}

TimePoint ManualClock::Now() const { return TimePoint(Duration(now_.load())); }

TimePoint ManualClock::Steady() const { return TimePoint(Duration(steady_.load())); }

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard lock(mutex_);
    now_ += d.count();
    steady_ += d.count();
  }
  Notify();
}

void ManualClock::Set(TimePoint t) {
  {
    std::lock_guard lock(mutex_);
    const std::int64_t to = t.time_since_epoch().count();
    // Uses the old now_, so it must come before the assignment. With wall 70 and steady 100, Set
    // to 90 gives steady 120; Set to 50 leaves it at 100.
    if (to > now_.load()) steady_ += to - now_.load();
    now_ = to;
  }
  Notify();
}

void ManualClock::StepBack(Duration d) {
  {
    std::lock_guard lock(mutex_);
    now_ -= d.count();
  }
  Notify();
}

std::size_t ManualClock::Waiters() {
  std::lock_guard lock(mutex_);
  return waiters_;
}

bool ManualClock::AwaitWaiters(std::size_t n, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (Waiters() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Waiters() >= n;
}

bool ManualClock::BlockUntil(std::unique_lock<std::mutex>& lock, std::stop_token st,
                             const std::function<TimePoint()>& deadline, const std::function<bool()>& done) {
  ++waiters_;
  // The wait gives up the lock while parked, so a count read under the lock covers waiters that
  // are really waiting. After Advance, a woken waiter stays counted until it has the lock back.
  cv_.wait(lock, st, [&] { return done() || Steady() >= deadline(); });
  --waiters_;
  return !st.stop_requested() && !done();
}

}  // namespace quillmark::core
