#pragma once

// In-test stand-ins for the walk, the organisation filter, the deletion tracker
// and the Cloud Director session, beside the real store.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/worker_pool.h"
#include "object/object.h"
#include "storage/object_repository.h"
#include "sync/discoverer.h"
#include "sync/org_filter.h"

namespace quillmark::sync::testing {

inline constexpr const char* kVcdUuid = "6f1c2e4a-0b3d-4c5e-9f60-7a8b9c0d1e2f";
inline const std::string kLocation = std::string("site@") + kVcdUuid;

class FakeLocation final : public LocationIDSource {
 public:
  core::Result<std::string> SessionLocationID(const core::Context&) override {
    ++calls;
    std::lock_guard lock(mutex);
    if (failure) return core::Fail(*failure);
    return location;
  }
  std::mutex mutex;
  std::string location = kLocation;
  std::optional<std::string> failure;
  std::atomic<int> calls{0};
};

class FakeTracker final : public OrgDeleteTracker {
 public:
  void DeleteOrgsDisabledOnManagementServerAndNotExistingOnVCD(const core::Context&) override { ++runs; }
  std::atomic<int> runs{0};
};

// A filter whose set the test sets and whose updates the test announces.
class FakeOrgFilter final : public OrgFilter {
 public:
  explicit FakeOrgFilter(SyncedOrgsSource& source) : source_(source) {}
  ~FakeOrgFilter() override { Stop(); }

  core::Status Start(const core::Context& ctx) override {
    auto orgs = source_.GetEnabledSyncedOrgs(ctx);
    if (!orgs) return core::Wrapf("failed to get synced vcd orgs", orgs.error());
    std::lock_guard lock(mutex_);
    ids_.clear();
    for (const auto& o : *orgs) ids_.push_back(o.id);
    return {};
  }
  void Stop() override {
    stop_.request_stop();
    std::lock_guard lock(mutex_);
    senders_.clear();
  }
  OrgUpdateQueue& GetUpdateChannel() override { return queue_; }
  std::vector<std::string> GetPluginEnabledOrgsIDs() override {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  bool IsPluginEnabledForOrg(const std::string& id) override {
    std::lock_guard lock(mutex_);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }

  // Replaces the set, as a tenant check does, without announcing anything.
  void SetIds(std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    ids_ = std::move(ids);
  }

  // Sends on a thread of its own, as the filter's check does; `taken` turns true
  // once the synchronizer took it.
  void Announce(OrgUpdate update, std::atomic<bool>* taken = nullptr) {
    std::lock_guard lock(mutex_);
    senders_.emplace_back([this, update, taken] {
      if (queue_.Send(update, stop_.get_token()) && taken != nullptr) *taken = true;
    });
  }

 private:
  SyncedOrgsSource& source_;
  OrgUpdateQueue queue_;
  std::stop_source stop_;
  std::mutex mutex_;
  std::vector<std::string> ids_;
  std::vector<std::jthread> senders_;
};

// A walk that saves the objects the test lists into the real store, through the pool.
struct FakeInventory {
  std::mutex mutex;
  std::vector<object::ObjectToSave> objects;
  std::optional<std::string> walk_failure;  // the full walk's first task fails with it
  std::optional<std::string> org_failure;   // DiscoverOrg fails with it, then clears it
  std::vector<std::pair<std::string, bool>> org_walks;  // (organisation, force)
  std::atomic<int> walks{0};
  std::function<void()> during_walk;  // runs inside the full walk

  void Set(std::vector<object::ObjectToSave> list) {
    std::lock_guard lock(mutex);
    objects = std::move(list);
  }
};

class FakeDiscoverer final : public Discoverer {
 public:
  FakeDiscoverer(core::WorkerPool& pool, storage::ObjectStorage& store, FakeInventory& inventory)
      : pool_(pool), store_(store), inv_(inventory) {}

  core::Status Discover(const core::Context& ctx) override {
    ++inv_.walks;
    if (inv_.during_walk) inv_.during_walk();
    std::vector<object::ObjectToSave> list;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(inv_.mutex);
      list = inv_.objects;
      failure = inv_.walk_failure;
    }
    for (auto& o : list) {
      pool_.Schedule(ctx, [this, o](const core::Context&) { return store_.Save(o); });
    }
    if (failure) pool_.Schedule(ctx, [failure](const core::Context&) -> core::Status { return core::Fail(*failure); });
    if (auto ok = pool_.Wait(); !ok) return core::Wrapf("discovering failed", ok.error());
    return {};
  }

  core::Status DiscoverOrg(const core::Context& ctx, const std::string& org_id, bool force) override {
    std::vector<object::ObjectToSave> list;
    {
      std::lock_guard lock(inv_.mutex);
      if (inv_.org_failure) {
        auto failure = *inv_.org_failure;
        inv_.org_failure.reset();
        return core::Fail(failure);
      }
      inv_.org_walks.emplace_back(org_id, force);
      for (const auto& o : inv_.objects) {
        if (o.ID == org_id || o.OrgID == org_id) list.push_back(o);
      }
    }
    pool_.Schedule(ctx, [this, list, force](const core::Context&) -> core::Status {
      for (auto o : list) {
        o.Sync = force;
        if (auto ok = store_.Save(o); !ok) return ok;
      }
      return {};
    });
    return {};
  }

 private:
  core::WorkerPool& pool_;
  storage::ObjectStorage& store_;
  FakeInventory& inv_;
};

}  // namespace quillmark::sync::testing
