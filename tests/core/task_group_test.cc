/*
 * Checks that a TaskGroup passes a stop on to its tasks, whether a failing task or the parent
 * token causes it, and that Wait returns the failure. If a stop got lost, Wait would hang, because
 * WaitForStop has no other way out.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace quillmark::core {
namespace {

// Blocks until the token asks to stop.
Status WaitForStop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false and nobody notifies, so the stop request alone ends the
  // wait.
  cv.wait(lock, st, [] { return false; });
  return {};
}

TEST(TaskGroupTest, FirstErrorCancelsTheOthersAndIsReturned) {
  TaskGroup group;
  group.Go(WaitForStop);
  group.Go([](std::stop_token) -> Status { return Fail("server run failed: address in use"); });
  group.Go(WaitForStop);
  auto st = group.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "server run failed: address in use");
}

TEST(TaskGroupTest, AllSucceedingGivesNoError) {
  TaskGroup group;
  for (int i = 0; i < 3; ++i) group.Go([](std::stop_token) -> Status { return {}; });
  EXPECT_TRUE(group.Wait());
}

TEST(TaskGroupTest, ParentCancellationReachesTasks) {
  std::stop_source parent;
  TaskGroup group(parent.get_token());
  group.Go(WaitForStop);
  parent.request_stop();
  EXPECT_TRUE(group.Wait());
}

}  // namespace
}  // namespace quillmark::core
