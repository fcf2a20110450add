#pragma once

#include <memory>

#include "sync/discoverer.h"
#include "sync/sync.h"
#include "startup/gateways.h"
#include "storage/object_repository.h"
#include "vcd_extensions/rights_publish.h"

namespace quillmark::startup {

// The session's location identifier, read through the legacy client.
class SessionLocationSource final : public sync::LocationIDSource {
 public:
  explicit SessionLocationSource(std::shared_ptr<const vcd_client::Client> vcd) : vcd_(std::move(vcd)) {}
  core::Result<std::string> SessionLocationID(const core::Context& ctx) override;

 private:
  std::shared_ptr<const vcd_client::Client> vcd_;
};

// What the sync engine's factories are built from; every member outlives the engine.
struct SyncWiringInputs {
  const Gateways& gateways;
  std::shared_ptr<const vcd_extensions::Publisher> publisher;
  storage::ObjectRepository& objects;
  std::string api_type;  // "xml" or "json": the stored variant of the entities
};

struct SyncFactories {
  sync::OrgFilterFactory make_org_filter;
  sync::OrgDeleteTrackerFactory make_org_delete_tracker;
  sync::DiscovererFactory make_discoverer;
};

// The one place where the organisation filter, the deletion tracker and the
// inventory walker are plugged into the sync engine.
SyncFactories MakeSyncFactories(const SyncWiringInputs& inputs);

}  // namespace quillmark::startup
