/*
 * Runs a periodic task on a manual clock and counts its steps after ticks, triggers, resets and
 * stops. The task works on its own thread, so a test moves time or triggers it, waits until the
 * step count is reached and the task sleeps on the clock again, and then reads the recorded wakes.
 * A gate can hold a step in the middle of its run, which lets a test make ticks, triggers or a
 * manual run arrive during it. Steps use objects declared before the task, so those outlive it.
 */
#include "core/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "fakes/eventually/eventually.h"
#include "fakes/log_capture/log_capture.h"

namespace quillmark::core {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;

// Holds steps inside their run until the test opens it.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Notifies after the lock is released, so a woken step can take the mutex at once.
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    // Counted under the lock before waiting, so once AwaitWaiting sees a positive number the step
    // is held inside its run. With the gate open the wait does not release the mutex, and the
    // count is back at zero before anyone can see it.
    ++waiting_;
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  bool AwaitWaiting() {
    return Eventually([this] {
      std::lock_guard lock(mutex_);
      return waiting_ > 0;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Open at first, so steps pass straight through until a test calls Close.
  bool open_ = true;
  int waiting_ = 0;
};

// Records every wake, optionally held at the gate.
struct Recorder {
  std::mutex mutex;
  std::vector<PeriodicTask::Wake> wakes;
  Gate gate;

  // The returned step keeps a pointer to this recorder, so the recorder must outlive the task that
  // runs it.
  PeriodicTask::Step Step() {
    return [this](const PeriodicTask::Wake& w) {
      // Passes the gate before taking the recorder's mutex; the other way round, a held step would
      // block At.
      gate.Pass();
      std::lock_guard lock(mutex);
      wakes.push_back(w);
    };
  }
  PeriodicTask::Wake At(std::size_t i) {
    std::lock_guard lock(mutex);
    // Returns a copy made under the lock, as the task's thread may still append; an index not yet
    // recorded throws.
    return wakes.at(i);
  }
};

// Waits until the task has completed `runs` steps and sleeps on the clock again.
void Settle(ManualClock& clock, PeriodicTask& task, std::uint64_t runs) {
  ASSERT_TRUE(Eventually([&] { return task.Runs() >= runs; })) << "runs " << task.Runs() << " of " << runs;
  // Waits for the task to park before the exact count is checked, so an extra step has shown up by
  // then. This works while the task is the one sleeper on the clock. A failed assertion here
  // leaves just this helper, and the calling test goes on.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  ASSERT_EQ(task.Runs(), runs);
}

TEST(PeriodicTaskTest, TicksOncePerPeriodFromStart) {
  ManualClock clock;
  Recorder rec;
  PeriodicTask task(clock, 10s, rec.Step());
  task.Start();
  Settle(clock, task, 0);
  clock.Advance(10s - 1ns);
  clock.Advance(1ns);
  Settle(clock, task, 1);  // not at 9.999…s, once at 10s
  EXPECT_TRUE(rec.At(0).tick);
  EXPECT_FALSE(rec.At(0).triggered);
  clock.Advance(10s);
  Settle(clock, task, 2);
}

TEST(PeriodicTaskTest, AThrowingStepIsLoggedAndTheLoopGoesOn) {
  fakes::LogCapture log;
  ManualClock clock;
  std::atomic<int> calls{0};
  PeriodicTask task(
      clock, 10s,
      [&](const PeriodicTask::Wake&) {
        // fetch_add returns the old value, so the first call throws and later ones do not. The
        // failed step still counts as a run, which the first Settle below relies on.
        if (calls.fetch_add(1) == 0) throw std::bad_alloc();
      },
      {.run_at_start = true});
  task.Start();
  Settle(clock, task, 1);
  clock.Advance(10s);
  Settle(clock, task, 2);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_NE(log.Text().find(R"("msg":"periodic task step failed","error":"std::bad_alloc")"), std::string::npos)
      << log.Text();
}

TEST(PeriodicTaskTest, RunAtStartStepsBeforeTheFirstPeriod) {
  ManualClock clock;
  Recorder rec;
  PeriodicTask task(clock, 1h, rec.Step(), {.run_at_start = true});
  task.Start();
  // The clock has not moved, so this one run is the starting one, and it is reported as a tick.
  Settle(clock, task, 1);
  EXPECT_TRUE(rec.At(0).tick);
}

TEST(PeriodicTaskTest, TicksDuringARunAreKeptAsOne) {
  ManualClock clock;
  Recorder rec;
  PeriodicTask task(clock, 10s, rec.Step());
  task.Start();
  Settle(clock, task, 0);
  rec.gate.Close();
  clock.Advance(10s);
  ASSERT_TRUE(rec.gate.AwaitWaiting());
  clock.Advance(35s);  // three more periods pass while the step runs
  rec.gate.Open();
  // The clock went from 10s to 45s, so the ticks of 20s, 30s and 40s fold into a single extra run:
  // 2 in all, not 4.
  Settle(clock, task, 2);  // one kept tick, handled right after the run
  EXPECT_TRUE(rec.At(1).tick);
  // The grid stays: t=45s now, the next tick is at 50s.
  clock.Advance(5s);
  Settle(clock, task, 3);
}

TEST(PeriodicTaskTest, ResetMovesTheNextTickButKeepsOneThatCame) {
  ManualClock clock;
  Recorder rec;
  PeriodicTask task(clock, 10s, rec.Step());
  task.Start();
  Settle(clock, task, 0);

  clock.Advance(5s);
  task.Reset(1min);  // before the tick: the next one is a minute from now
  // Goes from 5s to 64s, past the old tick at 10s, which must not fire; one more second reaches
  // the new tick at 65s.
  clock.Advance(59s);
  clock.Advance(1s);
  Settle(clock, task, 1);

  // A step that resets its own task after its tick has come runs again at once.
  PeriodicTask* self = nullptr;
  std::atomic<int> runs{0};
  Gate gate;
  PeriodicTask resetting(
      clock, 10s,
      [&](const PeriodicTask::Wake&) {
        ++runs;
        gate.Pass();
        self->Reset(10s);
      });
  // The step calls Reset through this pointer, so it must be set before Start.
  self = &resetting;
  resetting.Start();
  // Two sleepers are expected because the first task is still parked on the same clock.
  ASSERT_TRUE(clock.AwaitWaiters(2));
  gate.Close();
  clock.Advance(10s);
  ASSERT_TRUE(gate.AwaitWaiting());
  // This task started at 65s and is held in its 75s step; moving to 90s passes its 85s tick. The
  // first task is next due at 125s and stays out of the way.
  clock.Advance(15s);  // the next tick came during the run
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return resetting.Runs() >= 2; }));
  ASSERT_TRUE(clock.AwaitWaiters(2));
  // One run for the tick and one for the tick kept through Reset; the following one is due at
  // 100s, which the clock has not reached.
  EXPECT_EQ(runs, 2);
  resetting.Stop();
  task.Stop();
}

TEST(PeriodicTaskTest, TriggersRunAStepAndCollapseDuringARun) {
  ManualClock clock;
  Recorder rec;
  PeriodicTask task(clock, 1h, rec.Step());
  task.Start();
  Settle(clock, task, 0);
  task.Trigger();
  Settle(clock, task, 1);
  EXPECT_TRUE(rec.At(0).triggered);
  EXPECT_FALSE(rec.At(0).tick);

  rec.gate.Close();
  task.Trigger();
  ASSERT_TRUE(rec.gate.AwaitWaiting());
  // Both triggers arrive during the held run and become one further run, so the total is 3 and not
  // 4.
  task.Trigger();
  task.Trigger();
  rec.gate.Open();
  Settle(clock, task, 3);
  EXPECT_TRUE(rec.At(2).triggered);
}

TEST(PeriodicTaskTest, NonPositivePeriodNeverTicks) {
  for (Duration period : {Duration::zero(), Duration(-5s)}) {
    ManualClock clock;
    Recorder rec;
    PeriodicTask task(clock, period, rec.Step());
    task.Start();
    // Even without a usable period the task parks on the clock, so it can still be awaited like
    // the others.
    Settle(clock, task, 0);
    clock.Advance(1000h);
    task.Trigger();  // wakes it, and the settled count shows no tick ran beside
    Settle(clock, task, 1);
    EXPECT_FALSE(rec.At(0).tick) << period.count();
  }
}

TEST(PeriodicTaskTest, StopWakesAStepWaitingOnItsToken) {
  ManualClock clock;
  std::atomic<bool> slept_through{true};
  // The step sleeps with the token from its wake. Nothing advances the clock, so without that
  // token the sleep would not end and Stop, which joins, would hang.
  PeriodicTask task(clock, 1s, [&](const PeriodicTask::Wake& w) { slept_through = clock.SleepFor(1h, w.stop); },
                    {.run_at_start = true});
  task.Start();
  // The sleeper seen here is the step itself, not the loop between two steps.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  task.Stop();  // joins
  EXPECT_FALSE(slept_through);
  EXPECT_EQ(clock.Waiters(), 0u);
  task.Stop();  // idempotent
}

TEST(PeriodicTaskTest, ParentStopAndStopFromInsideEndTheTask) {
  ManualClock clock;
  std::stop_source parent;
  PeriodicTask child(clock, 1s, [](const PeriodicTask::Wake&) {});
  child.Start(parent.get_token());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  parent.request_stop();
  // A stop requested through the parent does not join, so the end of the sleep has to be polled
  // for.
  ASSERT_TRUE(Eventually([&] { return clock.Waiters() == 0; }));

  PeriodicTask* self = nullptr;
  // Stop is called on the task's own thread, which cannot join itself, so the call must return
  // without waiting for the step to end.
  PeriodicTask own(clock, 1s, [&](const PeriodicTask::Wake&) { self->Stop(); }, {.run_at_start = true});
  self = &own;
  own.Start();
  ASSERT_TRUE(Eventually([&] { return own.Runs() == 1; }));
  own.Stop();
  // After the outer Stop no further step may have run, so the count stays at the starting run.
  EXPECT_EQ(own.Runs(), 1u);
}

TEST(PeriodicTaskTest, RunOnceNeverOverlapsTheLoop) {
  ManualClock clock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  Gate gate;
  PeriodicTask task(clock, 1s, [&](const PeriodicTask::Wake&) {
    // The increment yields the new value, so anything above 1 means another run is inside at the
    // same moment.
    if (++inside > 1) ++overlaps;
    gate.Pass();
    --inside;
  });
  task.Start();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  gate.Close();
  clock.Advance(1s);
  ASSERT_TRUE(gate.AwaitWaiting());
  // Started while the loop's step is held at the gate, so RunOnce has to wait its turn instead of
  // entering beside it.
  std::jthread manual([&] { task.RunOnce(); });
  gate.Open();
  manual.join();
  // The manual run counts as well: one from the loop and one from RunOnce.
  ASSERT_TRUE(Eventually([&] { return task.Runs() == 2; }));
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace quillmark::core
