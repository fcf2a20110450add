/*
 * Runs the organisation delete tracker against a fake Cloud Director, a fake service and a real
 * store, and checks which organisations end up tombstoned. SetUp stores every organisation with
 * one VM, and Run builds a tracker whose delete callback notes the identifier and then refuses it
 * or passes it to the store. A test first arranges the fakes, then calls Run, then compares the
 * identifiers asked for, the tombstones and the log lines. The suite runs once for "xml" and once
 * for "json".
 */
#include "sync/org_delete_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "org_filter_env.h"
#include "storage/object_repository.h"
#include "storage/test_store.h"

namespace quillmark::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using object::ObjectType;
using testing::OrgFilterPeers;

// The filter's set as the tracker reads it.
class FixedFilter final : public DiscovererOrgFilter {
 public:
  explicit FixedFilter(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::vector<std::string> GetPluginEnabledOrgsIDs() override { return ids_; }
  bool IsPluginEnabledForOrg(const std::string& id) override {
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }

 private:
  std::vector<std::string> ids_;
};

// Organisations a, b, c, d in Cloud Director, read through the variant under test; each has its object and a VM in the store.
class OrgDeleteTrackerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The old capture goes before the new one takes the log.
    store_.reset();
    peers_.reset();
    asked_.clear();
    // The directory lasts for the whole test, so the number gives each round its own database
    // file. AFailedReadTombstonesNothing uses store-1.db for GoogleTest's own SetUp and store-2.db
    // to store-5.db for its four cases.
    ++round_;
    fakes::FakeVcd::Options options;
    options.inventory.orgs = 4;
    options.inventory.vdcs_per_org = 0;
    peers_ = std::make_unique<OrgFilterPeers>(std::move(options), GetParam());
    ASSERT_TRUE(peers_->Ready());
    orgs_ = peers_->TenantOrgs();
    db_ = storage::testing::MigratedDatabase(dir_.File("store-" + std::to_string(round_) + ".db") + "?_sync=OFF");
    ASSERT_NE(db_, nullptr);
    store_ = storage::NewObjectRepository(db_, peers_->clock_);
    for (const auto& org : orgs_) {
      ASSERT_TRUE(store_->Save({org, ObjectType::kOrg, std::nullopt, "{}", object::kVersionData, false}));
      ASSERT_TRUE(store_->Save({"vm-of-" + org, ObjectType::kVm, org, "{}", object::kVersionData, false}));
    }
  }

  void Run(const std::vector<std::string>& covered) {
    FixedFilter filter(covered);
    auto tracker = NewOrgDeleteTracker(
        [this](std::string_view id) {
          {
            std::lock_guard lock(mutex_);
            // Noted before the refusal is considered, so a refused identifier still shows up in
            // `asked_`. The lock ends before the store is called.
            asked_.emplace_back(id);
            if (refuse_ == id) return core::Status(core::Fail("store refused"));
          }
          return store_->DeleteWithOrgByOrgID(id);
        },
        *peers_->connection_.client, filter, *peers_->helper_);
    // No status is taken from this call; a failure shows only in the log, in `asked_` and in the
    // tombstones.
    tracker->DeleteOrgsDisabledOnManagementServerAndNotExistingOnVCD({});
  }

  bool Tombstoned(const std::string& id) {
    // A deleted object can still be loaded and carries DeletedAt, which is how a tombstone differs
    // from an object that was never stored.
    auto o = store_->LoadById(id);
    EXPECT_TRUE(o && *o) << id;
    return o && *o && (*o)->DeletedAt.has_value();
  }
  std::vector<std::string> TombstonedOrgs() {
    std::vector<std::string> out;
    for (const auto& org : orgs_) {
      // Deleting by organisation has to reach its objects too, so an organisation and its VM must
      // agree.
      EXPECT_EQ(Tombstoned(org), Tombstoned("vm-of-" + org)) << org;
      if (Tombstoned(org)) out.push_back(org);
    }
    return out;
  }

  std::unique_ptr<OrgFilterPeers> peers_;
  std::vector<std::string> orgs_;
  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::unique_ptr<storage::ObjectRepository> store_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::string refuse_;
  int round_ = 0;
};

// a: covered by the plug-in now; b: disabled but still in Cloud Director;
// c and d: disabled and deleted there; "unknown": never stored.
TEST_P(OrgDeleteTrackerTest, TombstonesOnlyDisabledOrganisationsThatCloudDirectorNoLongerHas) {
  const auto &a = orgs_[0], &b = orgs_[1], &c = orgs_[2], &d = orgs_[3];
  const std::string unknown = "urn:vcloud:org:00000000-0000-4000-8000-000000000001";
  ASSERT_TRUE(peers_->vcd_->DeleteOrg(a));  // the filter's set wins even over a deletion
  ASSERT_TRUE(peers_->vcd_->DeleteOrg(c));
  ASSERT_TRUE(peers_->vcd_->DeleteOrg(d));
  // d is added after the unknown identifier, so that it comes behind both a refused deletion and
  // one that finds nothing.
  auto disabled = peers_->SyncedList({a, b, c});
  disabled.push_back({unknown, "gone"});
  disabled.push_back(peers_->Synced(d));
  peers_->service_->SetSyncedOrgs(false, disabled);
  refuse_ = c;  // a failed deletion does not stop the others

  Run({a});
  // Of the list a, b, c, unknown, d, the filter takes out a, and b is dropped because Cloud
  // Director still has it. The rest are asked for in list order.
  EXPECT_THAT(asked_, ElementsAre(c, unknown, d));
  // c was refused and the unknown identifier has no object, which leaves d.
  EXPECT_EQ(TombstonedOrgs(), std::vector<std::string>{d});
  EXPECT_EQ(peers_->LogLines("\"deleting org\"").size(), 3u);
  const auto failed = peers_->LogLines("\"failed to delete org\"");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr(R"("error":"store refused")"));
  EXPECT_THAT(failed[0], HasSubstr(R"("orgID":")" + c + "\""));
  // This line is for the unknown identifier: having nothing to delete is logged apart from
  // failures, of which there is only one.
  EXPECT_EQ(peers_->LogLines("management agent has no info about deleted organization").size(), 1u);
  EXPECT_EQ(peers_->LogLines("deleteOrgsDisabledOnManagementServerAndNotExistingOnVCD started").size(), 1u);
  EXPECT_EQ(peers_->LogLines("deleteOrgsDisabledOnManagementServerAndNotExistingOnVCD finished").size(), 1u);

  // A second run leaves the tombstones as they are.
  refuse_.clear();
  // c is still in the service's list, so a deletion that failed once is made good by the next run.
  Run({a});
  EXPECT_EQ(TombstonedOrgs(), (std::vector<std::string>{c, d}));
}

TEST_P(OrgDeleteTrackerTest, AFailedReadTombstonesNothing) {
  struct Case {
    const char* name;
    std::function<void(OrgFilterPeers&)> fault;
    const char* error;
  };
  // Each case breaks a different read. In the last one the list and the session work and only the
  // lookup of single organisations fails, which must still prevent every deletion.
  const Case cases[] = {
      {"service",
       [](OrgFilterPeers& p) {
         p.service_->Expect("GET", std::string("/vcds/") + testing::kHelperVcdUuid + "/synced_orgs",
                                    fakes::CannedReply{500, R"({"domain":"x","code":"Down","message":"down"})", {}});
       },
       "failed to get synced and disabled orgs: "},
      {"session", [](OrgFilterPeers& p) { p.Fault("/api/session"); },
       "failed to establish session: "},
      {"cloud", [](OrgFilterPeers& p) { p.Fault("/api/admin/"); },
       "failed to get vCloud: "},
      {"one organisation",
       [](OrgFilterPeers& p) { p.Fault("/api/admin/org/*", 503, -1); },
       "failed to get deleting orgs: failed to get org: "},
  };
  for (const auto& c : cases) {
    // Starts again with new fakes, so that the failure planted by one case does not carry over.
    SetUp();
    // This organisation is disabled and gone, and Run gets an empty filter set, so it would be
    // tombstoned if the reads worked. That ties the empty result to the planted failure.
    ASSERT_TRUE(peers_->vcd_->DeleteOrg(orgs_[3]));
    peers_->service_->SetSyncedOrgs(false, peers_->SyncedList({orgs_[2], orgs_[3]}));
    c.fault(*peers_);
    Run({});
    EXPECT_THAT(TombstonedOrgs(), IsEmpty()) << c.name;
    const auto failed = peers_->LogLines("\"failed to delete synced and disabled orgs\"");
    ASSERT_EQ(failed.size(), 1u) << c.name;
    // Only the start of the error is compared, so the pattern leaves out the closing quote.
    EXPECT_THAT(failed[0], HasSubstr(std::string(R"("error":")") + c.error)) << c.name;
    EXPECT_THAT(failed[0], HasSubstr(R"("level":"error")")) << c.name;
    EXPECT_EQ(peers_->LogLines("NotExistingOnVCD finished").size(), 1u) << c.name;
    // No deletion was even attempted, so the reads have to be complete before the first one
    // starts.
    EXPECT_THAT(asked_, IsEmpty()) << c.name;
  }
}

// Organisation identifiers must match in both variants of the legacy API.
INSTANTIATE_TEST_SUITE_P(Variants, OrgDeleteTrackerTest, ::testing::Values("xml", "json"));

}  // namespace
}  // namespace quillmark::sync
