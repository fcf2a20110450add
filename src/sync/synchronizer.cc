/*
 * Pushes changed objects to the management service and applies organisation updates, all in one
 * periodic task. Each wake first drains the update queue; a wake that is a tick then applies the
 * updates due for a retry, pushes a batch if the sync delay has passed, and renews the tuning if
 * that is due. Since the steps share one task, the retry, hold and timing state needs no lock, but
 * a long wait in one step delays the others. Only the two counters read from outside are atomic.
 */
#include "sync/synchronizer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/logger.h"

namespace quillmark::sync {
namespace {

// Objects loaded for one push: about one per KiB of the budget, at least one.
std::int64_t LoadLimit(std::int64_t budget) {
  // Rounds up without adding to the budget first, which could overflow: 4096 gives 4, 4097 gives 5
  // and 1 gives 1.
  if (budget <= 0) return 1;
  return budget / 1024 + (budget % 1024 != 0 ? 1 : 0);
}

// The zero time of the loop's marks: due at once.
constexpr core::TimePoint kNever = core::TimePoint::min();
// kNever is tested first, because subtracting the smallest time point from `now` could overflow.
bool Due(core::TimePoint now, core::TimePoint last, core::Duration delay) {
  return last == kNever || now - last >= delay;
}

double Minutes(core::Duration d) { return std::chrono::duration<double, std::ratio<60>>(d).count(); }

}  // namespace

Synchronizer::Synchronizer(Deps deps)
    : deps_(std::move(deps)),
      last_sync_objects_time_(kNever),
      last_sync_config_time_(deps_.clock.Steady()),
      task_(deps_.clock, kTick, [this](const core::PeriodicTask::Wake& wake) { Step(wake); }) {
  // An offered update wakes the task between ticks; such a wake drains the queue but pushes
  // nothing.
  deps_.updates.SetOnOffer([this] { task_.Trigger(); });
}

// The task ends first, then the callback that captures `this` is removed, as the queue outlives
// this object.
Synchronizer::~Synchronizer() {
  Stop();
  deps_.updates.SetOnOffer(nullptr);
}

void Synchronizer::Start(std::stop_token st) {
  core::LogInfo("vCD objects synchronizer started");
  started_ = true;
  task_.Start(st);
}

void Synchronizer::Stop() {
  task_.Stop();
  if (started_ && !finished_logged_) {
    finished_logged_ = true;
    core::LogInfo("vCD objects synchronizer finished");
  }
}

void Synchronizer::Step(const core::PeriodicTask::Wake& wake) {
  const core::Context ctx{wake.stop, std::nullopt, ""};
  while (!ctx.Cancelled()) {
    auto update = deps_.updates.TryReceive();
    if (!update) break;
    // Dropped before the new update is applied; if that fails too, ApplyUpdate stores the new one
    // in its place.
    retries_.erase(update->OrgId);  // the newest update of an organisation wins
    ApplyUpdate(ctx, *update);
  }
  if (wake.tick && !ctx.Cancelled()) Tick(ctx);
}

void Synchronizer::Tick(const core::Context& ctx) {
  const core::TimePoint now = deps_.clock.Steady();
  // Collected before any is applied, because a failing ApplyUpdate writes to `retries_`. The new
  // entry is due only after the retry delay, so it is not picked up again in this tick.
  std::vector<OrgUpdate> due;
  for (auto it = retries_.begin(); it != retries_.end();) {
    if (it->second.not_before <= now) {
      due.push_back(it->second.update);
      it = retries_.erase(it);
    } else {
      ++it;
    }
  }
  for (const OrgUpdate& update : due) ApplyUpdate(ctx, update);

  SyncObjectsIfNeeded(ctx, now);
  SyncConfigIfNeeded(ctx, now);
}

void Synchronizer::SyncObjectsIfNeeded(const core::Context& ctx, core::TimePoint now) {
  if (ctx.Cancelled() || !Due(now, last_sync_objects_time_, deps_.config.sync_delay)) return;
  if (auto ok = SyncObjects(ctx); !ok) {
    core::LogError("failed to perform sync objects", {{"error", ok.error()}});
    // The time of the last push is left as it was, so the next tick after this pause tries again
    // without waiting for the sync delay.
    deps_.clock.SleepFor(deps_.delay_on_error, ctx.stop);
    return;
  }
  // The tick's start time, not the end of the push: with a delay of 10 s, a push in the tick at
  // 100 s makes the next one due at 110 s, however long it took.
  last_sync_objects_time_ = now;
}

core::Status Synchronizer::SyncObjects(const core::Context& ctx) {
  const std::int64_t budget = deps_.config.batch_size_byte;
  const std::int64_t limit = LoadLimit(budget);
  ++pushes_;
  const core::TimePoint now = deps_.clock.Steady();
  std::unordered_set<std::string> held;
  for (const auto& [id, hold] : holds_) {
    // Both limits must still lie ahead; reaching either the push number or the time lets the
    // object go again.
    if (pushes_ < hold.until_push && now < hold.until) held.insert(id);
  }
  // The exchange stores the new count and returns the old one, so the warning comes only when the
  // number changes, not on every push.
  if (held.size() != held_back_.exchange(held.size())) {
    core::LogWarn("objects refused by the management service are held back", {{"count", held.size()}});
  }
  // The rows of the push order, less the held-back ones, so the rest keeps flowing.
  auto loaded = deps_.objects.LoadNotSyncedOrderCreatedAscUpdatedAsc(true, limit, held);
  if (!loaded) return core::Wrapf("can't get objects to sync", loaded.error());

  // Every byte an object carries counts; the object that takes the sum past the
  // budget still goes; a negative budget sends none.
  std::vector<object::Object> batch;
  std::int64_t size = 0;
  for (object::Object& o : *loaded) {
    // Tested before the object is added: with a budget of 100 and sizes 60, 60 and 10, the second
    // brings the sum to 120 and still goes, the third stays for a later push. A sum of exactly 100
    // lets one more in.
    if (size > budget) break;
    size += static_cast<std::int64_t>(o.Data.size() + (o.RawData ? o.RawData->size() : 0));
    batch.push_back(std::move(o));
  }
  last_batch_ = batch.size();

  // Comes before the request, so a failure here ends the push with nothing sent. An empty batch
  // goes through as well, since the answer can still ask for a resync or new tuning.
  if (auto ok = deps_.objects.CopyUpdatedAtFromObjectToSyncState(batch); !ok) {
    return core::Wrapf("can't update objects to sync", ok.error());
  }
  auto answer = deps_.helper.SyncObjects(ctx, batch);
  if (!answer) return core::Wrapf("can't sync objects", answer.error());
  // Makes the renewal due in this same tick, as SyncConfigIfNeeded runs after the push; set before
  // the resync, so it holds even if that fails.
  if (answer->need_to_renew_config) last_sync_config_time_ = kNever;
  // The batch is then neither acknowledged nor held back, whatever else the answer lists.
  if (answer->resync) {
    if (auto ok = Resync(*answer); !ok) return core::Wrapf("can't perform resync", ok.error());
    return {};
  }

  const std::set<std::string> not_synced(answer->not_synced_ids.begin(), answer->not_synced_ids.end());
  std::vector<object::Object> acknowledged;
  acknowledged.reserve(batch.size());
  for (object::Object& o : batch) {
    // The service names only the refused objects; the others in the batch count as acknowledged
    // and lose their hold.
    if (not_synced.contains(o.Id)) {
      HoldBack(o.Id, now);
      continue;
    }
    holds_.erase(o.Id);
    acknowledged.push_back(std::move(o));
  }
  if (auto ok = deps_.objects.MarkBatchAsSynced(acknowledged); !ok) {
    return core::Wrapf("can't mark as synced", ok.error());
  }
  return {};
}

// A first refusal in push 5 sets `until_push` to 5 + 1 + 1 = 7, so the object misses push 6.
// Refused again in push 7, it gets 7 + 1 + 2 = 10 and misses 8 and 9. The cap of 63 keeps the
// shift at 62 or less, within the 64-bit type.
void Synchronizer::HoldBack(const std::string& id, core::TimePoint now) {
  Hold& hold = holds_[id];
  hold.refusals = std::min<std::uint32_t>(hold.refusals + 1, 63);
  hold.until_push = pushes_ + 1 + (std::uint64_t{1} << (hold.refusals - 1));
  hold.until = now + kMaxHoldBack;
}

// The caller must have checked that `resync` is set. An error returned here counts as a failed
// push, with its pause and new attempt.
core::Status Synchronizer::Resync(const management::SyncObjectsResponse& answer) {
  const std::string& mode = *answer.resync;
  core::LogInfo("received a resync request of mode: " + mode);
  if (mode == kResyncRepushObjects) {
    // Refused rather than widened, since the call below unmarks the objects of all organisations.
    if (answer.org_id) return core::Fail("unsupported resync mode: repush + org id");
    return deps_.objects.MarkAllAsUnsynced();
  }
  if (mode == kResyncRestartInitialDiscovering) {
    core::LogWarn("RestartInitialDiscoveringResyncMode is deprecated and no longer supported");
    return {};
  }
  return core::Fail("unsupported resync mode: " + mode);
}

void Synchronizer::SyncConfigIfNeeded(const core::Context& ctx, core::TimePoint now) {
  if (ctx.Cancelled() || !Due(now, last_sync_config_time_, deps_.config.renew_config_delay)) return;
  core::LogDebug("sync config", {{"delay(min)", Minutes(deps_.config.renew_config_delay)}});
  auto config = deps_.helper.SyncConfig(ctx);
  if (!config) {
    core::LogError("can't sync config", {{"error", config.error()}});
    // `last_sync_config_time_` is unchanged, so the next tick tries again; the old tuning stays in
    // use.
    return;
  }
  deps_.config = *config;
  last_sync_config_time_ = now;
}

void Synchronizer::ApplyUpdate(const core::Context& ctx, const OrgUpdate& update) {
  core::Status applied;
  if (update.Removed) {
    applied = DisableOrg(ctx, update.OrgId);
    if (!applied) core::LogError("failed to apply org update: " + applied.error().Text());
  } else {
    applied = deps_.discovering.DiscoverOrg(update.OrgId, true);
    if (!applied) core::LogError("failed to discover org: " + applied.error().Text());
  }
  // Kept for a later tick, so that the update is not lost; a stop ends it (the
  // filter seeds from the service again at the next start).
  if (!applied && !ctx.Cancelled()) {
    // Counted from the end of the attempt, which may itself have taken long.
    retries_[update.OrgId] = PendingUpdate{update, deps_.clock.Steady() + kOrgUpdateRetryDelay};
  }
}

// A refusal by the service does not reach the caller: the call is repeated here until it succeeds
// or a stop ends the wait. Only a failure in the local store is returned, and the later retry then
// repeats the service call too.
core::Status Synchronizer::DisableOrg(const core::Context& ctx, const std::string& org_id) {
  while (true) {
    auto disabled = deps_.helper.DisableOrg(ctx, org_id);
    if (disabled) break;
    core::LogWarn("failed to disable the org: " + disabled.error().Text() + ". reattempt after " +
                  core::FormatDuration(kDisableRetryDelay));
    if (!deps_.clock.SleepFor(kDisableRetryDelay, ctx.stop)) break;
  }
  // Also after a stop: the organisation's own pending change must not go out.
  if (auto ok = StopOrgSync(org_id); !ok) return core::Wrapf("failure on org disabling", ok.error());
  return {};
}

// Marks the organisation's own object as synced without sending it, so that its pending change is
// not pushed. An organisation absent from the store has nothing to hold back and counts as
// success.
core::Status Synchronizer::StopOrgSync(const std::string& org_id) {
  auto org = deps_.objects.LoadById(org_id);
  if (!org) return core::Wrapf("failed to stop org sync on loading org", org.error());
  if (!*org) return {};
  if (auto ok = deps_.objects.CopyUpdatedAtFromObjectToSyncState({**org}); !ok) {
    return core::Wrapf("failed to stop org sync on updating sync state", ok.error());
  }
  if (auto ok = deps_.objects.MarkAsSynced(**org); !ok) {
    return core::Wrapf("failed to stop org sync on marking as synced", ok.error());
  }
  return {};
}

}  // namespace quillmark::sync
