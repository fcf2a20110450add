#pragma once

#include <memory>

#include "sync/discoverer.h"
#include "sync/vcd_repository.h"
#include "sync/sync.h"
#include "startup/gateways.h"
#include "storage/object_repository.h"
#include "vcd_extensions/rights_publish.h"

namespace quillmark::startup {

// What the sync engine's factories are built from; every member outlives the engine.
struct SyncWiringInputs {
  core::Clock& clock;
  const Gateways& gateways;
  std::shared_ptr<const vcd_extensions::Publisher> publisher;
  sync::ObjectSink& sink;
};

struct SyncFactories {
  sync::OrgFilterFactory make_org_filter;
  sync::OrgDeleteTrackerFactory make_org_delete_tracker;
  sync::WalkerFactory make_discoverer;
};

// The one place where the organisation filter, the deletion tracker and the
// inventory walker are plugged into the sync engine.
SyncFactories MakeSyncFactories(const SyncWiringInputs& inputs);

}  // namespace quillmark::startup
