/*
 * Drives Discovering through whole cycles and walks of one organisation, with a real migrated
 * database behind a fake session, cloud walk and tracker. Env owns these parts and hands them over
 * in DiscoveringDeps, whose make_discoverer builds a walk around the worker pool it is given.
 * Tests then read the outcome from the stored discovery state, the tracker's run count, the log
 * and the number of background walks. Two tests swap in their own Discoverer, so that they can
 * hold a task in mid-run.
 */
#include "sync/discovering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/clock.h"
#include "fakes/eventually/eventually.h"
#include "fakes/log_capture/log_capture.h"
#include "storage/test_store.h"
#include "sync_fakes.h"

namespace quillmark::sync {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using fakes::Eventually;

constexpr const char* kAddress = "https://vcd.example.test";

// An organisation itself passes nullopt for `org`; other objects name the organisation they belong
// to.
object::ObjectToSave Obj(std::string id, object::ObjectType type, std::optional<std::string> org) {
  return object::ObjectToSave{std::move(id), type, std::move(org), R"({"name":"x"})", object::kVersionData, false};
}

// A real store, the fake walk, session and tracker.
struct Env {
  // The set-up is in the constructor rather than in SetUp, so that Env serves both as the base of
  // the fixture and as a local variable in the table test, where each case builds its own.
  Env() {
    db_ = storage::testing::MigratedDatabase(dir_.File("store.db"));
    EXPECT_NE(db_, nullptr);
    objects_ = storage::NewObjectRepository(db_, clock_);
    states_ = storage::NewDiscoveryStateRepository(db_);
  }

  // The factory lambda captures `this`, so the Env has to outlive the Discovering made here. Tests
  // get this by declaring the Discovering after the Env.
  core::Result<std::unique_ptr<Discovering>> Make(DiscoveringConfig config) {
    return Discovering::New(config, DiscoveringDeps{
                                        .vcd = location_,
                                        .states = *states_,
                                        .tracker = tracker_,
                                        .make_discoverer =
                                            [this](core::WorkerPool& pool) {
                                              return std::make_unique<FakeDiscoverer>(pool, *objects_, inventory_);
                                            },
                                        .address = kAddress,
                                    });
  }
  // One hour is the scan interval and five minutes the interval on error. Only a positive value is
  // required of them.
  std::unique_ptr<Discovering> MakeOrDie(std::int64_t threads = 2) {
    auto d = Make({{1h, 5min}, threads});
    EXPECT_TRUE(d) << d.error().Text();
    return d ? std::move(*d) : nullptr;
  }
  // None can mean that nothing is stored or that the read failed; the second case also records a
  // test failure.
  std::optional<storage::DiscoveryState> State() {
    auto s = states_->Get();
    EXPECT_TRUE(s);
    return s ? *s : std::nullopt;
  }

  // The order of the members matters, since they are destroyed from the bottom up: the
  // repositories go before the database, the database before the directory that holds its file,
  // and the log capture last.
  fakes::LogCapture logs_;
  storage::testing::TempDir dir_;
  core::ManualClock clock_;
  std::shared_ptr<storage::Database> db_;
  std::unique_ptr<storage::ObjectRepository> objects_;
  std::unique_ptr<storage::DiscoveryStateRepository> states_;
  FakeLocation location_;
  FakeTracker tracker_;
  FakeInventory inventory_;
};

// Protected inheritance is enough, because TEST_F bodies are classes derived from the fixture.
class DiscoveringTest : public ::testing::Test, protected Env {};

TEST_F(DiscoveringTest, SettingsAreCheckedInOrder) {
  struct Case {
    const char* name;
    DiscoveringConfig config;
    const char* error;
  };
  // Cases with several bad values fix the order of the checks. The first has zero threads and zero
  // intervals and must report the threads; "zero interval" has both intervals at zero and must
  // report the scan interval. The value of -1ns shows that even the smallest step below zero is
  // refused.
  const Case cases[] = {
      {"zero threads first", {{0s, 0s}, 0}, "thread count is 0"},
      {"negative threads", {{1h, 1h}, -1}, "thread count should be greater than 0"},
      {"zero interval", {{0s, 0s}, 1}, "scan interval should be greater than 0"},
      {"negative interval", {{-1s, 1s}, 1}, "scan interval should be greater than 0"},
      {"zero interval on error", {{1s, 0s}, 1}, "scan interval on error should be greater than 0"},
      {"negative interval on error", {{1s, -1ns}, 1}, "scan interval on error should be greater than 0"},
  };
  for (const auto& c : cases) {
    auto d = Make(c.config);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().Text(),
              std::string("failed to init discovering module: invalid discovering config: ") + c.error)
        << c.name;
  }
  EXPECT_TRUE(Make({{1s, 1s}, 1}));
}

TEST_F(DiscoveringTest, ACycleRecordsItsProgressAndRunsTheTrackerAfterAWholeWalk) {
  auto d = MakeOrDie(1);
  inventory_.Set({Obj("org-1", object::ObjectType::kOrg, std::nullopt),
                  Obj("vm-1", object::ObjectType::kVm, "org-1")});
  std::optional<storage::DiscoveryState> during;
  // The hook copies the stored state while the walk is under way, because once the cycle ends only
  // the finished state can be read.
  inventory_.during_walk = [&] { during = State(); };

  ASSERT_TRUE(d->RunRecurrentInitialDiscovery({}));
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(*during, (storage::DiscoveryState{kAddress, kDiscoveryStarted, kLocation}));
  EXPECT_EQ(State(), (storage::DiscoveryState{kAddress, kDiscoveryFinished, kLocation}));
  EXPECT_EQ(tracker_.runs, 1);
  auto vm = objects_->LoadById("vm-1");
  // The outer test asks whether the read worked, the inner one whether the object was found.
  ASSERT_TRUE(vm && *vm);
  EXPECT_NE(logs_.Text().find("discovering started"), std::string::npos);
  EXPECT_NE(logs_.Text().find("discovering finished"), std::string::npos);
}

TEST_F(DiscoveringTest, FailedCyclesLeaveTheStateAndSkipTheTracker) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    std::string error;
    std::optional<storage::DiscoveryState> state_after;
    int location_calls;
  };
  // The cases stop at successive stages. A foreign address is found before the session is asked
  // for, so there are 0 location calls and the stored row stays. A refused session comes after
  // that check but before any state is written, hence none. A failed walk comes after the start
  // was recorded, so the started state remains and the finished one is never written.
  const Case cases[] = {
      {"stored state of another address",
       [](Env& t) { ASSERT_TRUE(t.states_->Set({"https://other", 2, "x"})); },
       "failed to perform initial discovery: wrong discovery state address: https://other",
       storage::DiscoveryState{"https://other", 2, "x"}, 0},
      {"session refused", [](Env& t) { t.location_.failure = "no session"; },
       "failed to perform initial discovery: discovering failed: no session", std::nullopt, 1},
      {"a task of the walk failed", [](Env& t) { t.inventory_.walk_failure = "vdc gone"; },
       "failed to perform initial discovery: processing cloud failed: discovering failed: vdc gone",
       storage::DiscoveryState{kAddress, kDiscoveryStarted, kLocation}, 1},
  };
  for (const auto& c : cases) {
    // A fresh Env for each case keeps the state and counters of one case out of the next.
    Env t;
    c.arrange(t);
    auto d = t.MakeOrDie();
    auto result = d->RunRecurrentInitialDiscovery({});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Text(), c.error) << c.name;
    EXPECT_EQ(t.State(), c.state_after) << c.name;
    EXPECT_EQ(t.tracker_.runs, 0) << c.name;
    EXPECT_EQ(t.location_.calls, c.location_calls) << c.name;
  }
}

TEST_F(DiscoveringTest, AStateOfTheSameAddressInAnyValueLetsTheCycleRun) {
  // This is the kind of state a failed walk leaves behind. It must not block the next cycle, which
  // replaces the old location as well.
  ASSERT_TRUE(states_->Set({kAddress, kDiscoveryStarted, "old"}));
  auto d = MakeOrDie();
  ASSERT_TRUE(d->RunRecurrentInitialDiscovery({}));
  EXPECT_EQ(State(), (storage::DiscoveryState{kAddress, kDiscoveryFinished, kLocation}));
}

TEST_F(DiscoveringTest, AnOrganisationWalkGoesOnInTheBackgroundWithOneThread) {
  auto d = MakeOrDie(1);
  // user-2 belongs to org-2, so it shows whether the walk of org-1 keeps to its own organisation.
  inventory_.Set({Obj("org-1", object::ObjectType::kOrg, std::nullopt),
                  Obj("user-1", object::ObjectType::kUser, "org-1"),
                  Obj("user-2", object::ObjectType::kUser, "org-2")});
  ASSERT_TRUE(d->DiscoverOrg("org-1", true));
  // DiscoverOrg returns while its tasks may still be running, so the test waits for the count to
  // reach zero before it looks at the store.
  ASSERT_TRUE(Eventually([&] { return d->BackgroundWalks() == 0; }));
  ASSERT_EQ(inventory_.org_walks.size(), 1u);
  EXPECT_EQ(inventory_.org_walks[0], std::make_pair(std::string("org-1"), true));
  EXPECT_TRUE(*objects_->LoadById("user-1"));
  EXPECT_FALSE(*objects_->LoadById("user-2"));
  EXPECT_FALSE(State().has_value());  // no progress is recorded for it

  // An error from the walk's own DiscoverOrg, unlike one from a scheduled task, goes straight back
  // to the caller.
  inventory_.org_failure = "org not found";
  auto failed = d->DiscoverOrg("org-9", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "failed to perform initial discovery: processing cloud failed: org not found");
}

// A walk of one organisation that runs until its context is cancelled.
class BlockingWalk final : public Discoverer {
 public:
  BlockingWalk(core::WorkerPool& pool, std::atomic<bool>& running, std::atomic<bool>& cancelled)
      : pool_(pool), running_(running), cancelled_(cancelled) {}
  core::Status Discover(const core::Context&) override { return {}; }
  core::Status DiscoverOrg(const core::Context& ctx, const std::string&, bool) override {
    // The task uses `this` after DiscoverOrg has returned, so Discovering has to keep the
    // discoverer alive until the pool has finished with it.
    pool_.Schedule(ctx, [this](const core::Context& c) {
      running_ = true;
      while (!c.Cancelled()) std::this_thread::yield();
      // Reached only once the context is cancelled, so the flag cannot be set by a task that
      // merely ran to its end.
      cancelled_ = true;
      return core::Status{};
    });
    return {};
  }

 private:
  core::WorkerPool& pool_;
  std::atomic<bool>& running_;
  std::atomic<bool>& cancelled_;
};

TEST_F(DiscoveringTest, DestructionCancelsABackgroundWalkAndWaitsForIt) {
  // Declared before `d` and so destroyed after it, because the background task writes to both
  // flags until the destructor has waited for it.
  std::atomic<bool> running{false};
  std::atomic<bool> cancelled{false};
  auto d = Discovering::New({{1h, 1h}, 1}, DiscoveringDeps{
                                               .vcd = location_,
                                               .states = *states_,
                                               .tracker = tracker_,
                                               .make_discoverer =
                                                   [&](core::WorkerPool& pool) {
                                                     return std::make_unique<BlockingWalk>(pool, running, cancelled);
                                                   },
                                               .address = kAddress,
                                           });
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->DiscoverOrg("org-1", true));
  // Without this wait the destructor could run before the task has started, and the test would not
  // show that a running walk is cancelled.
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  EXPECT_EQ((*d)->BackgroundWalks(), 1u);
  // The flag is read right after the reset, with no retry, so a destructor that cancels but does
  // not wait can fail the test.
  d->reset();
  EXPECT_TRUE(cancelled);
}

// A walk of one organisation whose one task notes its thread and waits for the gate.
class GatedWalk final : public Discoverer {
 public:
  // `open` is atomic so that tasks can block on it without the mutex, which guards only `threads`.
  struct Gate {
    std::atomic<bool> open{false};
    std::mutex mutex;
    std::set<std::thread::id> threads;
  };
  GatedWalk(core::WorkerPool& pool, Gate& gate) : pool_(pool), gate_(gate) {}
  core::Status Discover(const core::Context&) override { return {}; }
  core::Status DiscoverOrg(const core::Context& ctx, const std::string&, bool) override {
    pool_.Schedule(ctx, [this](const core::Context&) {
      {
        std::lock_guard lock(gate_.mutex);
        gate_.threads.insert(std::this_thread::get_id());
      }
      // Blocks while the value is false and returns at once if the gate is already open, so queued
      // tasks that start later pass straight through. The task ignores its context: only opening
      // the gate ends it, and that has to happen before Discovering is destroyed.
      gate_.open.wait(false);
      return core::Status{};
    });
    return {};
  }

 private:
  core::WorkerPool& pool_;
  Gate& gate_;
};

// Organisations published together share one pool of thread_count workers.
TEST_F(DiscoveringTest, BackgroundWalksShareOneBoundedPool) {
  GatedWalk::Gate gate;
  auto d = Discovering::New({{1h, 1h}, 2}, DiscoveringDeps{
                                               .vcd = location_,
                                               .states = *states_,
                                               .tracker = tracker_,
                                               .make_discoverer =
                                                   [&](core::WorkerPool& pool) {
                                                     return std::make_unique<GatedWalk>(pool, gate);
                                                   },
                                               .address = kAddress,
                                           });
  ASSERT_TRUE(d);
  // With two workers, at most two of the twelve tasks can stand at the gate while the others
  // queue. All twelve still count as background walks, and no call waits for a free worker.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE((*d)->DiscoverOrg("org-" + std::to_string(i), true));
  EXPECT_EQ((*d)->BackgroundWalks(), 12u);
  // The value has to change before the notification, since a woken waiter that still reads false
  // goes back to sleep.
  gate.open = true;
  gate.open.notify_all();
  ASSERT_TRUE(Eventually([&] { return (*d)->BackgroundWalks() == 0; }));
  std::lock_guard lock(gate.mutex);
  // An upper bound and not an equality, because the scheduler may let one worker take all the
  // tasks. A pool for each walk could show up to twelve threads.
  EXPECT_LE(gate.threads.size(), 2u);
}

}  // namespace
}  // namespace quillmark::sync
