#pragma once

#include <memory>

#include "core/clock.h"
#include "core/metrics.h"
#include "http/http_types.h"
#include "management/management_service.h"
#include "storage/database.h"
#include "sync/discoverer.h"

namespace quillmark::startup {

// Decorators that report to a metrics sink what passes through them, so that the
// components they wrap need no sink of their own. `metrics` and `clock` outlive them.

// Management-service calls by operation and outcome; pushes (batches and objects:
// accepted, refused, failed); sign-on links by outcome with their latency.
std::shared_ptr<management::ManagementService> MeterManagement(std::shared_ptr<management::ManagementService> next,
                                                               core::Metrics& metrics, core::Clock& clock);

// Cloud Director requests by outcome: the status class ("2xx" ... "5xx") or "error".
std::shared_ptr<http::Doer> MeterVcdRequests(std::shared_ptr<http::Doer> next, core::Metrics& metrics);

// Walks by outcome; the last walk's start, duration and success.
sync::WalkerFactory MeterWalks(sync::WalkerFactory next, core::Metrics& metrics, core::Clock& clock);

// Sets the stored objects by type and state (pending, acknowledged, tombstoned) from
// `db`; a failed read sets nothing.
void ReportStoredObjects(storage::Database& db, core::Metrics& metrics);

}  // namespace quillmark::startup
