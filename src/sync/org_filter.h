#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "management/management_service.h"

namespace quillmark::sync {

// An organisation that entered (Removed false) or left (Removed true) the set of
// organisations that have the UI plug-in.
struct OrgUpdate {
  std::string OrgId;
  bool Removed = false;

  bool operator==(const OrgUpdate&) const = default;
};

// The queue from the organisation filter to the synchronizer. It holds no
// buffer: Send returns only once the receiver has taken the update, so a slow
// receiver holds the sender back. Thread-safe; any number of senders.
class OrgUpdateQueue {
 public:
  // Blocks until the update is taken. False when `st` stops first; the update is
  // then withdrawn and never received.
  bool Send(OrgUpdate update, std::stop_token st);
  // The update on offer, now taken; none when nothing is offered. Never blocks.
  std::optional<OrgUpdate> TryReceive();
  // Called on the sender's thread, without the queue's lock, each time an update
  // is put on offer (the receiver wakes its loop with it). Set before the first Send.
  void SetOnOffer(std::function<void()> notify);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<OrgUpdate> offer_;
  std::uint64_t offered_ = 0;  // sequence of the last update put on offer
  std::uint64_t taken_ = 0;    // sequence of the last update taken
  std::function<void()> notify_;
};

// What the walker and the deletion tracker read of the organisation filter.
// Thread-safe: both operations read a snapshot under the filter's read lock.
class DiscovererOrgFilter {
 public:
  virtual ~DiscovererOrgFilter() = default;
  // Identifiers of the organisations that currently have the UI plug-in, in list order.
  virtual std::vector<std::string> GetPluginEnabledOrgsIDs() = 0;
  virtual bool IsPluginEnabledForOrg(const std::string& org_id) = 0;
};

// The organisation filter as the sync engine drives it.
class OrgFilter : public DiscovererOrgFilter {
 public:
  // Seeds the set from the management service's enabled organisations, then
  // starts the periodic tenant check. Failure: "failed to get synced vcd orgs: %w".
  virtual core::Status Start(const core::Context& ctx) = 0;
  // Stops the periodic check and any send waiting on the queue; returns once the
  // check's task has ended, so no update is offered afterwards.
  virtual void Stop() = 0;
  // The receiving end of the filter's updates; lives as long as the filter.
  virtual OrgUpdateQueue& GetUpdateChannel() = 0;
};

// The management service's view of this Cloud Director's synced organisations
// (offered by the sync engine over its management client). Thread-safe.
class SyncedOrgsSource {
 public:
  virtual ~SyncedOrgsSource() = default;
  virtual core::Result<std::vector<management::SyncedOrg>> GetEnabledSyncedOrgs(const core::Context& ctx) = 0;
  virtual core::Result<std::vector<management::SyncedOrg>> GetDisabledSyncedOrgs(const core::Context& ctx) = 0;
};

// Tombstones the local objects of organisations that the management service has
// disabled and that no longer exist in Cloud Director (through the object sink
// that the implementation holds). Reports its failures in the log only.
class OrgDeleteTracker {
 public:
  virtual ~OrgDeleteTracker() = default;
  virtual void DeleteOrgsDisabledOnManagementServerAndNotExistingOnVCD(const core::Context& ctx) = 0;
};

}  // namespace quillmark::sync
