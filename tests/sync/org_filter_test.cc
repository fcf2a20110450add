/*
 * Exercises the filter from NewOrgFilter and the plug-in accessor from NewSSOPlugin through real
 * clients against fake servers. A filter test boots the peers, sets which organisations the
 * service has enabled and which ones have the plug-in published, starts the filter and then
 * compares the updates on its channel with the set it reports. Checks run in the background and
 * are driven by a manual clock, so the tests learn how far a check has come from request counts
 * and log lines instead of sleeping. The accessor tests call GetTenants directly and count the
 * listings and reads it causes.
 */
#include "sync/org_filter_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "fakes/eventually/eventually.h"
#include "http/http_error.h"
#include "org_filter_env.h"
#include "sync/sso_plugin.h"

namespace quillmark::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using fakes::Eventually;
using fakes::FakeVcd;
using testing::OrgFilterPeers;

// Tests advance the manual clock by exactly this much to cause one tick, so no real time passes.
constexpr auto kInterval = std::chrono::minutes(5);
// The key under which the fake counts tenant listings. OrgFilterPeers::Route gives 0 for a key it
// does not find, so a misspelt route shows up as a check that never ran.
constexpr const char* kTenantsRoute = "GET /cloudapi/extensions/ui/{id}/tenants";

// These tests look at organisations alone, so the inventory is built without VDCs.
FakeVcd::Options Inventory(int orgs, bool publish_to_system = false) {
  FakeVcd::Options o;
  o.inventory.orgs = orgs;
  o.inventory.vdcs_per_org = 0;
  o.inventory.publish_to_system = publish_to_system;
  return o;
}

// peers_ is declared before filter_, so the filter is destroyed first. It is built on the clock,
// API client and helper that peers_ owns and must not outlive them.
class OrgFilterTest : public ::testing::Test {
 protected:
  // Builds fresh peers and a filter but does not start it. Organisation ids can be asked for only
  // once the fake runs, so tests often pass empty lists here and set the real ones between Boot
  // and Start, which is when the seed is read.
  void Boot(FakeVcd::Options options, const std::vector<std::string>& enabled_on_service,
            const std::vector<std::string>& published) {
    // The old capture goes before the new one takes the log.
    filter_.reset();
    peers_.reset();
    peers_ = std::make_unique<OrgFilterPeers>(std::move(options));
    ASSERT_TRUE(peers_->Ready());
    peers_->service_->SetSyncedOrgs(true, peers_->SyncedList(enabled_on_service));
    peers_->Publish(published);
    auto filter = NewOrgFilter(peers_->clock_, OrgFilterConfig{kInterval}, NewSSOPlugin(*peers_->api_),
                               *peers_->helper_);
    ASSERT_TRUE(filter) << filter.error().Text();
    filter_ = std::move(*filter);
  }

  // An ASSERT in a helper leaves the helper, not the test body, so after a failed start the test
  // still runs on to its own checks.
  void Start() {
    auto st = filter_->Start({});
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Waits until `n` tenant listings have been answered (a check has its data).
  void AwaitChecks(std::uint64_t n) {
    // The count runs from Boot on, so n is the total number of checks so far. An answered listing
    // does not mean that the check has replaced the set or sent its updates yet.
    ASSERT_TRUE(Eventually([&] { return peers_->Route(kTenantsRoute) >= n; })) << "check " << n << " never ran";
  }

  // Takes `n` updates as the synchronizer would.
  std::vector<OrgUpdate> Take(std::size_t n) {
    std::vector<OrgUpdate> out;
    // What was received stays in the list between polls, so updates may trickle in. If time runs
    // out the list is shorter than n, and the caller's comparison fails.
    Eventually([&] {
      while (out.size() < n) {
        auto u = filter_->GetUpdateChannel().TryReceive();
        if (!u) return false;
        out.push_back(*u);
      }
      return true;
    });
    return out;
  }

  // Waits for the end of a check that changed the set.
  void AwaitChangedChecks(std::size_t n) {
    // The message is logged once a check that replaced the set has sent its updates. Checks that
    // fail or find the same set do not log it, so n counts changed checks since Boot.
    ASSERT_TRUE(Eventually([&] { return peers_->LogLines("\"ui plugin tenants\"").size() >= n; }));
  }

  std::vector<std::string> Set() { return filter_->GetPluginEnabledOrgsIDs(); }

  std::unique_ptr<OrgFilterPeers> peers_;
  std::unique_ptr<OrgFilter> filter_;
};

TEST_F(OrgFilterTest, RefusesANonPositiveInterval) {
  // Builds its own peers because Boot asserts that the filter can be made, which is just what must
  // not happen here.
  OrgFilterPeers peers(Inventory(1));
  ASSERT_TRUE(peers.Ready());
  for (auto interval : {core::Duration::zero(), -core::Duration(std::chrono::seconds(1))}) {
    auto filter = NewOrgFilter(peers.clock_, OrgFilterConfig{interval}, NewSSOPlugin(*peers.api_), *peers.helper_);
    ASSERT_FALSE(filter);
    EXPECT_THAT(filter.error().Text(), HasSubstr("must be positive"));
  }
}

TEST_F(OrgFilterTest, StartFailsWhenTheServiceCannotTellTheEnabledOrganisations) {
  Boot(Inventory(2), {}, {});
  // The canned 500 answers the request for the seed, so Start itself fails, not a later check.
  peers_->service_->Expect("GET", std::string("/vcds/") + testing::kHelperVcdUuid + "/synced_orgs",
                           fakes::CannedReply{500, R"({"domain":"x","code":"Down","message":"down"})", {}});
  auto st = filter_->Start({});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("failed to get synced vcd orgs: "));
  // The seed comes before any check, so a failed Start has not asked for tenants.
  EXPECT_EQ(peers_->Route(kTenantsRoute), 0u);
  // Stop must also return when Start has failed.
  filter_->Stop();
}

// The seed comes from the service; the first check runs at once, sends every
// removal before any addition and replaces the set before the first send.
TEST_F(OrgFilterTest, MovingFromABToBCDisablesAThenEnablesC) {
  Boot(Inventory(3), {}, {});
  const auto orgs = peers_->TenantOrgs();
  const auto &a = orgs[0], &b = orgs[1], &c = orgs[2];
  // The seed is {a, b} and the plug-in is published to {b, c}: a has to go, c has to come and b
  // stays without an update.
  peers_->service_->SetSyncedOrgs(true, peers_->SyncedList({a, b}));
  peers_->Publish({b, c});
  Start();

  // The second field is true for an organisation that left the set and false for one that joined
  // it.
  EXPECT_EQ(Take(1), (std::vector<OrgUpdate>{OrgUpdate{a, true}}));
  // The set changed before the updates went out.
  EXPECT_EQ(Set(), (std::vector<std::string>{b, c}));
  // c counts as enabled although its update has not been taken yet, since the set is replaced as a
  // whole.
  EXPECT_TRUE(filter_->IsPluginEnabledForOrg(c));
  EXPECT_FALSE(filter_->IsPluginEnabledForOrg(a));
  EXPECT_EQ(Take(1), (std::vector<OrgUpdate>{OrgUpdate{c, false}}));
  // Once the check has ended an empty channel proves that b caused nothing. Asked earlier, it
  // could merely mean that the next offer was still to come.
  AwaitChangedChecks(1);
  EXPECT_FALSE(filter_->GetUpdateChannel().TryReceive());

  const auto disabling = peers_->LogLines("\"disabling org\"");
  ASSERT_EQ(disabling.size(), 1u);
  EXPECT_THAT(disabling[0], HasSubstr(R"("level":"info")"));
  EXPECT_THAT(disabling[0], HasSubstr(R"("org":{"id":")" + a + R"(","name":")" + peers_->vcd_->OrgName(a) + R"("})"));
  EXPECT_EQ(peers_->LogLines("\"enabling org\"").size(), 1u);
  EXPECT_EQ(peers_->LogLines("\"syncing orgs\"").size(), 1u);
  EXPECT_EQ(peers_->LogLines("\"scheduler started\"").size(), 1u);

  // Unchanged at the next tick: nothing is sent.
  peers_->clock_.Advance(kInterval);
  // The second listing has been answered, but its check may still be running. Stopping the filter
  // first gives the channel and the log their final state before they are examined.
  AwaitChecks(2);
  filter_->Stop();
  EXPECT_FALSE(filter_->GetUpdateChannel().TryReceive());
  // Still the one line of the first check, as the second found the same set.
  EXPECT_EQ(peers_->LogLines("\"ui plugin tenants\"").size(), 1u);
  EXPECT_EQ(peers_->LogLines("\"scheduler stopped\"").size(), 1u);
}

TEST_F(OrgFilterTest, AChangeOfOrderOnlyReplacesTheSetWithoutUpdates) {
  Boot(Inventory(2), {}, {});
  const auto orgs = peers_->TenantOrgs();
  // The seed has the two organisations reversed while the plug-in lists them in document order.
  // The members are equal, so there is nothing to announce, yet the lists differ and the set is
  // replaced.
  peers_->service_->SetSyncedOrgs(true, peers_->SyncedList({orgs[1], orgs[0]}));
  peers_->Publish(orgs);
  Start();
  AwaitChangedChecks(1);
  EXPECT_EQ(Set(), orgs);
  EXPECT_FALSE(filter_->GetUpdateChannel().TryReceive());
  // Both "disabling org" and "enabling org" end in this text, so one search rules out either
  // message.
  EXPECT_THAT(peers_->LogLines("org\""), IsEmpty());
}

// "System" stays in the set but never causes an update; a plug-in that becomes
// unusable empties the set and disables every other organisation.
TEST_F(OrgFilterTest, AnUnusablePlugInDisablesEveryOrganisationButSystem) {
  struct Case {
    const char* name;
    void (*spoil)(fakes::VcdPluginSettings&);
    const char* warning;
    const char* extra;  // another field of the warning
    bool read_fails_first;  // the known identifier fails first; the search after it finds nothing
  };
  // Each row changes one setting, so the warning it expects can come from that condition alone.
  const Case cases[] = {
      {"uninstalled", [](fakes::VcdPluginSettings& p) { p.installed = false; }, "no SSO plugin installed", "", true},
      {"disabled", [](fakes::VcdPluginSettings& p) { p.enabled = false; }, "SSO plugin is disabled", "", false},
      {"not ready", [](fakes::VcdPluginSettings& p) { p.status = "busy"; }, "SSO plugin is not ready",
       R"("status":"busy")", false},
      {"tenant scope off", [](fakes::VcdPluginSettings& p) { p.tenant_scoped = false; },
       "SSO plugin has tenant scope disabled", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boot(Inventory(2, /*publish_to_system=*/true), {}, {});
    const auto orgs = peers_->TenantOrgs();
    const std::string system = peers_->SystemOrg();
    ASSERT_FALSE(system.empty());
    // The service names just the two tenants while the plug-in is published to System as well, so
    // the first check grows the set from two to three.
    peers_->service_->SetSyncedOrgs(true, peers_->SyncedList(orgs));
    peers_->Publish({system, orgs[0], orgs[1]});
    Start();
    AwaitChangedChecks(1);  // System entered the set, silently
    EXPECT_TRUE(filter_->IsPluginEnabledForOrg(system));
    EXPECT_FALSE(filter_->GetUpdateChannel().TryReceive());

    // Starts from default settings, so the fields that the row leaves alone stay usable.
    fakes::VcdPluginSettings spoilt;
    c.spoil(spoilt);
    peers_->vcd_->SetPluginSettings(spoilt);
    peers_->clock_.Advance(kInterval);
    // After an uninstall the accessor still holds the identifier from the first check. Reading it
    // fails, which keeps all three organisations in the set. The failure drops the identifier, so
    // the next tick searches by name, finds nothing and reports an empty list.
    if (c.read_fails_first) {
      ASSERT_TRUE(Eventually([&] { return !peers_->LogLines("\"get sso plugin tenants failed\"").empty(); }));
      EXPECT_EQ(Set().size(), 3u);
      peers_->clock_.Advance(kInterval);
    }
    // Three organisations leave the set but two updates come, in the order of the set, with none
    // for System.
    EXPECT_EQ(Take(2), (std::vector<OrgUpdate>{{orgs[0], true}, {orgs[1], true}}));
    // Two in the uninstalled case too: the failed check in between does not log this message.
    AwaitChangedChecks(2);
    EXPECT_THAT(Set(), IsEmpty());
    EXPECT_FALSE(filter_->GetUpdateChannel().TryReceive());
    const auto warnings = peers_->LogLines(std::string("\"") + c.warning + "\"");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(R"("SSO UI plugin name":"Halcyra")"));
    EXPECT_THAT(warnings[0], HasSubstr(R"("level":"warning")"));
    EXPECT_THAT(warnings[0], HasSubstr(c.extra));
    filter_.reset();
    peers_.reset();
  }
}

TEST_F(OrgFilterTest, AFailedCheckKeepsTheSetAndTheNextTickTriesAgain) {
  Boot(Inventory(2), {}, {});
  const auto orgs = peers_->TenantOrgs();
  peers_->service_->SetSyncedOrgs(true, peers_->SyncedList({orgs[0]}));
  peers_->Publish(orgs);
  // The trailing '*' covers the listing and everything below it, and the negative count keeps the
  // fault until ClearFaults.
  peers_->Fault("/cloudapi/extensions/ui*", 503, -1);
  Start();
  ASSERT_TRUE(Eventually([&] { return !peers_->LogLines("\"get sso plugin tenants failed\"").empty(); }));
  const auto failed = peers_->LogLines("\"get sso plugin tenants failed\"")[0];
  EXPECT_THAT(failed, HasSubstr(R"("error":"failed to get SSO UI plugin tenants: failed to find SSO UI plugin: )"));
  // The seed survives the failure. Treating it as an empty list would have disabled orgs[0].
  EXPECT_EQ(Set(), std::vector<std::string>{orgs[0]});

  peers_->vcd_->ClearFaults();
  peers_->clock_.Advance(kInterval);
  // The difference is taken against the kept seed, so orgs[1] alone is announced.
  EXPECT_EQ(Take(1), (std::vector<OrgUpdate>{OrgUpdate{orgs[1], false}}));
  EXPECT_EQ(Set(), orgs);
}

// A slow synchronizer holds the check back; a tick that comes meanwhile runs
// once the check is through, and every change arrives in order.
TEST_F(OrgFilterTest, ASlowReceiverLosesNoUpdate) {
  Boot(Inventory(4), {}, {});
  const auto o = peers_->TenantOrgs();
  // Seed and published list agree, so the first check sends nothing and the updates below come
  // from later checks.
  peers_->service_->SetSyncedOrgs(true, peers_->SyncedList({o[0], o[1]}));
  peers_->Publish({o[0], o[1]});
  Start();
  AwaitChecks(1);

  peers_->Publish({o[1], o[2]});
  peers_->clock_.Advance(kInterval);
  AwaitChecks(2);  // the check now waits until its first update is taken
  // The second check already has its listing and does not see this change. It is left to the check
  // that the next ticks ask for.
  peers_->Publish({o[2], o[3]});
  peers_->clock_.Advance(kInterval);
  peers_->clock_.Advance(kInterval);  // ticks collapse into one kept check

  std::vector<OrgUpdate> got;
  for (int i = 0; i < 4; ++i) {
    auto one = Take(1);
    ASSERT_EQ(one.size(), 1u) << "update " << i;
    got.push_back(one[0]);
  }
  // The second check goes from {0, 1} to {1, 2}: 0 is disabled, 2 enabled. The kept check goes
  // from {1, 2} to {2, 3}: 1 is disabled, 3 enabled.
  EXPECT_EQ(got, (std::vector<OrgUpdate>{{o[0], true}, {o[2], false}, {o[1], true}, {o[3], false}}));
  // Two, not three, because the first check changed nothing.
  AwaitChangedChecks(2);
  EXPECT_EQ(Set(), (std::vector<std::string>{o[2], o[3]}));
}

TEST_F(OrgFilterTest, StopWakesASendThatNobodyTakes) {
  Boot(Inventory(2), {}, {});
  const auto orgs = peers_->TenantOrgs();
  // With an empty seed both organisations are additions, so the check has a second update to send
  // after the one it blocks on.
  peers_->service_->SetSyncedOrgs(true, {});
  peers_->Publish(orgs);
  Start();
  AwaitChecks(1);
  // The message is logged before the update is taken, so from here on the check is held up by its
  // first send.
  ASSERT_TRUE(Eventually([&] { return !peers_->LogLines("\"enabling org\"").empty(); }));

  // Stop runs on a thread of its own so that its return can be checked against a limit of ten real
  // seconds.
  auto stopped = std::async(std::launch::async, [&] { filter_->Stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The update on offer was withdrawn and the rest of the check dropped.
  EXPECT_FALSE(filter_->GetUpdateChannel().TryReceive());
  // One line means that the second organisation was never reached. The missing end message below
  // shows that the check was broken off, not finished.
  EXPECT_EQ(peers_->LogLines("\"enabling org\"").size(), 1u);
  EXPECT_THAT(peers_->LogLines("\"ui plugin tenants\""), IsEmpty());
  EXPECT_EQ(peers_->LogLines("\"scheduler stopped\"").size(), 1u);
}

// ---- the plug-in accessor ----

class SSOPluginTest : public ::testing::Test {
 protected:
  // Only the second tenant has the plug-in, so a wrong plug-in or an unfiltered list would give a
  // different answer.
  void SetUp() override {
    FakeVcd::Options options = Inventory(2);
    options.plugin.other_plugins = 2;  // ours is the third in the list
    peers_ = std::make_unique<OrgFilterPeers>(std::move(options));
    ASSERT_TRUE(peers_->Ready());
    peers_->Publish({peers_->TenantOrgs()[1]});
    plugin_ = NewSSOPlugin(*peers_->api_);
  }

  std::string PluginPath() const { return "/cloudapi/extensions/ui/" + peers_->vcd_->PluginId(); }
  // Requests as received, faulted ones included.
  std::uint64_t Count(const std::string& path) const {
    // Compares whole paths, so a read of the plug-in does not count as a listing and its
    // "/tenants" request does not count as a read.
    const auto requests = peers_->vcd_->Requests();
    return static_cast<std::uint64_t>(
        std::count_if(requests.begin(), requests.end(), [&](const fakes::VcdRequest& r) { return r.path == path; }));
  }
  std::uint64_t Lists() const { return Count("/cloudapi/extensions/ui"); }
  std::uint64_t Reads() const { return Count(PluginPath()); }

  std::unique_ptr<OrgFilterPeers> peers_;
  std::unique_ptr<SSOPlugin> plugin_;
};

TEST_F(SSOPluginTest, FindsThePlugInByNameAmongOthersAndKeepsItsIdentifier) {
  for (int round = 0; round < 2; ++round) {
    auto tenants = plugin_->GetTenants();
    ASSERT_TRUE(tenants) << tenants.error().Text();
    const auto org = peers_->TenantOrgs()[1];
    EXPECT_EQ(*tenants, (std::vector<vcd_client::UIPluginTenant>{{org, peers_->vcd_->OrgName(org)}}));
  }
  // The first round searches and reads, the second reads with the kept identifier: one listing,
  // two reads.
  EXPECT_EQ(Lists(), 1u);
  EXPECT_EQ(Reads(), 2u);
  for (const auto& r : peers_->vcd_->Requests()) {
    if (r.path.starts_with("/cloudapi/extensions/ui/")) {
      EXPECT_THAT(r.path, HasSubstr(peers_->vcd_->PluginId()));
    }
  }
}

TEST_F(SSOPluginTest, StatusFiveHundredGetsOneSecondAttempt) {
  struct Case {
    const char* name;
    std::string path;  // where the fault hits: the listing or the plug-in
    int status;
    int times;
    const char* error;  // empty: success
    std::uint64_t lists, reads;
  };
  // Reading once: listing, read with 500, then a second attempt that searches again and reads, so
  // 2 and 2. Listing twice never reaches a read, so 2 and 0. A 503 gets no second attempt, so 1
  // and 1.
  const Case cases[] = {
      {"listing once", "/cloudapi/extensions/ui", 500, 1, "", 2, 1},
      {"reading once", PluginPath(), 500, 1, "", 2, 2},
      {"reading twice", PluginPath(), 500, 2,
       "failed to get SSO UI plugin tenants: failed to get SSO UI plugin: ", 2, 2},
      {"listing twice", "/cloudapi/extensions/ui", 500, 2,
       "failed to get SSO UI plugin tenants: failed to find SSO UI plugin: failed to get plugins info: ", 2, 0},
      {"other status", PluginPath(), 503, 1, "failed to get SSO UI plugin tenants: failed to get SSO UI plugin: ", 1,
       1},
  };
  for (const auto& c : cases) {
    plugin_ = NewSSOPlugin(*peers_->api_);  // nothing found yet
    // The fake's request log grows over the cases, so each one is measured from where it starts.
    const auto lists = Lists(), reads = Reads();
    peers_->vcd_->ClearFaults();
    peers_->Fault(c.path, c.status, c.times);
    auto tenants = plugin_->GetTenants();
    if (*c.error == '\0') {
      EXPECT_TRUE(tenants) << c.name << ": " << tenants.error().Text();
    } else {
      ASSERT_FALSE(tenants) << c.name;
      EXPECT_THAT(tenants.error().Text(), ::testing::StartsWith(c.error)) << c.name;
      // The HTTP error must still be found under the wrapped texts, with the status the fault set.
      const auto* status = tenants.error().Find<http::HTTPError>();
      EXPECT_EQ(status ? status->Code() : 0, c.status) << c.name;
    }
    EXPECT_EQ(Lists() - lists, c.lists) << c.name;
    EXPECT_EQ(Reads() - reads, c.reads) << c.name;
  }
}

TEST_F(SSOPluginTest, AFailedReadForgetsTheIdentifierAndATenantFailureIsWrapped) {
  ASSERT_TRUE(plugin_->GetTenants());
  // A 404 gets no second attempt, so this one fault is enough to make the call fail.
  peers_->Fault(PluginPath(), 404);
  ASSERT_FALSE(plugin_->GetTenants());
  const auto lists = Lists();
  ASSERT_TRUE(plugin_->GetTenants());
  EXPECT_EQ(Lists(), lists + 1);  // searched again

  // The fault hits a single request and GetTenants still fails, so a 500 on the tenants request is
  // not tried again, unlike one on the listing or the read.
  peers_->Fault(PluginPath() + "/tenants", 500);
  auto tenants = plugin_->GetTenants();
  ASSERT_FALSE(tenants);
  EXPECT_THAT(tenants.error().Text(), ::testing::StartsWith("failed to get SSO UI plugin tenants: failed to get UI "
                                                            "plugin tenants "));
  EXPECT_EQ(Lists(), lists + 1);  // a tenant failure keeps the identifier
}

TEST_F(SSOPluginTest, NoPlugInOfThatNameIsAnEmptyListWithAWarning) {
  fakes::VcdPluginSettings renamed;
  // The trailing space makes it a different name: the match is exact.
  renamed.name = "Halcyra ";
  peers_->vcd_->SetPluginSettings(renamed);
  auto tenants = plugin_->GetTenants();
  // A missing plug-in is a success with no tenants, not an error. The filter relies on the
  // difference: an empty list clears its set, an error keeps it.
  ASSERT_TRUE(tenants) << tenants.error().Text();
  EXPECT_THAT(*tenants, IsEmpty());
  EXPECT_EQ(peers_->LogLines("\"no SSO plugin installed\"").size(), 1u);
  EXPECT_EQ(Reads(), 0u);
}

}  // namespace
}  // namespace quillmark::sync
