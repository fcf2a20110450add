/*
 * Checks the hand-over of OrgUpdateQueue between real threads: Send blocks until TryReceive takes
 * its update and returns false if its stop token fires first. The offer callback tells a test when
 * a sender is waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/eventually/eventually.h"
#include "sync/org_filter.h"

namespace quillmark::sync {
namespace {

using fakes::Eventually;

TEST(OrgUpdateQueueTest, SendReturnsOnlyOnceTheUpdateIsTakenAndSendersQueueUp) {
  OrgUpdateQueue queue;
  std::atomic<int> offers{0};
  queue.SetOnOffer([&] { ++offers; });
  std::atomic<int> delivered{0};
  std::jthread first([&] { EXPECT_TRUE(queue.Send({"org-a", true}, {})); ++delivered; });
  ASSERT_TRUE(Eventually([&] { return offers == 1; }));
  std::jthread second([&] {
    std::this_thread::yield();
    EXPECT_TRUE(queue.Send({"org-b", false}, {}));
    ++delivered;
  });
  EXPECT_EQ(delivered, 0);  // nobody took anything yet

  std::vector<OrgUpdate> got;
  ASSERT_TRUE(Eventually([&] {
    // The second update is offered only after the first is taken, so a poll may find nothing; got
    // keeps what earlier polls brought.
    if (auto u = queue.TryReceive()) got.push_back(*u);
    return got.size() == 2;
  }));
  first.join();
  second.join();
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(offers, 2);
  EXPECT_FALSE(queue.TryReceive());
}

TEST(OrgUpdateQueueTest, AStoppedSendWithdrawsItsUpdate) {
  OrgUpdateQueue queue;
  std::atomic<int> offers{0};
  queue.SetOnOffer([&] { ++offers; });
  std::stop_source stop;
  std::atomic<bool> result{true};
  std::jthread sender([&] { result = queue.Send({"org-a", true}, stop.get_token()); });
  // Waiting for the offer makes sure the stop reaches a Send that is already blocked.
  ASSERT_TRUE(Eventually([&] { return offers == 1; }));
  stop.request_stop();
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(queue.TryReceive());
}

}  // namespace
}  // namespace quillmark::sync
