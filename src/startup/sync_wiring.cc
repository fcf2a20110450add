#include "startup/sync_wiring.h"

#include <string>

#include "sync/org_delete_tracker.h"
#include "sync/org_filter_impl.h"
#include "sync/walker.h"

namespace quillmark::startup {

SyncFactories MakeSyncFactories(const SyncWiringInputs& inputs) {
  // The engine builds the filter before any walk; the walker reads it from here.
  auto filter = std::make_shared<sync::DiscovererOrgFilter*>(nullptr);
  const Gateways& gateways = inputs.gateways;
  return SyncFactories{
      .make_org_filter = [filter, real = sync::NewOrgFilterFactory(inputs.clock, *gateways.open_api)](
                             const sync::OrgFilterConfig& config, sync::SyncedOrgsSource& source)
          -> core::Result<std::unique_ptr<sync::OrgFilter>> {
        auto made = real(config, source);
        if (made) *filter = made->get();
        return made;
      },
      .make_org_delete_tracker = sync::NewOrgDeleteTrackerFactory(
          [&sink = inputs.sink](std::string_view org_id) { return sink.DeleteWithOrgByOrgID(std::string(org_id)); },
          *gateways.vcd),
      .make_discoverer = [filter, &gateways, publisher = inputs.publisher,
                          &sink = inputs.sink](core::WorkerPool& pool) -> std::unique_ptr<sync::Discoverer> {
        return sync::NewWalker(pool, sync::WalkerDeps{
                                         .client = *gateways.vcd,
                                         .open_api = *gateways.open_api,
                                         .xml = gateways.connection.cloud_api_xml,
                                         .filter = **filter,
                                         .publish = [publisher](const vcd_client::AdminOrg& org) {
                                           return publisher->PublishRightsIfNeeded(org);
                                         },
                                         .sink = sink,
                                     });
      },
  };
}

}  // namespace quillmark::startup
