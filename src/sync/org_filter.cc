/*
 * Passes updates from senders to a receiver through a single slot guarded by one mutex. Send waits
 * for an empty slot, fills it and then waits until TryReceive has recorded its sequence number as
 * taken.
 */
#include "sync/org_filter.h"

#include <utility>

namespace quillmark::sync {

bool OrgUpdateQueue::Send(OrgUpdate update, std::stop_token st) {
  std::function<void()> notify;
  std::uint64_t mine = 0;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, st, [this] { return !offer_; })) return false;
    offer_ = std::move(update);
    mine = ++offered_;
    notify = notify_;
  }
  changed_.notify_all();
  if (notify) notify();

  std::unique_lock lock(mutex_);
  // Compares sequence numbers because another sender may already have refilled the slot when this
  // one wakes.
  if (changed_.wait(lock, st, [&] { return taken_ >= mine; })) return true;
  offer_.reset();  // still on offer: withdraw it
  lock.unlock();
  changed_.notify_all();
  return false;
}

std::optional<OrgUpdate> OrgUpdateQueue::TryReceive() {
  std::optional<OrgUpdate> out;
  {
    std::lock_guard lock(mutex_);
    if (!offer_) return std::nullopt;
    out = std::move(offer_);
    offer_.reset();
    taken_ = offered_;
  }
  changed_.notify_all();
  return out;
}

void OrgUpdateQueue::SetOnOffer(std::function<void()> notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

}  // namespace quillmark::sync
