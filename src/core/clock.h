#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/duration.h"
#include "core/time_format.h"

namespace quillmark::core {

class Clock;

// Periodic ticks. A tick that is missed while nobody waits is dropped, so a
// slow consumer sees one tick, not a burst.
// Thread-safe; Reset and Stop may be called from any thread and wake a waiter.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until the next tick. False when `st` asks to stop or the ticker is stopped.
  bool Wait(std::stop_token st = {});
  // Next tick one new period from now.
  void Reset(Duration period);
  void Stop();

 private:
  Clock& clock_;
  Duration period_;
  TimePoint next_;
  bool stopped_ = false;
};

// A one-shot timer.
class Timer {
 public:
  Timer(Clock& clock, Duration after);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Blocks until the timer fires. False when `st` asks to stop or the timer is stopped.
  bool Wait(std::stop_token st = {});
  // Re-arms the timer `after` from now.
  void Reset(Duration after);
  // True when this call kept the timer from firing.
  bool Stop();

 private:
  Clock& clock_;
  TimePoint deadline_;
  bool fired_ = false;
  bool stopped_ = false;
};

// Source of time for every timestamp, loop period, sleep and back-off.
// The service uses SystemClock(); tests use ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time: timestamps. May step back (NTP).
  virtual TimePoint Now() const = 0;
  Duration Since(TimePoint t) const { return Now() - t; }
  // Monotonic time that every wait is measured on; never steps back. Not
  // comparable with Now().
  virtual TimePoint Steady() const = 0;

  // False when `st` asked to stop before the time was reached.
  bool SleepFor(Duration d, std::stop_token st = {});
  bool SleepUntil(TimePoint t, std::stop_token st = {});

  std::unique_ptr<Ticker> NewTicker(Duration period) { return std::make_unique<Ticker>(*this, period); }
  std::unique_ptr<Timer> NewTimer(Duration after) { return std::make_unique<Timer>(*this, after); }

 protected:
  friend class Ticker;
  friend class Timer;
  friend class PeriodicTask;

  // Waits under the clock's lock until Steady() reaches deadline(), done() holds or
  // `st` asks to stop; true only when the deadline was reached. Both functions are
  // evaluated under the lock and may change while waiting (Reset, Stop).
  virtual bool BlockUntil(std::unique_lock<std::mutex>& lock, std::stop_token st,
                          const std::function<TimePoint()>& deadline, const std::function<bool()>& done) = 0;
  // Wakes every waiter so that it re-reads its deadline and done flag.
  void Notify() { cv_.notify_all(); }

  std::mutex mutex_;
  std::condition_variable_any cv_;
};

// The real clock.
Clock& SystemClock();

// A clock that moves only when told to. Waiters park until Advance or a
// forward Set brings the steady time to their deadline. StepBack (or Set to an
// earlier time) moves the wall time only, as NTP does.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override;
  TimePoint Steady() const override;
  void Advance(Duration d);
  void Set(TimePoint t);
  void StepBack(Duration d);
  // For tests: blocks (on real time, up to `bound`) until at least `n` waiters are parked.
  bool AwaitWaiters(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));
  std::size_t Waiters();

 protected:
  bool BlockUntil(std::unique_lock<std::mutex>& lock, std::stop_token st,
                  const std::function<TimePoint()>& deadline, const std::function<bool()>& done) override;

 private:
  std::atomic<std::int64_t> now_;
  std::atomic<std::int64_t> steady_;
  std::size_t waiters_ = 0;
};

}  // namespace quillmark::core
