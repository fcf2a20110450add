/*
 * Runs the sync engine built by Sync::New through whole cycles over a real object store, with
 * fakes for the walk, the organisation filter, the deletion tracker, the session and the
 * management service. The walk saves objects into the store, the synchronizer pushes the pending
 * ones, and the service's answer decides which of them are marked as synced. Engine holds all the
 * parts and a manual clock; a test arranges its data, starts the engine and moves the clock to
 * cause ticks and cycles. After each step the tests wait for both loops to sleep on the clock
 * again, since their work happens on other threads.
 */
#include "sync/sync.h"
#include "sync/synchronizer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/clock.h"
#include "fakes/eventually/eventually.h"
#include "fakes/log_capture/log_capture.h"
#include "fakes/management_service/fake_management_service.h"
#include "http/client.h"
#include "storage/test_store.h"
#include "sync_fakes.h"

namespace quillmark::sync {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using fakes::Eventually;
using object::ObjectType;

constexpr const char* kAddress = "https://vcd.example.test";
constexpr const char* kTenant = "tenant-7";
constexpr const char* kRight = "urn:vcloud:right:42";
// The organisation's id is appended to form the path that disables it.
const std::string kDisablePath = std::string("/vcds/") + kVcdUuid + "/synced_orgs/";

// A size above the length of the plain JSON pads the data to exactly that many bytes: the frame
// takes 10, so 2000 gives 1990 times 'x'. A smaller size is ignored, as with 10 for "vm-0", whose
// plain form has 13. Saving an id again with another size therefore changes its data and makes it
// pending.
object::ObjectToSave Obj(std::string id, ObjectType type, std::optional<std::string> org, std::size_t size = 0) {
  std::string data = R"({"id":")" + id + R"("})";
  if (data.size() < size) data = R"({"pad":")" + std::string(size - 10, 'x') + R"("})";
  return object::ObjectToSave{std::move(id), type, std::move(org), data, object::kVersionData, false};
}

// The engine over a real store and the fake management service, with the fake
// walk, filter, tracker and session, driven by the manual clock.
struct Engine {
  Engine() {
    db = storage::testing::MigratedDatabase(dir.File("store.db"));
    EXPECT_NE(db, nullptr);
    objects = storage::NewObjectRepository(db, clock);
    states = storage::NewDiscoveryStateRepository(db);
    auto started = fakes::FakeManagementService::Start();
    EXPECT_TRUE(started);
    fake = std::move(*started);
    // The second value is the byte budget of a push, here 1 MiB, enough for the small objects of
    // these tests to go together. The third is the delay after which the tuning is renewed.
    fake->SetSyncConfig({0s, 1 << 20, 1h});
    auto doer = std::make_shared<fakes::AddressDoer>(fake->Address(),
                                                     http::NewClient(http::Config{}, "test/1", core::SystemClock()));
    service = management::NewManagementService(doer);
    config.DelayOnError = 10s;
    config.OrgFilter.UpdateInterval = 1min;
    // The scan interval, the shorter interval after a failed cycle, and the thread count.
    config.Discovering = {{1h, 5min}, 2};
  }
  ~Engine() { Stop(); }

  // The parts and callbacks refer back to this Engine, so a Sync built from them must not outlive
  // it.
  SyncDeps Deps() {
    return SyncDeps{
        .clock = clock,
        .objects = *objects,
        .discovery_states = *states,
        .management = *service,
        .vcd = location,
        .describe_agent = [this]() -> core::Result<std::string> {
          // Read when the callback runs, so a test can set the failure after constructing Engine
          // but before New.
          if (describe_failure) return core::Fail(*describe_failure);
          return std::string(kTenant);
        },
        .org_backup_operator_right_id = kRight,
        .sync_parameters = {*core::Uuid::Parse("11111111-2222-3333-4444-555555555555"), "tenant"},
        .vcd_address = kAddress,
        .make_org_filter = [this](const OrgFilterConfig&, SyncedOrgsSource& source)
            -> core::Result<std::unique_ptr<OrgFilter>> {
          auto f = std::make_unique<FakeOrgFilter>(source);
          // The Sync takes ownership; the raw pointer lets tests announce updates and is valid as
          // long as the Sync lives.
          filter = f.get();
          return std::unique_ptr<OrgFilter>(std::move(f));
        },
        .make_org_delete_tracker = [this](DiscovererOrgFilter&, SyncedOrgsSource&) {
          return std::unique_ptr<OrgDeleteTracker>(std::make_unique<ForwardTracker>(tracker));
        },
        .make_discoverer =
            [this](core::WorkerPool& pool, DiscovererOrgFilter&) {
              return std::make_unique<FakeDiscoverer>(pool, *objects, inventory);
            },
    };
  }

  core::Result<std::unique_ptr<Sync>> New() { return Sync::New(config, Deps(), {}); }

  // Builds and runs the engine; returns once the first cycle ended and both loops wait.
  void Start() {
    auto made = New();
    ASSERT_TRUE(made) << made.error().Text();
    sync = std::move(*made);
    // The thread writes run_result when Run returns, so it may be read only after Stop has joined
    // the thread.
    runner = std::jthread([this](std::stop_token st) { run_result = sync->Run(st); });
    // The two waiters are the discovering loop and the synchronizer.
    ASSERT_TRUE(clock.AwaitWaiters(2));
  }
  void Stop() {
    // Makes a second call harmless: a test may stop the engine itself, and the destructor does so
    // again.
    if (!runner.joinable()) return;
    runner.request_stop();
    runner.join();
  }

  std::size_t Calls(const std::string& method, const std::string& path) {
    auto calls = fake->Calls();
    return std::count_if(calls.begin(), calls.end(),
                         [&](const fakes::RecordedCall& c) { return c.method == method && c.path == path; });
  }
  std::size_t Pushes() { return Calls("POST", "/sync/objects"); }
  std::string LastPushBody() {
    auto calls = fake->Calls();
    // Searches from the end because other requests, such as a renewal of the tuning, may follow
    // the last push.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->method == "POST" && it->path == "/sync/objects") return it->body;
    }
    return {};
  }
  // Moves the clock, which makes the synchronizer push once; returns once it waits again.
  void AdvanceAndPush(core::Duration d) {
    // Counted before the clock moves, because the synchronizer may push before Advance has
    // returned.
    const std::size_t before = Pushes();
    clock.Advance(d);
    ASSERT_TRUE(Eventually([&] { return Pushes() > before; }));
    // The push is recorded before its answer has been worked through. Once both loops sleep again
    // the marks are in the store and the test can read them.
    ASSERT_TRUE(clock.AwaitWaiters(2));
  }
  void TickAndPush() { AdvanceAndPush(Synchronizer::kTick); }
  std::vector<std::string> Pending() {
    auto loaded = objects->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, -1);
    EXPECT_TRUE(loaded);
    std::vector<std::string> ids;
    for (const auto& o : *loaded) ids.push_back(o.Id);
    // Sorted by id so that tests can compare without regard to age. Objects held back after a
    // refusal are listed as well, since they stay pending.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Keeps the order of arrival and repeats an id for each time it was received, which lets tests
  // count deliveries.
  std::vector<std::string> Received() {
    std::vector<std::string> ids;
    for (const auto& o : fake->ReceivedObjects()) ids.push_back(o.Id);
    return ids;
  }
  void Save(const object::ObjectToSave& o) { ASSERT_TRUE(objects->Save(o)); }

  // The engine owns its tracker; this one reports to the test's.
  struct ForwardTracker final : OrgDeleteTracker {
    explicit ForwardTracker(FakeTracker& t) : target(t) {}
    void DeleteOrgsDisabledOnManagementServerAndNotExistingOnVCD(const core::Context& ctx) override {
      target.DeleteOrgsDisabledOnManagementServerAndNotExistingOnVCD(ctx);
    }
    FakeTracker& target;
  };

  fakes::LogCapture logs;
  storage::testing::TempDir dir;
  core::ManualClock clock;
  std::shared_ptr<storage::Database> db;
  std::unique_ptr<storage::ObjectRepository> objects;
  std::unique_ptr<storage::DiscoveryStateRepository> states;
  std::unique_ptr<fakes::FakeManagementService> fake;
  std::shared_ptr<management::ManagementService> service;
  Config config;
  FakeLocation location;
  FakeTracker tracker;
  FakeInventory inventory;
  // Null until New has run the factory.
  FakeOrgFilter* filter = nullptr;
  std::optional<std::string> describe_failure;
  std::unique_ptr<Sync> sync;
  core::Status run_result;
  // Declared last and so destroyed first: the thread works on the members above.
  std::jthread runner;
};

class SyncTest : public ::testing::Test {
 protected:
  Engine e_;
};

TEST(SyncNewTest, StartUpFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> arrange;
    std::string error_prefix;
  };
  // One row spoils one step and expects the prefix of that step. The tuning has a prefix of its
  // own, as it is not reported as part of the module's init.
  const Case cases[] = {
      {"agent description", [](Engine& e) { e.describe_failure = "vesper down"; },
       "sync module init failed: vesper down"},
      {"session", [](Engine& e) { e.location.failure = "login refused"; },
       "sync module init failed: failed to get vCD ID: login refused"},
      {"location without @", [](Engine& e) { e.location.location = "site-only"; },
       "sync module init failed: failed to get vCD ID: invalid location ID: site-only"},
      {"location with a bad uuid", [](Engine& e) { e.location.location = "site@not-a-uuid"; },
       "sync module init failed: failed to get vCD ID: "},
      {"discovery settings", [](Engine& e) { e.config.Discovering.ThreadCount = 0; },
       "sync module init failed: failed to init discovering module: invalid discovering config: thread count is 0"},
      {"first tuning",
       [](Engine& e) { e.fake->Expect("POST", "/sync/config", {500, R"({"message":"no"})", {}}); },
       "can't get sync config: sync config failed: "},
  };
  for (const auto& c : cases) {
    // A fresh engine for each row keeps one row's fault from reaching the next.
    Engine e;
    c.arrange(e);
    auto made = e.New();
    ASSERT_FALSE(made) << c.name;
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(made.error().Text().rfind(c.error_prefix, 0), 0u) << c.name << ": " << made.error().Text();
  }
  Engine ok;
  ok.location.location = std::string("site@{") + kVcdUuid + "}";  // any standard form
  auto made = ok.New();
  ASSERT_TRUE(made) << made.error().Text();
  // The braces are accepted on input, but the identity gives the plain form.
  EXPECT_EQ((*made)->Identity().VcdID.String(), kVcdUuid);
  EXPECT_EQ((*made)->Identity().PartnerTenantID, kTenant);
}

TEST(SyncRunTest, AFilterThatCannotSeedEndsTheRun) {
  Engine e;
  e.fake->Expect("GET", std::string("/vcds/") + kVcdUuid + "/synced_orgs", {500, R"({"message":"no"})", {}});
  auto made = e.New();
  ASSERT_TRUE(made);
  // Runs on the test's own thread without a stop request, so it returns only because the seed
  // failed. Failures of later walks are logged and tried again instead.
  auto result = (*made)->Run({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text().rfind("initial discovery failed: failed to get synced vcd orgs: get synced orgs failed: ", 0),
            0u)
      << result.error().Text();
  // The seed comes before the first walk, so nothing was discovered.
  EXPECT_EQ(e.inventory.walks, 0);
}

TEST_F(SyncTest, FirstCycleThenEveryObjectIsPushedOnceAndEmptyPushesFollow) {
  e_.inventory.Set({Obj("org-1", ObjectType::kOrg, std::nullopt), Obj("user-1", ObjectType::kUser, "org-1"),
                    Obj("vm-1", ObjectType::kVm, "org-1")});
  e_.Start();
  EXPECT_EQ(e_.inventory.walks, 1);
  EXPECT_EQ(e_.tracker.runs, 1);
  // The state is stored once the walk has finished, together with the address and location it
  // belongs to.
  EXPECT_EQ(e_.states->Get().value(), (storage::DiscoveryState{kAddress, kDiscoveryFinished, kLocation}));
  EXPECT_EQ(e_.Pushes(), 0u);  // the first push waits for the first tick

  e_.TickAndPush();
  auto received = e_.Received();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"org-1", "user-1", "vm-1"}));
  EXPECT_TRUE(e_.Pending().empty());
  // The push is the last call so far. Its body must carry the identity of the sender along with
  // the objects.
  const auto body = e_.fake->Calls().back().body;
  for (const char* part : {"\"bas_partner_tenant_id\": \"tenant-7\"", "\"org_backup_operator_right_id\": \"urn:vcloud:right:42\"",
                           "\"vcd_id\": \"6f1c2e4a-0b3d-4c5e-9f60-7a8b9c0d1e2f\"",
                           "\"storage_id\": \"11111111-2222-3333-4444-555555555555\""}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
  }

  e_.TickAndPush();  // nothing pending: the push still goes, empty
  EXPECT_EQ(e_.Received().size(), 3u);
  EXPECT_NE(e_.fake->Calls().back().body.find("\"items\": []"), std::string::npos);

  // The closing messages are in the log only after the run has ended.
  e_.Stop();
  EXPECT_TRUE(e_.run_result);
  const auto text = e_.logs.Text();
  std::size_t at = 0;
  for (const char* msg : {"vCD objects sync engine started", "recurrent discovering mode started", "discovering started",
                          "discovering finished", "vCD objects synchronizer started", "vCD objects synchronizer stopped",
                          "vCD objects synchronizer finished", "recurrent discovering mode finished",
                          "vCD objects sync engine stopped"}) {
    // Each search begins where the previous message was found, so this checks the order of the
    // messages as well as their presence.
    at = text.find(std::string("\"msg\":\"") + msg + "\"", at);
    EXPECT_NE(at, std::string::npos) << msg;
  }
}

TEST(SyncBatchTest, TheBudgetBoundsLoadAndBatch) {
  struct Case {
    const char* name;
    std::int64_t budget;
    std::vector<std::size_t> sizes;
    std::size_t pushed;
    bool raw = false;  // the bytes are the objects' raw data
  };
  // With 3000 bytes three objects are loaded. The first brings the sum to 2000, the second to
  // 4000, which passes the budget but still goes, and the third stays. With 2048 two are loaded,
  // so the third waits although all three need only 300 bytes. A budget of zero still moves one
  // object per push, while a negative one moves none.
  const Case cases[] = {
      {"3000 bytes load 3, the second 2000 passes the sum and still goes", 3000, {2000, 2000, 2000, 2000}, 2},
      {"one KiB per object loaded", 2048, {100, 100, 100}, 2},
      {"zero budget loads one", 0, {100, 100}, 1},
      {"negative budget sends none", -1, {100}, 0},
      {"raw data counts like data", 3000, {2000, 2000, 2000, 2000}, 2, true},
  };
  for (const auto& c : cases) {
    Engine e;
    e.fake->SetSyncConfig({0s, c.budget, 1h});
    // Started with an empty inventory, so the objects saved below are the only ones and none is
    // pushed before the tick.
    e.Start();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto o = Obj("vm-" + std::to_string(i), ObjectType::kVm, "org-1", c.sizes[i]);
      if (c.raw) o.Version = object::kVersionRawData;
      e.Save(o);
      e.clock.Advance(1ms);  // created one after another
    }
    e.TickAndPush();
    EXPECT_EQ(e.Received().size(), c.pushed) << c.name;
    // What was not pushed must stay pending for later pushes.
    EXPECT_EQ(e.Pending().size(), c.sizes.size() - c.pushed) << c.name;
    if (c.pushed > 0) {
      EXPECT_EQ(e.Received().front(), "vm-0") << c.name;  // oldest first
    }
  }
}

TEST_F(SyncTest, TheServiceDecidesWhatIsMarkedAndWhenTheTuningIsRenewed) {
  e_.inventory.Set({Obj("vm-1", ObjectType::kVm, "org-1"), Obj("vm-2", ObjectType::kVm, "org-1")});
  e_.Start();
  ASSERT_EQ(e_.Calls("POST", "/sync/config"), 1u);  // at construction

  management::SyncObjectsResponse refuse;
  refuse.not_synced_ids = {"vm-2"};
  refuse.need_to_renew_config = true;
  // The answer holds for all following pushes until it is replaced.
  e_.fake->SetPushAnswer(refuse);
  e_.TickAndPush();
  // vm-1 was not named in the answer and is marked; vm-2 stays pending.
  EXPECT_EQ(e_.Pending(), std::vector<std::string>{"vm-2"});
  EXPECT_EQ(e_.Calls("POST", "/sync/config"), 2u);  // within the same tick

  e_.fake->SetPushAnswer({});
  e_.TickAndPush();  // the refused object sits out one push
  EXPECT_EQ(e_.Pending(), std::vector<std::string>{"vm-2"});
  e_.TickAndPush();  // and comes again
  EXPECT_TRUE(e_.Pending().empty());
  // The last push carries vm-2 alone, since vm-1 was marked two pushes ago.
  EXPECT_EQ(e_.fake->Calls().back().body.find("vm-1"), std::string::npos);
  EXPECT_NE(e_.fake->Calls().back().body.find("vm-2"), std::string::npos);
  EXPECT_EQ(e_.Calls("POST", "/sync/config"), 2u);

  // Renewal after its delay; a failed one keeps the old values and tries every tick.
  e_.fake->Expect("POST", "/sync/config", {500, R"({"message":"busy"})", {}});
  e_.AdvanceAndPush(1h);
  EXPECT_EQ(e_.Calls("POST", "/sync/config"), 3u);
  EXPECT_NE(e_.logs.Text().find("\"msg\":\"can't sync config\""), std::string::npos);
  e_.TickAndPush();
  EXPECT_EQ(e_.Calls("POST", "/sync/config"), 4u);
  e_.TickAndPush();
  EXPECT_EQ(e_.Calls("POST", "/sync/config"), 4u);
}

// Refused objects stay pending but back off, so the others keep flowing: one
// push out after the first refusal, twice as many after each further one, at
// most an hour.
TEST(SyncRefusalTest, RefusedObjectsBackOffAndTheRestFlows) {
  struct Case {
    const char* name;
    std::int64_t budget;
    std::vector<std::size_t> sizes;          // of vm-0, vm-1, ...
    std::vector<std::string> refused;        // always
    std::vector<std::vector<std::string>> pushes;  // ids sent by each push
  };
  const std::vector<std::string> kHeads = {"vm-0", "vm-1"};
  const std::vector<std::string> kNone;
  // Push 1 is refused, so the heads sit out push 2. Push 3 is refused again, so they sit out 4 and
  // 5 and return in 6. While they are held back the load reaches past them to the younger objects.
  // In the second row the budget loads one object, and vm-0 goes although its 5000 bytes exceed
  // it.
  const Case cases[] = {
      {"two refused at the head of a two-object load", 2048, {10, 10, 10, 10}, kHeads,
       {kHeads, {"vm-2", "vm-3"}, kHeads, kNone, kNone, kHeads}},
      {"one refused object larger than the budget", 1024, {5000, 10}, {"vm-0"},
       {{"vm-0"}, {"vm-1"}, {"vm-0"}, kNone, kNone, {"vm-0"}}},
  };
  for (const auto& c : cases) {
    Engine e;
    e.fake->SetSyncConfig({0s, c.budget, 1h});
    management::SyncObjectsResponse refuse;
    refuse.not_synced_ids = c.refused;
    // The answer names the refused ids on every push, even on those that do not carry them. Such a
    // mention must not lengthen the wait, or push 3 would come without them.
    e.fake->SetPushAnswer(refuse);
    e.Start();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      e.Save(Obj("vm-" + std::to_string(i), ObjectType::kVm, "org-1", c.sizes[i]));
      e.clock.Advance(1ms);
    }
    for (std::size_t p = 0; p < c.pushes.size(); ++p) {
      e.TickAndPush();
      const std::string body = e.LastPushBody();
      std::vector<std::string> sent;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        const std::string id = "vm-" + std::to_string(i);
        // The quotes belong to the search so that one id cannot match as the beginning of a longer
        // one.
        if (body.find('"' + id + '"') != std::string::npos) sent.push_back(id);
      }
      EXPECT_EQ(sent, c.pushes[p]) << c.name << ", push " << p + 1;
      // After the second push the refused objects are still waiting, so HeldBack must count
      // exactly them.
      if (p == 1) {
        EXPECT_EQ(e.sync->HeldBack(), c.refused.size()) << c.name;
      }
    }
    EXPECT_EQ(e.Pending(), c.refused) << c.name;
    EXPECT_NE(e.logs.Text().find("objects refused by the management service are held back"), std::string::npos)
        << c.name;
    // Held four pushes now, but never longer than an hour.
    e.AdvanceAndPush(Synchronizer::kMaxHoldBack);
    EXPECT_NE(e.LastPushBody().find("\"vm-0\""), std::string::npos) << c.name;
  }
}

TEST(SyncResyncTest, ResyncModes) {
  struct Case {
    const char* name;
    std::string mode;
    std::optional<std::string> org;
    std::optional<std::string> error;  // of the failed push
    std::size_t pending_after;         // of the two objects, both pushed once before
    const char* log;
  };
  // Both objects are synced before the answer comes. A full repush makes them pending again, which
  // gives 3 with vm-3. The other modes leave them synced, so vm-3 alone remains.
  const Case cases[] = {
      {"repush", "repush_objects", std::nullopt, std::nullopt, 2, "received a resync request of mode: repush_objects"},
      {"repush of one org", "repush_objects", "org-1", "can't perform resync: unsupported resync mode: repush + org id", 0,
       "failed to perform sync objects"},
      {"restart discovering", "restart_initial_discovering", std::nullopt, std::nullopt, 0,
       "RestartInitialDiscoveringResyncMode is deprecated and no longer supported"},
      {"unknown", "shuffle", std::nullopt, "can't perform resync: unsupported resync mode: shuffle", 0,
       "failed to perform sync objects"},
  };
  for (const auto& c : cases) {
    Engine e;
    e.inventory.Set({Obj("vm-1", ObjectType::kVm, "org-1"), Obj("vm-2", ObjectType::kVm, "org-1")});
    e.Start();
    e.TickAndPush();
    ASSERT_TRUE(e.Pending().empty()) << c.name;
    e.Save(Obj("vm-3", ObjectType::kVm, "org-1"));  // pending while the resync answer comes

    management::SyncObjectsResponse answer;
    answer.resync = c.mode;
    answer.org_id = c.org;
    // An id that was not in the push must not disturb the handling of the resync.
    answer.not_synced_ids = {"vm-9"};
    e.fake->SetPushAnswer(answer);
    e.TickAndPush();
    // Put back at once, or the next push would ask for a resync again.
    e.fake->SetPushAnswer({});
    // Nothing of the resync push is marked, whatever the mode.
    EXPECT_EQ(e.Pending().size(), c.pending_after + 1) << c.name;
    EXPECT_NE(e.logs.Text().find(c.log), std::string::npos) << c.name;
    if (c.error) {
      EXPECT_NE(e.logs.Text().find(*c.error), std::string::npos) << c.name;
      // The synchronizer pauses for delay_on_error: no push until it has passed.
      const std::size_t pushes = e.Pushes();
      // One tick is shorter than the pause, so the loop goes back to sleep without pushing.
      e.clock.Advance(Synchronizer::kTick);
      ASSERT_TRUE(e.clock.AwaitWaiters(2));
      EXPECT_EQ(e.Pushes(), pushes) << c.name;
      e.AdvanceAndPush(e.config.DelayOnError);
    } else {
      // Without an error there is no pause, and the next tick already pushes.
      e.TickAndPush();
    }
    EXPECT_TRUE(e.Pending().empty()) << c.name;
  }
}

TEST_F(SyncTest, AServiceThatRefusesPushesForAWhileLosesNothing) {
  e_.inventory.Set({Obj("vm-1", ObjectType::kVm, "org-1"), Obj("vm-2", ObjectType::kVm, "org-1")});
  e_.Start();
  // Each canned reply is used up by one push, so the first two attempts fail and the third gets
  // through.
  e_.fake->Expect("POST", "/sync/objects", {503, R"({"message":"later"})", {}});
  e_.fake->Expect("POST", "/sync/objects", {503, R"({"message":"later"})", {}});
  e_.TickAndPush();
  EXPECT_NE(e_.logs.Text().find("\"msg\":\"failed to perform sync objects\""), std::string::npos);
  EXPECT_NE(e_.logs.Text().find("can't sync objects: sync objects failed: "), std::string::npos);
  e_.Save(Obj("vm-3", ObjectType::kVm, "org-1"));  // a change while the service refuses
  e_.AdvanceAndPush(e_.config.DelayOnError);        // the pause ends: refused once more
  e_.AdvanceAndPush(e_.config.DelayOnError);
  auto received = e_.Received();
  std::sort(received.begin(), received.end());
  // Every object arrived exactly once, including the one saved between the refusals.
  EXPECT_EQ(received, (std::vector<std::string>{"vm-1", "vm-2", "vm-3"}));
  EXPECT_TRUE(e_.Pending().empty());
}

TEST_F(SyncTest, ARemovedOrganisationIsDisabledUntilTheServiceTakesItAndItsOwnChangeIsNotPushed) {
  e_.inventory.Set({Obj("org-1", ObjectType::kOrg, std::nullopt), Obj("user-1", ObjectType::kUser, "org-1")});
  e_.Start();
  e_.TickAndPush();
  // The new size changes the data, which makes both objects pending again after the first push.
  e_.Save(Obj("org-1", ObjectType::kOrg, std::nullopt, 64));  // changed: pending
  e_.Save(Obj("user-1", ObjectType::kUser, "org-1", 64));

  e_.fake->Expect("POST", kDisablePath + "org-1", {500, R"({"message":"no"})", {}});
  std::atomic<bool> taken{false};
  e_.filter->Announce({"org-1", true}, &taken);
  // Taking the update comes before the request to the service, so the failed attempt has to be
  // awaited separately.
  ASSERT_TRUE(Eventually([&] { return taken.load(); }));
  ASSERT_TRUE(Eventually([&] { return e_.Calls("POST", kDisablePath + "org-1") == 1; }));
  ASSERT_TRUE(e_.clock.AwaitWaiters(2));  // the synchronizer sleeps before its next attempt
  EXPECT_NE(e_.logs.Text().find("failed to disable the org: disable organization with id org-1 failed: "),
            std::string::npos);
  EXPECT_NE(e_.logs.Text().find(". reattempt after 1m0s"), std::string::npos);

  const std::size_t pushes = e_.Pushes();
  e_.clock.Advance(Synchronizer::kTick);  // busy retrying: no push
  ASSERT_TRUE(e_.clock.AwaitWaiters(2));
  EXPECT_EQ(e_.Pushes(), pushes);

  e_.AdvanceAndPush(Synchronizer::kDisableRetryDelay);  // disabled, then the kept tick pushes
  EXPECT_EQ(e_.fake->DisabledOrgs(), std::vector<std::string>{"org-1"});
  // org-1 is no longer pending although its change was not sent: disabling it settles the
  // organisation's own object.
  EXPECT_TRUE(e_.Pending().empty());
  auto received = e_.Received();
  EXPECT_EQ(std::count(received.begin(), received.end(), "org-1"), 1);  // its own change stays back
  // Once at the first push and once with its change. Objects inside the disabled organisation
  // still go out.
  EXPECT_EQ(std::count(received.begin(), received.end(), "user-1"), 2);
}

TEST_F(SyncTest, AnAddedOrganisationIsWalkedWithForceAndAFailedUpdateIsAppliedLater) {
  e_.inventory.Set({Obj("org-2", ObjectType::kOrg, std::nullopt), Obj("vm-2", ObjectType::kVm, "org-2")});
  e_.Start();
  e_.TickAndPush();
  ASSERT_TRUE(e_.Pending().empty());

  // Fails the first DiscoverOrg and is cleared by it, so the retry succeeds.
  e_.inventory.org_failure = "cloud down";
  std::atomic<bool> taken{false};
  e_.filter->Announce({"org-2", false}, &taken);
  ASSERT_TRUE(Eventually([&] { return taken.load(); }));
  ASSERT_TRUE(Eventually([&] {
    return e_.logs.Text().find(
               "failed to discover org: failed to perform initial discovery: processing cloud failed: cloud down") !=
           std::string::npos;
  }));
  // An ordinary tick pushes but does not repeat the update, which waits for its own retry delay.
  // The fake records only walks that did not fail, so the list is still empty.
  e_.TickAndPush();
  EXPECT_TRUE(e_.inventory.org_walks.empty());

  e_.AdvanceAndPush(Synchronizer::kOrgUpdateRetryDelay);
  // The walk goes on in the background; its unchanged objects are forced out again,
  // whenever it gets to them.
  ASSERT_TRUE(Eventually([&] {
    // Two objects from the first push and the same two forced out again make four. Until then each
    // poll causes another tick, as the walk may save its objects after a push has gone.
    if (e_.Received().size() >= 4) return true;
    e_.TickAndPush();
    return false;
  }));
  {
    // The fake walk appends to this list on the synchronizer's side, so it is read under the same
    // mutex.
    std::lock_guard lock(e_.inventory.mutex);
    ASSERT_EQ(e_.inventory.org_walks.size(), 1u);
    // Force is what makes objects with unchanged data pending again.
    EXPECT_EQ(e_.inventory.org_walks[0], std::make_pair(std::string("org-2"), true));
  }
  auto received = e_.Received();
  EXPECT_EQ(std::count(received.begin(), received.end(), "org-2"), 2);
  EXPECT_EQ(std::count(received.begin(), received.end(), "vm-2"), 2);
  EXPECT_TRUE(e_.Pending().empty());
}

TEST_F(SyncTest, CyclesFollowTheScanIntervalsAndALongCycleIsFollowedAtOnce) {
  e_.Start();
  // Waits for the walk and then for both loops to sleep. Advancing the clock before the loop has
  // set its next wait would spoil the intervals that follow.
  auto cycle_after = [&](core::Duration d, int expected_walks) {
    e_.clock.Advance(d);
    ASSERT_TRUE(Eventually([&] { return e_.inventory.walks == expected_walks; })) << expected_walks;
    ASSERT_TRUE(e_.clock.AwaitWaiters(2));
  };
  cycle_after(1h, 2);
  // Set while the loops sleep, so the next walk is the first to see it.
  e_.inventory.walk_failure = "vdc gone";
  cycle_after(1h, 3);
  EXPECT_NE(e_.logs.Text().find("recurrent discovering failed: failed to perform initial discovery: processing cloud "
                                "failed: discovering failed: vdc gone"),
            std::string::npos);
  e_.inventory.walk_failure.reset();
  cycle_after(5min, 4);  // the interval on error
  // The 59 minutes and the one after them add up to the full scan interval.
  e_.clock.Advance(59min);
  cycle_after(1min, 5);  // back to the scan interval

  // A cycle that takes two hours: a warning, and the next one at once.
  std::atomic<bool> slow{true};
  e_.inventory.during_walk = [&] {
    // The exchange lets the first walk alone move the clock. If each walk took two hours, one
    // cycle would follow another without end.
    if (slow.exchange(false)) e_.clock.Advance(2h);
  };
  // One advance gives two walks: the sixth takes two hours, longer than the interval of one, so
  // the seventh follows without a wait.
  cycle_after(1h, 7);
  EXPECT_NE(e_.logs.Text().find("vCD discovering took longer than scan interval. The next vCD discovering started "
                                "immediately. If it's not desired, please change \\\"scan_interval\\\" config value."),
            std::string::npos);
  EXPECT_NE(e_.logs.Text().find("\"duration\":\"2h0m0s\""), std::string::npos);
  EXPECT_NE(e_.logs.Text().find("\"scan_interval\":\"1h0m0s\""), std::string::npos);
}

}  // namespace
}  // namespace quillmark::sync
