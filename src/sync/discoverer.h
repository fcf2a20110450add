#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/worker_pool.h"

namespace quillmark::sync {

class DiscovererOrgFilter;

// Opens a Cloud Director session and gives its location identifier
// ("<name>@<uuid>"). Errors are the session's own. Thread-safe.
class LocationIDSource {
 public:
  virtual ~LocationIDSource() = default;
  virtual core::Result<std::string> SessionLocationID(const core::Context& ctx) = 0;
};

// One walk of the inventory over one worker pool; a new one serves every walk.
// The walker holds what every walk hands on unchanged: the rights publisher and
// the object sink, beside the organisation filter and the Cloud Director clients.
class Discoverer {
 public:
  virtual ~Discoverer() = default;

  // The full walk: returns once every task has ended. The first task failure
  // comes back as "discovering failed: %w" and no stale object is removed; a
  // session failure comes back as it is.
  virtual core::Status Discover(const core::Context& ctx) = 0;

  // Schedules the walk of one organisation and returns; its tasks go on in the
  // pool and only log their outcome. Failures of the session, the resolver or the
  // organisation lookup come back as they are.
  virtual core::Status DiscoverOrg(const core::Context& ctx, const std::string& org_id, bool force) = 0;
};

// Builds the walker of one walk on `pool`, bound to what the factory holds (the
// organisation filter, the Cloud Director clients, the rights publisher and the
// object sink). The pool outlives the walker.
using DiscovererFactory = std::function<std::unique_ptr<Discoverer>(core::WorkerPool& pool)>;

// The same, handed the organisation filter by the engine that owns it; the
// filter outlives every walker.
using WalkerFactory = std::function<std::unique_ptr<Discoverer>(core::WorkerPool& pool, DiscovererOrgFilter& filter)>;

}  // namespace quillmark::sync
