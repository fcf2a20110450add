/*
 * Checks how vCD records become stored objects, with stubs in place of the remote side and a
 * migrated database in a temporary directory. A Store opens that database and hands out
 * repositories for the "xml" or "json" variant; they share its objects, so what one repository
 * saves the helpers can load. The effect of a role on users is read from the list of objects not
 * yet synced, which tells something only after Ack has cleared the earlier saves. The mapping of a
 * VDC to its wire record is tested apart, on plain values without a store.
 */
#include "sync/vcd_repository.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "storage/test_store.h"

namespace quillmark::sync {
namespace {

using object::ObjectType;
using namespace std::chrono_literals;

class StubRole final : public vcd_client::Role {
 public:
  StubRole(std::string id, std::string name) {
    record_.Id = std::move(id);
    record_.Name = std::move(name);
  }
  vcd_client::RoleData Data() const override { return record_; }
  std::string ID() const override { return record_.Id; }

 private:
  vcd::Role record_;
};

class StubCloud final : public vcd_client::VCloud {
 public:
  vcd_client::VCloudData Data() const override {
    vcd::VCloud cloud;
    cloud.Name = "vcd";
    return cloud;
  }
  std::vector<std::shared_ptr<const vcd_client::AdminOrgRef>> GetAdminOrgList() const override { return {}; }
};

class StubJsonVm final : public vcd_client::VM {
 public:
  const vcd_client::VMData& Data() const override { return data_; }
  bool HasExtensionData() const override { return true; }
  std::string ID() const override { return "urn:vcloud:vm:1"; }
  std::string Name() const override { return "vm-1"; }

 private:
  // Data returns a reference, so the record has to live in the stub. The empty third initializer
  // comes out as "link":null in the stored JSON.
  const vcd_client::VMData data_ = vcd_json::VM{"urn:vcloud:vm:1", "vm-1", {}};
};

constexpr const char* kOrg = "urn:vcloud:org:1";

struct Store {
  Store() {
    db = storage::testing::MigratedDatabase(dir.File("store.db"));
    objects = storage::NewObjectRepository(db, clock);
  }
  // Can be called more than once on one Store, since the repositories write to the same objects. A
  // refused variant is recorded as a test failure and gives null.
  std::unique_ptr<VcdRepository> Repo(std::string_view api) {
    auto repo = VcdRepository::New(*objects, api);
    EXPECT_TRUE(repo) << repo.error().Text();
    return repo ? std::move(*repo) : nullptr;
  }
  object::Object Load(const std::string& id) {
    auto o = objects->LoadById(id);
    EXPECT_TRUE(o && *o) << id;
    return o && *o ? **o : object::Object{};
  }
  // True makes tombstones count as pending too, and -1 keeps a limit from cutting the list short.
  bool Pending(const std::string& id) {
    auto list = objects->LoadNotSyncedOrderCreatedAscUpdatedAsc(true, -1);
    EXPECT_TRUE(list);
    for (const auto& o : *list) {
      if (o.Id == id) return true;
    }
    return false;
  }
  // Plays the part of a finished push. The object is loaded once and that same copy goes through
  // both steps: its update time is copied to the sync state, then it is marked as synced.
  void Ack(const std::string& id) {
    auto o = Load(id);
    ASSERT_TRUE(objects->CopyUpdatedAtFromObjectToSyncState({o}));
    ASSERT_TRUE(objects->MarkAsSynced(o));
  }

  // Members are destroyed in reverse order: the repository goes before the database and the clock
  // it was made with, and the directory that holds the file goes last.
  storage::testing::TempDir dir;
  core::ManualClock clock;
  std::shared_ptr<storage::Database> db;
  std::unique_ptr<storage::ObjectRepository> objects;
};

TEST(VcdRepositoryTest, TheApiVariantChoosesTheVersion) {
  Store s;
  EXPECT_EQ(s.Repo("xml")->Version(), object::kVersionData);
  EXPECT_EQ(s.Repo("json")->Version(), object::kVersionRawData);
  // The variant is matched by case, so "XML" is refused although "xml" is known, and the error
  // quotes the text as given.
  auto bad = VcdRepository::New(*s.objects, "XML");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown vCD API: \"XML\"");
}

TEST(VcdRepositoryTest, ObjectsCarryTheirIdentityVersionAndDataColumn) {
  Store s;
  auto xml = s.Repo("xml");
  ASSERT_TRUE(xml->SaveVCloud(StubCloud{}));
  vcd_wire::VDC vdc;
  vdc.ID = "urn:vcloud:vdc:1";
  vdc.Name = "vdc-1";
  ASSERT_TRUE(xml->SaveAdminVdc(vdc, kOrg, false));

  const auto cloud = s.Load(std::string(kVCloudObjectID));
  EXPECT_EQ(cloud.Type, ObjectType::kVcd);
  EXPECT_EQ(cloud.OrgId, std::nullopt);
  EXPECT_EQ(cloud.Version, object::kVersionData);
  EXPECT_NE(cloud.Data.find(R"("Name":"vcd")"), std::string::npos) << cloud.Data;

  // Whatever the variant, the VDC is the wire record kept as raw data.
  const auto stored_vdc = s.Load(vdc.ID);
  EXPECT_EQ(stored_vdc.Version, object::kVersionRawData);
  EXPECT_EQ(stored_vdc.OrgId, kOrg);
  EXPECT_EQ(stored_vdc.Data, "");
  // The whole string is compared, which pins the key order and the form of empty members: an empty
  // list of networks is [], while the other empty lists and the unset default policies are null.
  EXPECT_EQ(stored_vdc.RawData,
            R"({"id":"urn:vcloud:vdc:1","name":"vdc-1","vapp_ids":null,"network_names":[],"storage_profiles":null,)"
            R"("placement_policies":null,"sizing_policies":null,"default_placement_policy_id":null,)"
            R"("default_sizing_policy_id":null})");

  auto json = s.Repo("json");
  ASSERT_TRUE(json->SaveVm(StubJsonVm{}, kOrg, false));
  const auto vm = s.Load("urn:vcloud:vm:1");
  EXPECT_EQ(vm.Type, ObjectType::kVm);
  EXPECT_EQ(vm.Version, object::kVersionRawData);
  EXPECT_EQ(vm.RawData, R"({"id":"urn:vcloud:vm:1","name":"vm-1","link":null})");
}

TEST(VcdRepositoryTest, AChangedOrRevivedRoleMarksTheUsersOfItsOrganisation) {
  const std::string role_id = "urn:vcloud:role:1";
  // The first user shares kOrg with the role and may be re-marked by it; the second belongs to
  // another organisation and must stay untouched.
  const object::ObjectToSave user{"urn:vcloud:user:1", ObjectType::kUser, kOrg, R"({"Name":"u"})", 0, false};
  const object::ObjectToSave stranger{"urn:vcloud:user:2", ObjectType::kUser, "urn:vcloud:org:2", R"({"Name":"v"})",
                                      0, false};
  struct Case {
    const char* name;
    std::function<void(Store&)> between;  // between the two saves of the role
    std::string new_name;
    bool users_pending;
  };
  const Case cases[] = {
      {"unchanged", [](Store&) {}, "author", false},
      {"renamed", [](Store&) {}, "editor", true},
      {"tombstoned", [&](Store& s) {
         // The threshold of 2^62 lies above the update times in the store, so both the role and
         // the user of kOrg become tombstones. The user is then saved and acknowledged again, so a
         // pending user afterwards can come only from the second save of the role.
         ASSERT_TRUE(s.objects->DeleteByOrgIDWhereLtUpdated(kOrg, 1LL << 62));
         ASSERT_TRUE(s.objects->Save(user));  // the user came back; only the role is a tombstone
         s.Ack(user.ID);
       }, "author", true},
  };
  for (const auto& c : cases) {
    Store s;
    auto repo = s.Repo("xml");
    ASSERT_TRUE(s.objects->Save(user));
    ASSERT_TRUE(s.objects->Save(stranger));
    // A role seen for the first time re-marks nobody.
    ASSERT_TRUE(repo->SaveRole(StubRole(role_id, "author"), kOrg, false));
    EXPECT_TRUE(s.Pending(role_id)) << c.name;
    // The first saves left both users pending. Without these two calls the checks after the second
    // save could not tell a re-mark from an old one.
    s.Ack(user.ID);
    s.Ack(stranger.ID);
    EXPECT_FALSE(s.Pending(user.ID)) << c.name;

    c.between(s);
    // Gives the second save of the role a later time than the first.
    s.clock.Advance(1s);
    ASSERT_TRUE(repo->SaveRole(StubRole(role_id, c.new_name), kOrg, false)) << c.name;
    EXPECT_EQ(s.Pending(user.ID), c.users_pending) << c.name;
    EXPECT_FALSE(s.Pending(stranger.ID)) << c.name;
  }
}

vcd_client::VdcComputePolicy Policy(std::string id) {
  vcd_client::VdcComputePolicy p;
  p.ID = std::move(id);
  p.Name = "p-" + p.ID;
  return p;
}

TEST(VdcToSyncTest, MapsTheVdcAndPicksTheDefaultPolicies) {
  vcd::AdminVdc vdc;
  vdc.Id = "urn:vcloud:vdc:7";
  vdc.Name = "seven";
  // Two of the four entities are vApps. The template's type begins with the same "vApp", so a
  // prefix match would wrongly let it into VAppIDs.
  vdc.ResourceEntities.ResourceEntity = {
      {"application/vnd.vmware.vcloud.vApp+xml", "a", 0, "", "urn:vcloud:vapp:1"},
      {"application/vnd.vmware.vcloud.vAppTemplate+xml", "t", 0, "", "urn:vcloud:vapptemplate:1"},
      {"application/vnd.vmware.vcloud.media+xml", "m", 0, "", "urn:vcloud:media:1"},
      {"application/vnd.vmware.vcloud.vApp+xml", "b", 0, "", "urn:vcloud:vapp:2"},
  };
  vdc.AvailableNetworks.Network = {{"urn:vcloud:network:1", "", "net-a"}};
  vdc.VdcStorageProfiles.VdcStorageProfileList = {{"urn:vcloud:vdcstorageProfile:1", "gold"}};

  struct Case {
    const char* name;
    std::string default_id;
    std::optional<std::string> placement, sizing;
  };
  // The placement list holds P and B, the sizing list S and B. The one default id is looked up in
  // both: "B" fills both defaults, "P" or "S" one of them, and "X" neither.
  const Case cases[] = {
      {"placement only", "P", "P", std::nullopt},
      {"sizing only", "S", std::nullopt, "S"},
      {"in both lists", "B", "B", "B"},
      {"in neither", "X", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    vdc.DefaultComputePolicy.Id = c.default_id;
    auto sizing = Policy("S");
    sizing.HasSizingInfo = true;
    sizing.Memory = 2048;
    sizing.IsSizingOnly = true;
    const auto wire = VdcToSync(vdc, {Policy("P"), Policy("B")}, {sizing, Policy("B")});
    EXPECT_EQ(wire.DefaultPlacementPolicyID, c.placement) << c.name;
    EXPECT_EQ(wire.DefaultSizingPolicyID, c.sizing) << c.name;
    EXPECT_EQ(wire.VAppIDs, (std::vector<std::string>{"urn:vcloud:vapp:1", "urn:vcloud:vapp:2"})) << c.name;
    EXPECT_EQ(wire.NetworkNames, std::vector<std::string>{"net-a"});
    ASSERT_EQ(wire.StorageProfiles.size(), 1u);
    EXPECT_EQ(wire.StorageProfiles[0].ID, "urn:vcloud:vdcstorageProfile:1");
    ASSERT_EQ(wire.SizingPolicies.size(), 2u);
    EXPECT_TRUE(wire.SizingPolicies[0].HasSizing);
    EXPECT_EQ(wire.SizingPolicies[0].Memory, 2048u);
    // A limit the policy does not set stays absent instead of turning into 0.
    EXPECT_EQ(wire.SizingPolicies[0].CpuCount, std::nullopt);
  }
}

}  // namespace
}  // namespace quillmark::sync
