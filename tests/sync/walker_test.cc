// Whole walks through the sync engine: the fake Cloud Director, the fake
// management service and a real SQLite file, moved by the manual clock.

#include "sync/walker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_set>
#include <mutex>
#include <utility>
#include <set>

#include "core/clock.h"
#include "fakes/eventually/eventually.h"
#include "fakes/log_capture/log_capture.h"
#include "fakes/management_service/fake_management_service.h"
#include "fakes/vcd/fake_vcd.h"
#include "http/client.h"
#include "storage/test_store.h"
#include "sync/sync.h"
#include "sync/synchronizer.h"
#include "sync_fakes.h"
#include "vcd_client/connect.h"
#include "vcd_client/open_api.h"

namespace quillmark::sync {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using fakes::FakeVcd;
using object::ObjectType;

constexpr std::int64_t kBudget = 16 * 1024;  // bytes per push; at most 16 objects loaded
// Rescan moves the clock by this much unless told otherwise, which makes the next walk due after a
// complete one.
constexpr core::Duration kScan = 1h;

// The inventory the walk must store, computed from the fake's own lists.
struct Expected {
  std::map<std::string, ObjectType> objects;
  std::vector<std::string> orgs;
  std::vector<std::string> skipped_vms;
};

// Has to visit the VMs in the order in which the fake numbers them, because the skipped ones are
// found by counting. The result is a snapshot: later changes to the fake do not reach it.
Expected Expect(const FakeVcd& vcd, int vm_without_extension_every) {
  Expected e;
  e.objects[std::string(kVCloudObjectID)] = ObjectType::kVcd;
  for (const auto& id : vcd.VimServerIds()) e.objects[id] = ObjectType::kVCenter;
  int serial = 0;
  for (const auto& org : vcd.OrgIds()) {
    // Leaves out the organisation with its roles, users, VDCs and what they hold, not just its own
    // record.
    if (vcd.OrgName(org) == "System") continue;  // the plug-in is not published there
    e.orgs.push_back(org);
    e.objects[org] = ObjectType::kOrg;
    for (const auto& id : vcd.RoleIds(org)) e.objects[id] = ObjectType::kRole;
    for (const auto& id : vcd.UserIds(org)) e.objects[id] = ObjectType::kUser;
    for (const auto& vdc : vcd.VdcIds(org)) {
      e.objects[vdc] = ObjectType::kVdc;
      for (const auto& vapp : vcd.VAppIds(vdc)) {
        e.objects[vapp] = ObjectType::kVApp;
        for (const auto& vm : vcd.VmIds(vapp)) {
          // The count runs on across vApps, VDCs and organisations and starts at 1. With a value
          // of 3, VMs 3, 6 and 9 are skipped, so the first two VMs of the inventory are stored.
          // Zero turns skipping off.
          ++serial;
          if (vm_without_extension_every > 0 && serial % vm_without_extension_every == 0) {
            e.skipped_vms.push_back(vm);
          } else {
            e.objects[vm] = ObjectType::kVm;
          }
        }
      }
    }
  }
  return e;
}

// The store with a hook that runs after each push load, before the change marks
// are copied: the window in which a save races the push.
class HookedRepository final : public storage::ObjectRepository {
 public:
  // Keeps a reference, so the wrapped repository must outlive this one.
  explicit HookedRepository(storage::ObjectRepository& inner) : inner_(inner) {}
  core::Result<std::optional<object::Object>> LoadById(std::string_view id) override { return inner_.LoadById(id); }
  core::Status Save(const object::ObjectToSave& o) override { return inner_.Save(o); }
  core::Status SaveAll(std::span<const object::ObjectToSave> objects) override { return inner_.SaveAll(objects); }
  core::Status SaveMarkingOrgUsers(const object::ObjectToSave& o, std::string_view org) override {
    return inner_.SaveMarkingOrgUsers(o, org);
  }
  core::Result<object::Timestamp> StoreTime() override { return inner_.StoreTime(); }
  core::Status DeleteByOrgIDWhereLtUpdated(std::string_view org, object::Timestamp threshold) override {
    return inner_.DeleteByOrgIDWhereLtUpdated(org, threshold);
  }
  core::Status DeleteWithOrgByOrgID(std::string_view org) override { return inner_.DeleteWithOrgByOrgID(org); }
  core::Status MarkOrgUsersAsUnsynced(std::string_view org) override { return inner_.MarkOrgUsersAsUnsynced(org); }
  core::Status Clean() override { return inner_.Clean(); }
  core::Result<std::vector<object::Object>> LoadNotSyncedOrderCreatedAscUpdatedAsc(bool with_deleted,
                                                                                   std::int64_t limit) override {
    // The result is taken before the hook runs. A save made by the hook is therefore missing from
    // the returned list, just as if another thread had saved after the load.
    auto loaded = inner_.LoadNotSyncedOrderCreatedAscUpdatedAsc(with_deleted, limit);
    AfterLoad();
    return loaded;
  }
  core::Result<std::vector<object::Object>> LoadNotSyncedOrderCreatedAscUpdatedAsc(
      bool with_deleted, std::int64_t limit, const std::unordered_set<std::string>& excluded) override {
    auto loaded = inner_.LoadNotSyncedOrderCreatedAscUpdatedAsc(with_deleted, limit, excluded);
    AfterLoad();
    return loaded;
  }
  core::Status CopyUpdatedAtFromObjectToSyncState(const std::vector<object::Object>& objects) override {
    return inner_.CopyUpdatedAtFromObjectToSyncState(objects);
  }
  core::Status MarkAsSynced(const object::Object& o) override { return inner_.MarkAsSynced(o); }
  core::Status MarkBatchAsSynced(const std::vector<object::Object>& objects) override {
    return inner_.MarkBatchAsSynced(objects);
  }
  core::Status MarkAllAsUnsynced() override { return inner_.MarkAllAsUnsynced(); }

  // Guards after_load, which the test sets while the engine's push loop may be loading.
  std::mutex mutex;
  std::function<void()> after_load;  // once

 private:
  void AfterLoad() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      // Taking the hook out under the lock makes it run once even if two loads meet here. It is
      // called after the lock is released, so a slow hook does not hold up a thread that wants the
      // mutex, and a hook may set the next one without a deadlock.
      hook = std::exchange(after_load, nullptr);
    }
    if (hook) hook();
  }

  storage::ObjectRepository& inner_;
};

struct World {
  // `variant` is "xml", "json", or one of them with the real service's untidy
  // habits: "json-nulls" (absent members as null), "xml-rebound" (namespace
  // prefixes bound again on each element).
  World(const std::string& variant, std::int64_t threads, fakes::VcdDescription inventory = {})
      : api(variant.substr(0, variant.find('-'))) {
    // Overrides whatever the caller's inventory says. The same number goes to Expect below, so
    // that the fake and the expectation agree on which VMs lack the section.
    inventory.vm_without_extension_every = 3;
    FakeVcd::Options options;
    options.inventory = inventory;
    options.json_nulls = variant == "json-nulls";
    options.rebound_prefixes = variant == "xml-rebound";
    auto started = FakeVcd::Start(options);
    EXPECT_TRUE(started) << started.error().Text();
    vcd = std::move(*started);
    http::Config http_config;
    // The client has to trust the certificate authority of the fake server, or the connection
    // fails.
    http_config.ca_file = vcd->CaFile();
    auto connected = vcd_client::Connect(vcd->BaseUrl(), vcd->Login(), vcd->Password(), api,
                                         http::NewClient(http_config, "quillmark-test/1", core::SystemClock()));
    // HTTP runs on the system clock. Moving the manual clock therefore touches the engine and the
    // store, but not the network client's own timing.
    EXPECT_TRUE(connected) << connected.error().Text();
    connection = std::move(*connected);
    open_api = vcd_client::NewOpenAPI(connection);
    location = std::make_unique<SessionLocation>(*connection.client);

    db = storage::testing::MigratedDatabase(dir.File("store.db"));
    objects = storage::NewObjectRepository(db, clock);
    // The engine loads its pushes through this wrapper, while the walk's sink and the test helpers
    // use the inner repository. A check such as Pending thus cannot use up a hook meant for a
    // push.
    hooked = std::make_unique<HookedRepository>(*objects);
    states = storage::NewDiscoveryStateRepository(db);
    auto made = VcdRepository::New(*objects, api);
    EXPECT_TRUE(made);
    repo = std::move(*made);

    auto fake = fakes::FakeManagementService::Start();
    EXPECT_TRUE(fake);
    service = std::move(*fake);
    service->SetSyncConfig({0s, kBudget, 24h});
    // Computed before the engine starts and before a test changes the inventory. A VM added later
    // is not in it, and one deleted later still is.
    expected = Expect(*vcd, inventory.vm_without_extension_every);
    std::vector<management::SyncedOrg> enabled;
    for (const auto& id : expected.orgs) enabled.push_back({id, vcd->OrgName(id)});
    service->SetSyncedOrgs(true, enabled);
    auto doer = std::make_shared<fakes::AddressDoer>(
        service->Address(), http::NewClient(http::Config{}, "quillmark-test/1", core::SystemClock()));
    management = management::NewManagementService(doer);

    config.DelayOnError = 10s;
    config.OrgFilter.UpdateInterval = 24h;
    // The first interval follows a complete walk, the 5 minutes follow a failed one.
    config.Discovering = {{kScan, 5min}, threads};
  }
  ~World() { Stop(); }

  // The result refers to members of this World and its lambdas capture this, so the World must
  // outlive the engine built from it.
  SyncDeps Deps() {
    return SyncDeps{
        .clock = clock,
        .objects = *hooked,
        .discovery_states = *states,
        .management = *management,
        .vcd = *location,
        .describe_agent = []() -> core::Result<std::string> { return std::string("tenant-1"); },
        .org_backup_operator_right_id = "urn:vcloud:right:1",
        .sync_parameters = {*core::Uuid::Parse("11111111-2222-3333-4444-555555555555"), "tenant"},
        .vcd_address = vcd->BaseUrl(),
        .make_org_filter = [this](const OrgFilterConfig&, SyncedOrgsSource& source)
            -> core::Result<std::unique_ptr<OrgFilter>> {
          auto f = std::make_unique<testing::FakeOrgFilter>(source);
          // The engine owns the filter. The raw pointer kept here lets a test change the set of
          // organisations; it is null until the engine has been created.
          filter = f.get();
          return std::unique_ptr<OrgFilter>(std::move(f));
        },
        .make_org_delete_tracker = [](DiscovererOrgFilter&, SyncedOrgsSource&) {
          return std::unique_ptr<OrgDeleteTracker>(std::make_unique<testing::FakeTracker>());
        },
        .make_discoverer =
            [this](core::WorkerPool& pool, DiscovererOrgFilter& engine_filter) {
              // Counted when the engine asks for a walker, which is the beginning of a cycle and
              // not its end. Rescan relies on that.
              ++walks;
              return NewWalker(pool, WalkerDeps{
                                         .client = *connection.client,
                                         .open_api = *open_api,
                                         .xml = connection.cloud_api_xml,
                                         .filter = engine_filter,
                                         .publish = [this](const vcd_client::AdminOrg& org) -> core::Status {
                                           // The hook is copied under the lock and called outside
                                           // it. It may step the clock, change the filter or ask
                                           // for a stop, and none of that should happen while
                                           // other workers wait for the mutex.
                                           std::function<void(const std::string&)> hook;
                                           {
                                             std::lock_guard lock(mutex);
                                             published.push_back(org.ID());
                                             hook = on_publish;
                                           }
                                           if (hook) hook(org.ID());
                                           return {};
                                         },
                                         .sink = *repo,
                                     });
            },
    };
  }

  // Runs the engine; returns once the first cycle ended and both loops wait.
  void Start() {
    auto made = Sync::New(config, Deps(), {});
    ASSERT_TRUE(made) << made.error().Text();
    sync = std::move(*made);
    // The engine runs on its own thread, with the stop token of the jthread as its signal to end.
    // The result may be read once the thread has been joined.
    runner = std::jthread([this](std::stop_token st) { run_result = sync->Run(st); });
    ASSERT_TRUE(clock.AwaitWaiters(2, 60s));
  }
  void Stop() {
    // Makes the call harmless when the engine was not started or a test has already joined the
    // thread, since the destructor calls Stop as well.
    if (!runner.joinable()) return;
    runner.request_stop();
    runner.join();
  }

  // Picks the pushes out of the recorded calls, because the service also receives other requests
  // from the engine.
  std::vector<fakes::RecordedCall> PushCalls() {
    std::vector<fakes::RecordedCall> pushes;
    for (auto& c : service->Calls()) {
      if (c.method == "POST" && c.path == "/sync/objects") pushes.push_back(std::move(c));
    }
    return pushes;
  }
  // Ticks until nothing is pending (or a bound).
  void PushAll() {
    // Does not tick at all when nothing is pending. At up to 16 objects a push, 500 ticks are
    // enough for 8000 objects; the check below fails if the bound is reached with work left.
    for (int i = 0; i < 500 && !Pending().empty(); ++i) Tick();
    EXPECT_TRUE(Pending().empty());
  }
  // Objects the service received since it had received `mark`.
  std::vector<object::Object> ReceivedSince(std::size_t mark) {
    // The mark is a count of objects, not of pushes. It is capped at the current size so that the
    // start iterator cannot pass the end.
    auto all = service->ReceivedObjects();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }
  void Tick() {
    // The count has to be taken before the clock moves, as the push may arrive at once. A tick
    // expects a push call even with nothing pending, so a loop that has stalled is noticed.
    const std::size_t before = PushCalls().size();
    clock.Advance(Synchronizer::kTick);
    ASSERT_TRUE(Eventually([&] { return PushCalls().size() > before; }));
    // The call is recorded before the engine has handled the answer. Waiting until both loops
    // sleep again ensures that the objects were marked as synced before the test looks.
    ASSERT_TRUE(clock.AwaitWaiters(2, 60s));
  }
  // Moves the clock to the next cycle and waits until it ended, complete or not.
  void Rescan(core::Duration after = kScan) {
    const int before = walks;
    clock.Advance(after);
    // The new walk has to be seen first. Just after the clock moves both loops may still count as
    // waiters, so the second condition alone could pass before the walk began.
    ASSERT_TRUE(Eventually([&] { return walks > before; }));
    ASSERT_TRUE(Eventually([&] { return clock.Waiters() >= 2; }, 60s));
  }
  // True only if the stored state says finished and both loops are at rest. A failed walk leaves
  // the state at started, so this tells the two outcomes apart after Rescan.
  bool Walked() {
    auto state = states->Get();
    return state && *state && (*state)->State == kDiscoveryFinished && clock.Waiters() >= 2;
  }
  // Includes tombstones, which have to be pushed like live objects. The ids come in the order of
  // creation and update, so a comparison with a vector depends on that order.
  std::vector<std::string> Pending() {
    auto loaded = objects->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, -1);
    EXPECT_TRUE(loaded);
    std::vector<std::string> ids;
    for (const auto& o : *loaded) ids.push_back(o.Id);
    return ids;
  }
  object::Object Load(const std::string& id) {
    auto o = objects->LoadById(id);
    EXPECT_TRUE(o && *o) << id;
    return o && *o ? **o : object::Object{};
  }

  // The variant up to its first dash: "json-nulls" gives "json". Without a dash, find returns npos
  // and substr keeps the whole name.
  std::string api;  // "xml" or "json"
  fakes::LogCapture logs;
  storage::testing::TempDir dir;
  core::ManualClock clock;
  std::unique_ptr<FakeVcd> vcd;
  vcd_client::Connection connection;
  std::unique_ptr<vcd_client::OpenAPI> open_api;
  // Made from the client inside connection, so it is declared after it and destroyed before it.
  // The same order holds for the repositories and the database below.
  std::unique_ptr<SessionLocation> location;
  std::shared_ptr<storage::Database> db;
  std::unique_ptr<storage::ObjectRepository> objects;
  std::unique_ptr<HookedRepository> hooked;  // what the engine uses
  std::unique_ptr<storage::DiscoveryStateRepository> states;
  std::unique_ptr<VcdRepository> repo;
  std::unique_ptr<fakes::FakeManagementService> service;
  std::shared_ptr<management::ManagementService> management;
  Expected expected;
  Config config;
  // Owned by the engine and valid as long as sync is.
  testing::FakeOrgFilter* filter = nullptr;
  // Shared by the walk's worker threads and the test for published and on_publish.
  std::mutex mutex;
  std::vector<std::string> published;
  std::function<void(const std::string&)> on_publish;  // runs in the walk, per organisation
  // Atomic because the engine's thread raises it while the test polls it.
  std::atomic<int> walks{0};
  std::unique_ptr<Sync> sync;
  core::Status run_result;
  // Declared last and so destroyed first: the thread uses sync and the members above it.
  std::jthread runner;
};

// Drops order and repeats, so a comparison says which objects were pushed but not how often.
std::set<std::string> Ids(const std::vector<object::Object>& objects) {
  std::set<std::string> ids;
  for (const auto& o : objects) ids.insert(o.Id);
  return ids;
}

// The parameter is the variant name handed to World.
class WalkTest : public ::testing::TestWithParam<std::string> {};

// Both variants store the same objects; one worker is enough for a whole walk.
TEST_P(WalkTest, FirstWalkStoresTheInventoryAndPushesEachObjectOnceWithinTheBudget) {
  World w(GetParam(), 1);
  w.Start();
  ASSERT_TRUE(w.Walked());
  // Without at least one skipped VM the checks on skipping below would pass without testing
  // anything.
  ASSERT_FALSE(w.expected.skipped_vms.empty());
  const std::string api = w.api;

  // Every expected object, of its type, in the variant's form; nothing else.
  const auto pending = w.Pending();
  // No tick has run yet, so nothing has been pushed and the pending list stands for the whole
  // inventory.
  EXPECT_EQ(std::set<std::string>(pending.begin(), pending.end()).size(), w.expected.objects.size());
  for (const auto& [id, type] : w.expected.objects) {
    const auto o = w.Load(id);
    EXPECT_EQ(o.Type, type) << id;
    // A VDC is kept as raw data under both variants; the other types follow the variant.
    const bool raw = type == ObjectType::kVdc || api == "json";
    EXPECT_EQ(o.Version, raw ? object::kVersionRawData : object::kVersionData) << id;
    EXPECT_EQ(o.RawData.has_value(), raw) << id;
    const bool org_less = type == ObjectType::kOrg || type == ObjectType::kVcd || type == ObjectType::kVCenter;
    EXPECT_EQ(o.OrgId.has_value(), !org_less) << id;
  }
  for (const auto& vm : w.expected.skipped_vms) {
    // The lookup succeeds but finds nothing: a skipped VM is not stored at all, which differs from
    // being stored as a tombstone.
    EXPECT_FALSE(*w.objects->LoadById(vm)) << vm;
  }
  EXPECT_NE(w.logs.Text().find("has no extension data. discovering of this vm will be skipped."), std::string::npos);
  // One call per organisation, with none for the excluded "System".
  EXPECT_EQ(w.published.size(), w.expected.orgs.size());

  // A VDC keeps only the storage profiles that apply to VMs, and its vApps.
  const std::string org = w.expected.orgs[0];
  const std::string vdc_id = w.vcd->VdcIds(org)[0];
  const auto vdc = nlohmann::json::parse(*w.Load(vdc_id).RawData);
  EXPECT_EQ(vdc["storage_profiles"].size(), 1u) << vdc.dump();
  // Comparing the arrays whole also checks that the vApps keep the order in which the fake lists
  // them.
  EXPECT_EQ(vdc["vapp_ids"], nlohmann::json(w.vcd->VAppIds(vdc_id))) << vdc.dump();
  EXPECT_EQ(vdc["sizing_policies"].size(), 2u) << vdc.dump();

  // Pushes: every object exactly once, each batch within the budget.
  w.PushAll();
  const auto pushed = w.ReceivedSince(0);
  std::map<std::string, int> times;
  for (const auto& o : pushed) ++times[o.Id];
  EXPECT_EQ(times.size(), w.expected.objects.size());
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id;
  for (const auto& call : w.PushCalls()) {
    const auto items = nlohmann::json::parse(call.body)["items"];
    // 16384 / 1024 gives the limit of 16 objects a push.
    EXPECT_LE(items.size(), static_cast<std::size_t>(kBudget / 1024));
    std::size_t sum = 0;
    // The last item is left out because it may be the one that crosses the budget. Sizes of 10000,
    // 6000 and 5000 pass: the first two make 16000, within 16384, although the three together make
    // 21000. Writing i + 1 < size also keeps an empty push from wrapping below zero, as size - 1
    // would.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) sum += items[i]["data"].get<std::string>().size();
    EXPECT_LE(sum, static_cast<std::size_t>(kBudget));
  }

  // An unchanged walk pushes nothing.
  w.Rescan();
  EXPECT_TRUE(w.Walked());
  EXPECT_TRUE(w.Pending().empty());
  EXPECT_TRUE(w.ReceivedSince(pushed.size()).empty());
}

INSTANTIATE_TEST_SUITE_P(Variants, WalkTest, ::testing::Values("xml", "json", "json-nulls", "xml-rebound"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string name = p.param;
                           // Test names may hold only letters, digits and underscores, so
                           // "json-nulls" becomes "json_nulls".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(WalkChangesTest, WhatChangesBetweenWalksIsPushedAndWhatVanishedIsTombstoned) {
  World w("xml", 4, {.orgs = 2, .vdcs_per_org = 2});
  w.Start();
  w.PushAll();

  const std::string org = w.expected.orgs[0];
  const auto vdcs = w.vcd->VdcIds(org);
  const auto vapps = w.vcd->VAppIds(vdcs[0]);
  const auto vms = w.vcd->VmIds(vapps[0]);
  // The test changes the first VM and deletes the second, so both must exist.
  ASSERT_GE(vms.size(), 2u);
  // The first VM of the inventory has its extension section (every third lacks it).
  auto added = w.vcd->AddVm(vapps[0], {"added", 2, 2048, true});
  ASSERT_TRUE(added) << added.error().Text();
  ASSERT_TRUE(w.vcd->ChangeVm(vms[0], {"renamed", 4, 8192, true}));
  ASSERT_TRUE(w.vcd->DeleteVm(vms[1]));
  const std::string moved = w.vcd->VAppIds(vdcs[1])[0];
  // Changes the vApp lists of both VDCs, which is why both are expected in the push.
  ASSERT_TRUE(w.vcd->MoveVApp(moved, vdcs[0]));
  const std::string role = w.vcd->RoleIds(org)[0];
  ASSERT_TRUE(w.vcd->RenameRole(role, "Organisation Administrator"));

  // Taken when nothing is pending and before the next walk, so what arrives after it stems from
  // the changes above.
  const std::size_t mark = w.service->ReceivedObjects().size();
  w.Rescan();
  EXPECT_TRUE(w.Walked());
  w.PushAll();
  const auto pushed = w.ReceivedSince(mark);
  // The organisation lists its roles by name; the moved vApp and its VMs name their VDC.
  std::set<std::string> want = {*added, vms[0], vms[1], vdcs[0], vdcs[1], vapps[0], role, org, moved};
  // Some of the moved VMs may lack the extension section. Those were not stored, so they must not
  // be expected here.
  for (const auto& vm : w.vcd->VmIds(moved)) {
    if (w.expected.objects.contains(vm)) want.insert(vm);
  }
  for (const auto& user : w.vcd->UserIds(org)) want.insert(user);  // re-marked by the role change
  EXPECT_EQ(Ids(pushed), want);
  for (const auto& o : pushed) {
    // Checks both directions: the deleted VM arrives as a tombstone, and nothing else that was
    // pushed does.
    EXPECT_EQ(o.DeletedAt.has_value(), o.Id == vms[1]) << o.Id;
  }
  // The moved vApp is seen again under its new VDC: live, same object.
  EXPECT_FALSE(w.Load(moved).DeletedAt);
  const auto vdc0 = nlohmann::json::parse(*w.Load(vdcs[0]).RawData);
  EXPECT_NE(std::find(vdc0["vapp_ids"].begin(), vdc0["vapp_ids"].end(), moved), vdc0["vapp_ids"].end());
}

TEST(WalkChangesTest, AFailedWalkTombstonesNothing) {
  World w("xml", 2);
  w.Start();
  w.PushAll();
  const std::string org = w.expected.orgs[0];
  const std::string vdc = w.vcd->VdcIds(org)[0];
  const auto vapps = w.vcd->VAppIds(vdc);
  const auto vms = w.vcd->VmIds(vapps[0]);
  ASSERT_TRUE(w.vcd->DeleteVm(vms[0]));
  // The other vApp cannot be read: its VMs are not seen this walk.
  const std::string uuid = vapps[1].substr(vapps[1].rfind(':') + 1);
  // The request path uses the part of the id after its last colon, so "urn:vcloud:vapp:abc" is
  // read from "/api/vApp/vapp-abc". A count of -1 keeps the fault in force until ClearFaults.
  fakes::VcdFault fault;
  fault.method = "GET";
  fault.path = "/api/vApp/vapp-" + uuid;
  fault.times = -1;
  w.vcd->AddFault(fault);

  w.Rescan();
  // The cycle has ended, but its state stays at started. A walk that missed something cannot tell
  // a deleted object from an unread one, so it may not turn what it did not see into tombstones.
  EXPECT_EQ(w.states->Get().value()->State, kDiscoveryStarted);
  EXPECT_NE(w.logs.Text().find("one of scheduled tasks failed with error"), std::string::npos);
  // Only what was read changed (the vApp lost a VM); nothing became a tombstone.
  const auto pending = w.Pending();
  // Both outcomes are allowed because two workers share the tasks: the changed vApp may or may not
  // have been saved before the failure ended the walk.
  EXPECT_TRUE(pending.empty() || pending == std::vector<std::string>{vapps[0]});
  EXPECT_FALSE(w.Load(vms[0]).DeletedAt);
  for (const auto& vm : w.vcd->VmIds(vapps[1])) {
    if (w.expected.objects.contains(vm)) {
      EXPECT_FALSE(w.Load(vm).DeletedAt) << vm;
    }
  }

  // Sends the vApp's change if the failed walk saved it, so that it is not counted after the mark
  // below.
  w.PushAll();
  // The next complete walk catches up.
  w.vcd->ClearFaults();
  const std::size_t mark = w.service->ReceivedObjects().size();
  w.Rescan(5min);  // the scan interval after a failure
  EXPECT_TRUE(w.Walked());
  // The VM was gone during the failed walk too, but it becomes a tombstone only now that a walk
  // has read the whole inventory.
  EXPECT_TRUE(w.Load(vms[0]).DeletedAt);
  w.PushAll();
  EXPECT_EQ(Ids(w.ReceivedSince(mark)), std::set<std::string>{vms[0]});
}

// An organisation that joins the set while a walk runs was not walked: its
// stored objects are not stale, whatever their save times.
TEST(WalkChangesTest, AnOrganisationThatJoinsDuringAWalkKeepsItsObjects) {
  World w("xml", 2, {.orgs = 2});
  w.Start();
  w.PushAll();
  const std::string kept = w.expected.orgs[0];
  const std::string joining = w.expected.orgs[1];
  w.filter->SetIds({kept});  // left the set; its objects stay stored
  // Runs inside the walk, when it publishes the organisation that stayed. By then the walk has
  // begun with one organisation, and at its end the filter names two. Cleaning up by the filter's
  // current set would treat the second one's objects, last saved by the earlier walk, as stale.
  w.on_publish = [&](const std::string& id) {
    if (id == kept) w.filter->SetIds({kept, joining});
  };

  w.Rescan();
  EXPECT_TRUE(w.Walked());
  for (const auto& [id, type] : w.expected.objects) {
    EXPECT_FALSE(w.Load(id).DeletedAt) << id;
  }
  // Neither a tombstone nor a fresh save came out of the walk, so there is nothing to push.
  EXPECT_TRUE(w.Pending().empty());
}

// The wall clock stepping back (NTP) loses nothing, tombstones nothing, does not
// stall the loops and re-pushes nothing.
TEST(ClockStepTest, AStepBackLosesNothing) {
  // The moments differ in what the backward step could spoil: the walk's threshold for stale
  // objects, the change mark of an object being pushed, or the waiting of the loops.
  enum class When { kDuringAWalk, kDuringAPush, kBetweenPushes };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {
      {"during a walk", When::kDuringAWalk},
      {"during a push", When::kDuringAPush},
      {"between pushes", When::kBetweenPushes},
  };
  for (const auto& c : cases) {
    // With one organisation the publish hook runs once a walk, so the clock steps back once.
    World w("xml", 2, {.orgs = 1, .vdcs_per_org = 1});
    w.Start();
    w.PushAll();
    const std::string org = w.expected.orgs[0];
    const std::string vapp = w.vcd->VAppIds(w.vcd->VdcIds(org)[0])[0];
    const std::string vm = w.vcd->VmIds(vapp)[0];  // has its extension section
    std::size_t mark = w.service->ReceivedObjects().size();

    switch (c.when) {
      case When::kDuringAWalk: {
        ASSERT_TRUE(w.vcd->ChangeVm(vm, {"renamed", 4, 8192, true}));
        {
          std::lock_guard lock(w.mutex);
          // Rescan moves the clock from T to T+1h and the walk starts there; the hook then returns
          // it to T. What the walk saves after that would carry times before its own start, and a
          // plain comparison of clock times would take it for stale.
          w.on_publish = [&](const std::string&) { w.clock.StepBack(1h); };
        }
        w.Rescan();
        {
          std::lock_guard lock(w.mutex);
          // Otherwise the later walks of this case would step the clock back again.
          w.on_publish = nullptr;
        }
        EXPECT_TRUE(w.Walked()) << c.name;
        break;
      }
      case When::kDuringAPush: {
        // A change saved while the push that carries its older form is under way.
        ASSERT_TRUE(w.objects->MarkAllAsUnsynced());
        // Held only to the end of this case block. The hook fires later, on the first load made by
        // PushAll.
        std::lock_guard lock(w.hooked->mutex);
        w.hooked->after_load = [&] {
          // The push already holds the older form when this runs. The clock falls by an hour and
          // the new content is saved under that earlier reading. If the copied mark were compared
          // by clock time alone, the new content could pass for already synced and would not be
          // sent.
          w.clock.StepBack(1h);
          auto o = w.Load(vm);
          ASSERT_TRUE(w.objects->Save({vm, o.Type, o.OrgId, R"({"changed":true})", o.Version, false}));
        };
        break;
      }
      case When::kBetweenPushes: {
        w.clock.StepBack(1h);
        // Each tick fails unless a push call arrives, so a loop that waited for the wall clock to
        // catch up the lost hour would be noticed here.
        for (int i = 0; i < 3; ++i) w.Tick();  // the loop keeps its pace
        EXPECT_TRUE(w.ReceivedSince(mark).empty()) << c.name;
        ASSERT_TRUE(w.vcd->ChangeVm(vm, {"renamed", 4, 8192, true}));
        w.Rescan();
        break;
      }
    }
    w.PushAll();
    for (const auto& [id, type] : w.expected.objects) {
      EXPECT_FALSE(w.Load(id).DeletedAt) << c.name << ": " << id;
    }
    // The change went out: the service holds the stored form.
    std::optional<object::Object> last;
    // Keeps the last form received, since the VM can arrive twice: in the push case first in its
    // older form, then with the change.
    for (const auto& o : w.ReceivedSince(mark)) {
      if (o.Id == vm) last = o;
    }
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(last->Data, w.Load(vm).Data) << c.name;
    // Once the store holds the inventory's form again, an unchanged walk pushes nothing.
    if (c.when == When::kDuringAPush) {
      w.Rescan();
      w.PushAll();
    }
    // Starts a new count, so that the checks below see only what the last walk sends.
    mark = w.service->ReceivedObjects().size();
    w.Rescan();
    w.PushAll();
    EXPECT_TRUE(w.ReceivedSince(mark).empty()) << c.name;
    for (const auto& [id, type] : w.expected.objects) {
      EXPECT_FALSE(w.Load(id).DeletedAt) << c.name << ": " << id;
    }
  }
}

// A stop while tasks are queued ends the walk without a line per task.
TEST(WalkChangesTest, AStopDuringAWalkIsQuiet) {
  World w("xml", 1, {.orgs = 3});
  w.Start();
  // Called on a worker in the middle of the walk, so it may only ask for the stop; joining here
  // would make the engine wait for itself. With one worker and three organisations, work is still
  // outstanding when the first one is published.
  w.on_publish = [&](const std::string&) { w.runner.request_stop(); };
  // Leaves out the lines of the first, complete cycle.
  const std::size_t mark = w.logs.Text().size();
  // Moves the clock directly instead of through Rescan, which would wait for two sleeping loops
  // while the engine is shutting down.
  w.clock.Advance(kScan);
  // Once the thread has ended, the engine has written its last line and the log can be read. The
  // Stop in the destructor then finds nothing to join.
  w.runner.join();
  const std::string after = w.logs.Text().substr(mark);
  // Shows that the engine reached its regular end, without which the two absences below would
  // prove little.
  EXPECT_NE(after.find("vCD objects sync engine stopped"), std::string::npos) << after;
  EXPECT_EQ(after.find("one of scheduled tasks failed with error"), std::string::npos) << after;
  EXPECT_EQ(after.find("recurrent discovering failed"), std::string::npos) << after;
}

}  // namespace
}  // namespace quillmark::sync
