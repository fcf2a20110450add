#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "object/object.h"
#include "storage/object_repository.h"
#include "vcd_client/client.h"
#include "vcd_client/open_api_records.h"
#include "vcd_client/records/vdc_wire.h"

namespace quillmark::sync {

// The fixed identifier of the Cloud Director installation's own object.
inline constexpr std::string_view kVCloudObjectID = "urn:vcloud:vcloud:00000000-0000-0000-0000-000000000000";

// Where the walker hands every entity it reads. Each save stores the entity as
// one inventory object (its type code, identifier, organisation, JSON data,
// version and force flag); the store decides whether it counts as changed.
// Errors of the store come back unchanged. Thread-safe.
class ObjectSink {
 public:
  virtual ~ObjectSink() = default;

  virtual core::Status SaveVCloud(const vcd_client::VCloud& cloud) = 0;
  virtual core::Status SaveVimServer(const vcd_client::VimServer& server, bool force) = 0;
  virtual core::Status SaveAdminOrg(const vcd_client::AdminOrg& org, bool force) = 0;
  // A role whose stored object existed and changed (or was a tombstone) marks
  // every live user of the organisation as changed, after the role is saved.
  virtual core::Status SaveRole(const vcd_client::Role& role, const std::string& org_id, bool force) = 0;
  virtual core::Status SaveUser(const vcd_client::User& user, const std::string& org_id, bool force) = 0;
  // Always version 1, whatever the API variant.
  virtual core::Status SaveAdminVdc(const vcd_wire::VDC& vdc, const std::string& org_id, bool force) = 0;
  virtual core::Status SaveVApp(const vcd_client::VApp& vapp, const std::string& org_id, bool force) = 0;
  virtual core::Status SaveVm(const vcd_client::VM& vm, const std::string& org_id, bool force) = 0;
  // The vApp, then each of `vms` in order, in one transaction; the first failure
  // ends it (what was saved before it stays).
  virtual core::Status SaveVAppWithVms(const vcd_client::VApp& vapp, std::span<const vcd_client::VM* const> vms,
                                       const std::string& org_id, bool force) = 0;

  // Tombstones the organisation's live objects not saved since `threshold`.
  virtual core::Status DeleteByOrgIDWhereLtUpdated(const std::string& org_id, object::Timestamp threshold) = 0;
  // A time after every time the store issued: a walk's start, below every save of the walk.
  virtual core::Result<object::Timestamp> StoreTime() = 0;
  // Tombstones the organisation and everything in it.
  virtual core::Status DeleteWithOrgByOrgID(const std::string& org_id) = 0;
};

// The object sink over the object store. Holds no mutable state: the store
// serialises what must be serialised. The role rule's load and save are not one
// step, so two concurrent saves of one role may both, or neither, re-mark users.
class VcdRepository final : public ObjectSink {
 public:
  // `api` is the configured variant: "xml" stores version 0, "json" version 1.
  // Anything else: "unknown vCD API: %q". `store` must outlive the repository.
  static core::Result<std::unique_ptr<VcdRepository>> New(storage::ObjectStorage& store, std::string_view api);

  core::Status SaveVCloud(const vcd_client::VCloud& cloud) override;
  core::Status SaveVimServer(const vcd_client::VimServer& server, bool force) override;
  core::Status SaveAdminOrg(const vcd_client::AdminOrg& org, bool force) override;
  core::Status SaveRole(const vcd_client::Role& role, const std::string& org_id, bool force) override;
  core::Status SaveUser(const vcd_client::User& user, const std::string& org_id, bool force) override;
  core::Status SaveAdminVdc(const vcd_wire::VDC& vdc, const std::string& org_id, bool force) override;
  core::Status SaveVApp(const vcd_client::VApp& vapp, const std::string& org_id, bool force) override;
  core::Status SaveVm(const vcd_client::VM& vm, const std::string& org_id, bool force) override;
  core::Status SaveVAppWithVms(const vcd_client::VApp& vapp, std::span<const vcd_client::VM* const> vms,
                               const std::string& org_id, bool force) override;
  core::Status DeleteByOrgIDWhereLtUpdated(const std::string& org_id, object::Timestamp threshold) override;
  core::Result<object::Timestamp> StoreTime() override { return store_.StoreTime(); }
  core::Status DeleteWithOrgByOrgID(const std::string& org_id) override;

  // Removes every object and change mark.
  core::Status Clean();

  object::Version Version() const { return version_; }

 private:
  VcdRepository(storage::ObjectStorage& store, object::Version version) : store_(store), version_(version) {}

  storage::ObjectStorage& store_;
  const object::Version version_;
};

// The VDC as stored and pushed. The VDC's storage profiles must already be
// filtered down to those that apply to VMs; the default compute policy becomes
// the default placement and/or sizing policy when one of those lists holds it.
vcd_wire::VDC VdcToSync(const vcd::AdminVdc& vdc, const std::vector<vcd_client::VdcComputePolicy>& placement,
                        const std::vector<vcd_client::VdcComputePolicy>& sizing);

}  // namespace quillmark::sync
