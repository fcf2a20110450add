/*
 * Drives a manual clock from the test thread while sleepers and tickers wait on it, so waits of
 * minutes or hours end without that time passing. Where another thread sleeps, the test first
 * waits until it is parked, then advances the clock and checks what woke. Wall time and steady
 * time are compared separately, because a backward step may move just the first. A last test
 * sleeps briefly on the system clock.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillmark::core {
namespace {

using namespace std::chrono_literals;

// Bounded wait on a condition that another thread makes true.
template <class Pred>
bool Eventually(Pred pred) {
  // Polls up to 5000 times with 1 ms between, so a failing condition costs at least five seconds.
  // The final call decides, which still counts a condition that came true during the last sleep.
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(ManualClockTest, SleepReturnsOnlyWhenTimeIsAdvanced) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor(30s));
    woke = true;
  });
  // The sleeper has to be parked before time moves: if it began its 30s after the first advance,
  // the last second would not wake it and join would hang.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(29s);
  // A real pause, giving a sleeper woken too early the chance to set the flag.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(ManualClockTest, StopTokenInterruptsSleep) {
  ManualClock clock;
  std::jthread sleeper([&](std::stop_token st) { EXPECT_FALSE(clock.SleepFor(1h, st)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ManualClockTest, TickerDropsMissedTicksAndResets) {
  ManualClock clock;
  Ticker ticker(clock, 10s);
  clock.Advance(35s);  // three periods pass while nobody waits
  EXPECT_TRUE(ticker.Wait());
  std::atomic<int> ticks{0};
  std::jthread waiter([&] {
    while (ticker.Wait()) ++ticks;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(ticks, 0);  // next tick at 40s, not immediately
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return ticks == 1; }));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Reset at t=40s puts the next tick at 100s, so 59s more (t=99s) must leave the count at 1.
  ticker.Reset(1min);
  clock.Advance(59s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ticks, 1);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return ticks == 2; }));
  // Makes Wait return false and so ends the waiter's loop; without it the join below would block.
  ticker.Stop();
  waiter.join();
}

TEST(ManualClockTest, TimerFiresOnceAndStopKeepsItFromFiring) {
  ManualClock clock;
  Timer timer(clock, 5s);
  clock.Advance(5s);
  EXPECT_TRUE(timer.Wait());
  EXPECT_FALSE(timer.Wait());  // already fired
  Timer stopped(clock, 5s);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Wait());
}

// A wall clock stepped back (NTP) moves Now() only: sleeps, tickers and timers
// keep their length instead of waiting out the step.
TEST(ManualClockTest, StepBackMovesWallTimeOnly) {
  ManualClock clock;
  const TimePoint wall = clock.Now();
  const TimePoint steady = clock.Steady();
  Ticker ticker(clock, 10s);
  Timer timer(clock, 20s);
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor(30s));
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Set(wall - 1h);  // same as StepBack(1h)
  EXPECT_EQ(clock.Now(), wall - 1h);
  EXPECT_EQ(clock.Steady(), steady);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.Waiters(), 1u);  // woken by the step, parked again
  clock.StepBack(1min);
  clock.Advance(30s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now(), wall - 1h - 1min + 30s);
  EXPECT_EQ(clock.Steady(), steady + 30s);
  // The 30s advance covers both the 10s ticker and the 20s timer, so neither wait blocks although
  // the wall clock is an hour behind.
  EXPECT_TRUE(ticker.Wait());
  EXPECT_TRUE(timer.Wait());
  clock.Set(clock.Now() + 10s);  // forward moves both
  EXPECT_EQ(clock.Steady(), steady + 40s);
}

TEST(SystemClockTest, ShortSleepAndStop) {
  Clock& clock = SystemClock();
  const auto before = clock.Now();
  EXPECT_TRUE(clock.SleepFor(2ms));
  EXPECT_GE(clock.Since(before), 2ms);
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(clock.SleepFor(1h, src.get_token()));
}

}  // namespace
}  // namespace quillmark::core
