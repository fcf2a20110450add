/*
 * Wraps the management service, the HTTP doer and the discoverer in objects of the same interface
 * that forward a call, report its outcome or timing, and hand back the inner result unchanged. The
 * Meter functions build these wrappers, which share or own the inner object but hold the sink and
 * the clock by plain reference. ReportStoredObjects works differently: it queries the database
 * once per call and publishes gauges after the whole result has been read.
 */
#include "startup/metered.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "metrics/registry.h"

namespace quillmark::startup {
namespace {

double Seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

std::string Outcome(bool ok) { return ok ? "ok" : "failed"; }

class MeteredManagement final : public management::ManagementService {
 public:
  MeteredManagement(std::shared_ptr<ManagementService> next, core::Metrics& metrics, core::Clock& clock)
      : next_(std::move(next)), metrics_(metrics), clock_(clock) {}

  core::Result<management::SyncConfigResponse> SyncConfig(const core::Context& ctx) override {
    // The inner call is an argument of Count, so it has finished before anything is counted and
    // its result decides the outcome.
    return Count("sync_config", next_->SyncConfig(ctx));
  }

  core::Result<management::SyncObjectsResponse> SyncObjects(const core::Context& ctx,
                                                            const management::SyncObjectsRequest& request) override {
    // A push counts three times over: as a management call, as a batch, and by the number of its
    // objects. A failed call puts all the sent objects under "failed", since there is no answer to
    // split them by.
    auto answer = Count("sync_objects", next_->SyncObjects(ctx, request));
    const double sent = static_cast<double>(request.items.size());
    metrics_.Add(metrics::kPushBatches, {{"outcome", Outcome(answer.has_value())}});
    if (!answer) {
      metrics_.Add(metrics::kPushObjects, {{"outcome", "failed"}}, sent);
      return answer;
    }
    const double refused = static_cast<double>(answer->not_synced_ids.size());
    // With 10 objects sent and 3 ids in not_synced_ids, 7 count as accepted and 3 as refused. If
    // the answer lists more ids than were sent, accepted stays at 0 rather than going negative.
    metrics_.Add(metrics::kPushObjects, {{"outcome", "accepted"}}, sent > refused ? sent - refused : 0);
    metrics_.Add(metrics::kPushObjects, {{"outcome", "refused"}}, refused);
    return answer;
  }

  core::Result<std::vector<management::SyncedOrg>> GetSyncedOrgs(const core::Context& ctx, const core::Uuid& vcd_id,
                                                                 bool enabled) override {
    return Count("get_synced_orgs", next_->GetSyncedOrgs(ctx, vcd_id, enabled));
  }

  core::Status DisableOrg(const core::Context& ctx, const core::Uuid& vcd_id, std::string_view org_id) override {
    return Count("disable_org", next_->DisableOrg(ctx, vcd_id, org_id));
  }

  core::Result<std::string> IssueSSOLinkForUser(const core::Context& ctx, std::string_view user_vcd_id,
                                                const std::optional<std::string>& lang,
                                                const std::optional<std::string>& embedded) override {
    const core::TimePoint start = clock_.Now();
    auto link = Count("sso_link", next_->IssueSSOLinkForUser(ctx, user_vcd_id, lang, embedded));
    // Observed before the result is looked at, so failed requests are part of the latency figures
    // as well.
    metrics_.Observe(metrics::kSignOnDuration, {}, Seconds(clock_.Now() - start));
    metrics_.Add(metrics::kSignOnRequests, {{"outcome", link ? "link" : "failed"}});
    return link;
  }

 private:
  // Works for both Result and Status because it needs nothing but has_value(). The result comes in
  // by value and goes back to the caller as it was.
  template <class R>
  R Count(const char* operation, R result) {
    metrics_.Add(metrics::kManagementCalls, {{"operation", operation}, {"outcome", Outcome(result.has_value())}});
    return result;
  }

  std::shared_ptr<ManagementService> next_;
  core::Metrics& metrics_;
  core::Clock& clock_;
};

class MeteredDoer final : public http::Doer {
 public:
  MeteredDoer(std::shared_ptr<http::Doer> next, core::Metrics& metrics) : next_(std::move(next)), metrics_(metrics) {}

  core::Result<http::Response> Do(http::Request request) override {
    auto response = next_->Do(std::move(request));
    std::string outcome = "error";
    // Integer division gives the class: 404 / 100 is 4, hence "4xx". A transport failure and a
    // status outside 100 to 599 both stay "error", which keeps the set of label values small.
    if (response && response->status_code >= 100 && response->status_code <= 599) {
      outcome = std::to_string(response->status_code / 100) + "xx";
    }
    metrics_.Add(metrics::kVcdRequests, {{"outcome", outcome}});
    return response;
  }

 private:
  std::shared_ptr<http::Doer> next_;
  core::Metrics& metrics_;
};

class MeteredDiscoverer final : public sync::Discoverer {
 public:
  MeteredDiscoverer(std::unique_ptr<sync::Discoverer> next, core::Metrics& metrics, core::Clock& clock)
      : next_(std::move(next)), metrics_(metrics), clock_(clock) {}

  core::Status Discover(const core::Context& ctx) override {
    const core::TimePoint start = clock_.Now();
    auto st = next_->Discover(ctx);
    // All four metrics are written after the walk returns, so while a walk runs they still
    // describe the previous one. The start is reported in seconds since the clock's epoch.
    metrics_.Add(metrics::kWalks, {{"outcome", Outcome(st.has_value())}});
    metrics_.Set(metrics::kWalkLastStart, {}, Seconds(start.time_since_epoch()));
    metrics_.Set(metrics::kWalkLastDuration, {}, Seconds(clock_.Now() - start));
    metrics_.Set(metrics::kWalkLastSuccess, {}, st ? 1 : 0);
    return st;
  }

  core::Status DiscoverOrg(const core::Context& ctx, const std::string& org_id, bool force) override {
    // Forwarded without metrics: the walk figures cover Discover alone, and a single-organisation
    // run does not overwrite them.
    return next_->DiscoverOrg(ctx, org_id, force);
  }

 private:
  std::unique_ptr<sync::Discoverer> next_;
  core::Metrics& metrics_;
  core::Clock& clock_;
};

// Maps the stored type number to its metric label. The zero-filling loop in ReportStoredObjects
// runs over the same numbers, 0 to 7, so a new type has to be added in both places.
std::string_view TypeName(std::int64_t type) {
  switch (type) {
    case 0: return "org";
    case 1: return "user";
    case 2: return "vdc";
    case 3: return "vapp";
    case 4: return "vm";
    case 5: return "vcd";
    case 6: return "vcenter";
    case 7: return "role";
    default: return "other";
  }
}

}  // namespace

std::shared_ptr<management::ManagementService> MeterManagement(std::shared_ptr<management::ManagementService> next,
                                                               core::Metrics& metrics, core::Clock& clock) {
  return std::make_shared<MeteredManagement>(std::move(next), metrics, clock);
}

std::shared_ptr<http::Doer> MeterVcdRequests(std::shared_ptr<http::Doer> next, core::Metrics& metrics) {
  return std::make_shared<MeteredDoer>(std::move(next), metrics);
}

sync::WalkerFactory MeterWalks(sync::WalkerFactory next, core::Metrics& metrics, core::Clock& clock) {
  // The returned factory keeps references to the sink and the clock, so both must outlive the
  // factory and the discoverers it makes.
  return [next = std::move(next), &metrics, &clock](core::WorkerPool& pool,
                                                     sync::DiscovererOrgFilter& filter) -> std::unique_ptr<sync::Discoverer> {
    return std::make_unique<MeteredDiscoverer>(next(pool, filter), metrics, clock);
  };
}

void ReportStoredObjects(storage::Database& db, core::Metrics& metrics) {
  // Declared before the statement and therefore destroyed after it: the statement is reset before
  // its connection goes back to the pool.
  auto lease = db.Acquire();
  if (!lease) return;
  // Tombstones first; then what waits for a push against what the service acknowledged.
  auto st = (*lease)->Prepare(
      "SELECT o.type, CASE WHEN o.deleted_at IS NOT NULL THEN 'tombstoned' "
      "WHEN s.synced_at IS NULL OR s.synced_at != s.updated_at THEN 'pending' ELSE 'acknowledged' END, count(*) "
      "FROM objects o LEFT JOIN sync_states s ON s.object_id = o.id GROUP BY 1, 2");
  if (!st) return;
  // Every pair is reported, so that a state that empties reads 0 rather than its last count.
  std::map<std::pair<std::string, std::string>, double> counts;
  // Seeds 8 types times 3 states, 24 entries, with zero.
  for (std::int64_t type = 0; type <= 7; ++type) {
    for (const char* state : {"pending", "acknowledged", "tombstoned"}) counts[{std::string(TypeName(type)), state}] = 0;
  }
  while (true) {
    auto row = st->Step();
    // An error part way through returns before the first Set, so the gauges keep their former
    // values instead of mixing old and new counts.
    if (!row) return;
    if (!*row) break;
    // Adds rather than assigns because several unknown type numbers, say 8 and 9, share the label
    // "other". The text is copied into the key here, before the next Step invalidates it.
    counts[{std::string(TypeName(st->Int(0))), std::string(st->Text(1))}] += static_cast<double>(st->Int(2));
  }
  for (const auto& [key, count] : counts) {
    metrics.Set(metrics::kObjects, {{"type", key.first}, {"state", key.second}}, count);
  }
}

}  // namespace quillmark::startup
