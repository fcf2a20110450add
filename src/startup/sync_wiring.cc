/*
 * Builds the factories through which the sync engine obtains its organisation filter, deletion
 * tracker and walker. Nothing is walked here: the lambdas keep what they need and run when the
 * engine calls them.
 */
#include "startup/sync_wiring.h"

#include <string>

#include "sync/org_delete_tracker.h"
#include "sync/org_filter_impl.h"
#include "sync/walker.h"

namespace quillmark::startup {

// The lambdas refer to the gateways and the sink themselves, not to `inputs`, so `inputs` may be a
// temporary while the objects behind it may not. The publisher is held by shared pointer.
SyncFactories MakeSyncFactories(const SyncWiringInputs& inputs) {
  const Gateways& gateways = inputs.gateways;
  return SyncFactories{
      .make_org_filter = sync::NewOrgFilterFactory(inputs.clock, *gateways.open_api),
      .make_org_delete_tracker = sync::NewOrgDeleteTrackerFactory(
          [&sink = inputs.sink](std::string_view org_id) { return sink.DeleteWithOrgByOrgID(std::string(org_id)); },
          *gateways.vcd),
      .make_discoverer = [&gateways, publisher = inputs.publisher, &sink = inputs.sink](
                             core::WorkerPool& pool, sync::DiscovererOrgFilter& filter) -> std::unique_ptr<sync::Discoverer> {
        // Makes a new walker per call, tied to the pool and filter of that call.
        return sync::NewWalker(pool, sync::WalkerDeps{
                                         .client = *gateways.vcd,
                                         .open_api = *gateways.open_api,
                                         .xml = gateways.connection.cloud_api_xml,
                                         .filter = filter,
                                         .publish = [publisher](const vcd_client::AdminOrg& org) {
                                           return publisher->PublishRightsIfNeeded(org);
                                         },
                                         .sink = sink,
                                     });
      },
  };
}

}  // namespace quillmark::startup
