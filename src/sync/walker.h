#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/worker_pool.h"
#include "sync/discoverer.h"
#include "sync/org_filter.h"
#include "sync/vcd_repository.h"
#include "vcd_client/client.h"
#include "vcd_client/open_api.h"
#include "vcd_client/transport.h"

namespace quillmark::sync {

// Publishes the operator right into an organisation before it is saved.
using PublishRights = std::function<core::Status(const vcd_client::AdminOrg& org)>;

// What every walk reads and writes; every reference must outlive the walkers.
struct WalkerDeps {
  const vcd_client::Client& client;
  vcd_client::OpenAPI& open_api;
  // The legacy API in its XML form. The JSON variant reads each VDC and vApp
  // through it as well (the VDC record and the VMs' extension sections exist
  // only there). Null: JSON-variant VDC tasks fail with "failed to discover vdc".
  std::shared_ptr<const vcd_client::TransportFacade> xml;
  DiscovererOrgFilter& filter;
  PublishRights publish;
  ObjectSink& sink;
};

// The walker of one walk over `pool`, which outlives it and bounds how many
// tasks run at once. Tasks never wait for the tasks they start, so one worker
// completes any walk. Every task failure is logged ("one of scheduled tasks
// failed with error", except a deadline error) and the first one is the walk's.
std::unique_ptr<Discoverer> NewWalker(core::WorkerPool& pool, const WalkerDeps& deps);

// The location identifier of a fresh session of `client`, which must outlive it.
class SessionLocation final : public LocationIDSource {
 public:
  explicit SessionLocation(const vcd_client::Client& client) : client_(client) {}
  core::Result<std::string> SessionLocationID(const core::Context& ctx) override;

 private:
  const vcd_client::Client& client_;
};

}  // namespace quillmark::sync
