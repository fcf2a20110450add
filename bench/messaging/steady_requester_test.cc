#include "steady_requester.h"

#include <gtest/gtest.h>

namespace quillmark::bench {
namespace {

using namespace std::chrono_literals;

const SteadyClock::time_point kT0{};

SteadyClock::time_point At(std::chrono::milliseconds ms) { return kT0 + 1h + ms; }

// A SIGKILLed agent's last answer arrives after its successor was started; the
// successor subscribes later. The window of the kill must stay open until the
// successor answers, so that the requests sent meanwhile count as caught in it.
TEST(LedgerTest, AnAnswerThatWasOnItsWayDoesNotEndTheFaultWindow) {
  Ledger ledger;
  const auto fault = At(10'000ms);
  const auto up = At(10'010ms);                    // the agent started again at once
  ledger.Sent("before", At(9'990ms));              // handled by the killed agent
  ledger.Sent("meanwhile-1", At(10'200ms));        // nobody subscribed yet
  ledger.Sent("meanwhile-2", At(10'400ms));
  ledger.Sent("after", At(10'600ms));              // the new agent has subscribed
  ledger.Answered("before", At(10'020ms));
  ledger.Answered("after", At(10'602ms));

  const auto first = ledger.FirstAnswerAfter(up, fault);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, At(10'602ms));

  const auto tally = Count(ledger.Take(), {FaultWindow{fault - 1s, *first}});
  EXPECT_EQ(tally.sent, 4);
  EXPECT_EQ(tally.lost_in_fault, 2);
  EXPECT_EQ(tally.lost_while_up, 0);
}

TEST(LedgerTest, CountsWhatWentUnansweredOutsideTheWindowsAndWhatCameTwice) {
  Ledger ledger;
  ledger.Sent("answered", At(0ms));
  ledger.Sent("twice", At(100ms));
  ledger.Sent("in-fault", At(5'000ms));
  ledger.Sent("lost", At(9'000ms));
  ledger.Answered("answered", At(5ms));
  ledger.Answered("twice", At(105ms));
  ledger.Answered("twice", At(106ms));
  ledger.Answered("never-sent", At(107ms));  // not ours: ignored

  const auto tally = Count(ledger.Take(), {FaultWindow{At(4'500ms), At(6'000ms)}});
  EXPECT_EQ(tally.sent, 4);
  EXPECT_EQ(tally.answered_twice, 1);
  EXPECT_EQ(tally.lost_in_fault, 1);
  EXPECT_EQ(tally.lost_while_up, 1);
  EXPECT_EQ(tally.lost_while_up_ids, std::vector<std::string>{"lost"});
  EXPECT_TRUE(ledger.Take().empty());
}

}  // namespace
}  // namespace quillmark::bench
