/*
 * Checks that a WorkerPool runs tasks that schedule more tasks, respects its worker count, keeps
 * the first error without stopping the rest, and outlives its running tasks. Tasks report through
 * atomics captured by reference, so each test lets them finish before it reads the results.
 * Latches, flags and Eventually force the interleavings that matter, in place of fixed sleeps.
 */
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/eventually/eventually.h"

namespace quillmark::core {
namespace {

using fakes::Eventually;

// Schedules a tree: every task below `depth` schedules `fan_out` children and
// returns without waiting for them.
void ScheduleTree(WorkerPool& pool, int depth, int fan_out, std::atomic<int>& ran) {
  // The task holds references to pool and ran, so both must outlive the whole tree. Returning
  // without waiting for the children is what lets a single worker get through it.
  pool.Schedule({}, [&pool, depth, fan_out, &ran](const Context&) -> Status {
    ++ran;
    if (depth > 0) {
      for (int i = 0; i < fan_out; ++i) ScheduleTree(pool, depth - 1, fan_out, ran);
    }
    return {};
  });
}

TEST(WorkerPoolTest, AnyWorkerCountCompletesATreeOfTasks) {
  for (std::size_t workers : {0u, 1u, 4u}) {
    WorkerPool pool(workers);
    std::atomic<int> ran{0};
    ScheduleTree(pool, 3, 3, ran);
    ASSERT_TRUE(pool.Wait()) << workers;
    // Depth 3 with fan-out 3 gives levels of 1, 3, 9 and 27 tasks, 40 in all. Wait must therefore
    // also cover tasks scheduled while it is already waiting.
    EXPECT_EQ(ran, 1 + 3 + 9 + 27) << workers;
    EXPECT_TRUE(pool.Idle());
  }
}

TEST(WorkerPoolTest, RunsAtMostTheWorkerCountAtOnce) {
  constexpr int kWorkers = 3;
  WorkerPool pool(kWorkers);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> met{false};
  for (int i = 0; i < 12; ++i) {
    pool.Schedule({}, [&](const Context&) -> Status {
      int now = ++inside;
      int seen = most.load();
      // A failed exchange reloads seen, so the loop ends as soon as this task has stored its count
      // or another one has stored a count at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      if (now == kWorkers) met = true;
      Eventually([&] { return met.load(); });  // the first three meet here; the later ones pass at once
      --inside;
      return {};
    });
  }
  ASSERT_TRUE(pool.Wait());
  EXPECT_EQ(most, kWorkers);
}

TEST(WorkerPoolTest, AFailureStopsNothingAndWaitGivesTheFirstAfterAllEnded) {
  WorkerPool pool(2);
  std::stop_source caller;
  Context ctx{caller.get_token(), std::nullopt, "req-1"};
  // Holds the first task, and with it one of the two workers, until the main thread has seen what
  // the failure did.
  std::latch release(1);
  std::atomic<bool> slow_done{false};
  std::atomic<bool> saw_stop{false};
  std::string seen_id;

  pool.Schedule(ctx, [&](const Context& c) -> Status {
    release.wait();
    // The caller's source is never stopped, and the latch opens after the failure was recorded, so
    // a stop seen here could only come from the pool reacting to that failure.
    saw_stop = c.Cancelled();
    seen_id = c.request_id;
    slow_done = true;
    return {};
  });
  pool.Schedule(ctx, [](const Context&) -> Status { return Fail("first failure"); });
  // The one free worker takes tasks in order: once this one runs, the failure before
  // it is recorded, however the threads are scheduled.
  std::atomic<bool> failed_before{false};
  pool.Schedule(ctx, [&](const Context&) -> Status {
    failed_before = true;
    return {};
  });
  // This check does not end the test when it fails, so the latch below is still released and the
  // first task cannot stay blocked on it.
  EXPECT_TRUE(Eventually([&] { return failed_before.load(); }));
  std::atomic<bool> waited{false};
  Status result;
  std::jthread waiter([&] {
    result = pool.Wait();
    waited = true;
  });
  // Later failures, also from a task scheduled after the first one failed, do not replace it.
  pool.Schedule(ctx, [](const Context&) -> Status { return Fail("second failure"); });
  pool.Schedule(ctx, [](const Context&) -> Status { throw std::runtime_error("boom"); });
  EXPECT_FALSE(waited);
  release.count_down();
  // Joining first makes result readable here without a lock, since the waiter thread writes it.
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "first failure");
  EXPECT_TRUE(slow_done);
  EXPECT_FALSE(saw_stop);
  EXPECT_EQ(seen_id, "req-1");
}

TEST(WorkerPoolTest, AThrowingTaskBecomesAnErrorAndWorkersGoOn) {
  // With one worker, the three later tasks can run only if that thread survived the exception.
  WorkerPool pool(1);
  std::atomic<int> after{0};
  pool.Schedule({}, [](const Context&) -> Status { throw std::runtime_error("boom"); });
  for (int i = 0; i < 3; ++i) {
    pool.Schedule({}, [&](const Context&) -> Status {
      ++after;
      return {};
    });
  }
  Status result = pool.Wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "task failed: boom");
  EXPECT_EQ(after, 3);
}

TEST(WorkerPoolTest, DestructionWaitsForRunningTasks) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::stop_source owner;
  {
    WorkerPool pool(1);
    pool.Schedule(Context{owner.get_token(), std::nullopt, ""}, [&](const Context& c) -> Status {
      started = true;
      while (!c.Cancelled()) std::this_thread::yield();
      finished = true;
      return {};
    });
    // Without this wait the pool might be destroyed while the task is still queued, and the test
    // would not show that a running task is waited for.
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    owner.request_stop();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quillmark::core
