#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/periodic_task.h"
#include "core/time_format.h"
#include "management/management_service.h"
#include "object/object.h"
#include "storage/object_repository.h"
#include "sync/discovering.h"
#include "sync/org_filter.h"
#include "sync/sync_helper.h"

namespace quillmark::sync {

// Resynchronisation modes of a push answer.
inline constexpr std::string_view kResyncRepushObjects = "repush_objects";
inline constexpr std::string_view kResyncRestartInitialDiscovering = "restart_initial_discovering";

// The one task that talks to the management service after start-up: every push,
// tuning renewal, resynchronisation and organisation update runs in it, one after
// another, on a fixed tick of the injected clock.
//
// Organisation updates wake it at once. An update that fails is applied again
// (the newest update of an organisation wins) on the first tick a retry delay
// later, so none is lost while the engine runs.
//
// Every collaborator must outlive it. Start and Stop are for the owner;
// the destructor stops it.
class Synchronizer {
 public:
  static constexpr core::Duration kTick = std::chrono::milliseconds(500);
  static constexpr core::Duration kDisableRetryDelay = std::chrono::seconds(60);
  static constexpr core::Duration kOrgUpdateRetryDelay = std::chrono::seconds(60);

  struct Deps {
    core::Clock& clock;
    storage::ObjectRepository& objects;
    SyncHelper& helper;
    Discovering& discovering;
    OrgUpdateQueue& updates;
    // The shared tuning; only this synchronizer writes it once it runs.
    management::SyncConfigResponse& config;
    core::Duration delay_on_error{};
  };

  // The first tick pushes; the tuning is next renewed a renewal delay from now.
  explicit Synchronizer(Deps deps);
  ~Synchronizer();
  Synchronizer(const Synchronizer&) = delete;
  Synchronizer& operator=(const Synchronizer&) = delete;

  // A stop of `st` ends the task too.
  void Start(std::stop_token st);
  // Idempotent; returns at once when the task already ended through `st`.
  void Stop();

  // One turn of the loop on the caller's thread: pending updates, then a tick.
  void RunOnce(std::stop_token st = {}) { task_.RunOnce(st); }

  // One push, without the tick's timing and pause (for tests).
  core::Status SyncObjects(const core::Context& ctx);

  // Objects the service refused that the last push left out. Any thread.
  std::size_t HeldBack() const { return held_back_.load(); }
  // Objects the last push carried.
  std::size_t LastBatch() const { return last_batch_.load(); }

  // A refused object sits out one push, then twice as many after each further
  // refusal, but never longer than this.
  static constexpr core::Duration kMaxHoldBack = std::chrono::hours(1);

 private:
  struct PendingUpdate {
    OrgUpdate update;
    core::TimePoint not_before;
  };
  // Back-off of an object the service refused, until it is acknowledged.
  struct Hold {
    std::uint32_t refusals = 0;
    std::uint64_t until_push = 0;  // it sits out the pushes before this one
    core::TimePoint until;         // steady time, whichever comes first
  };

  void Step(const core::PeriodicTask::Wake& wake);
  void Tick(const core::Context& ctx);
  void SyncObjectsIfNeeded(const core::Context& ctx, core::TimePoint now);
  void SyncConfigIfNeeded(const core::Context& ctx, core::TimePoint now);
  core::Status Resync(const management::SyncObjectsResponse& answer);
  void HoldBack(const std::string& id, core::TimePoint now);
  void ApplyUpdate(const core::Context& ctx, const OrgUpdate& update);
  core::Status DisableOrg(const core::Context& ctx, const std::string& org_id);
  core::Status StopOrgSync(const std::string& org_id);

  Deps deps_;
  // Steady times: a step of the wall clock neither stalls nor hurries pushes.
  core::TimePoint last_sync_objects_time_;
  core::TimePoint last_sync_config_time_;
  std::map<std::string, PendingUpdate> retries_;  // by organisation
  // Push bookkeeping, touched only by pushes (one at a time); kept in memory,
  // so a restart gives every refused object a fresh chance.
  std::unordered_map<std::string, Hold> holds_;
  std::uint64_t pushes_ = 0;
  std::atomic<std::size_t> held_back_{0};
  std::atomic<std::size_t> last_batch_{0};
  bool started_ = false;
  bool finished_logged_ = false;
  core::PeriodicTask task_;
};

}  // namespace quillmark::sync
