/*
 * Runs queued tasks on threads that are started as work arrives. Schedule appends an item, Work
 * takes it out and runs it with the lock released, and Wait sleeps until the count of queued and
 * running tasks is zero. The queue, the counters, the first error and the closing flag are shared
 * under one mutex.
 */
#include "core/worker_pool.h"

#include <exception>
#include <string>
#include <utility>

namespace quillmark::core {

WorkerPool::WorkerPool(std::size_t workers) : max_workers_(workers == 0 ? 1 : workers) {
  workers_.reserve(max_workers_);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    unfinished_ -= queue_.size();
    queue_.clear();
  }
  work_ready_.notify_all();
  for (auto& w : workers_) w.request_stop();
  workers_.clear();  // joins after the running tasks end
}

void WorkerPool::Schedule(Context ctx, Task task) {
  std::lock_guard lock(mutex_);
  if (closing_) return;
  queue_.push_back(Item{std::move(ctx), std::move(task)});
  ++unfinished_;
  // Workers start on demand, so a pool that never gets work holds no thread.
  if (queue_.size() > idle_workers_ && workers_.size() < max_workers_) {
    // A worker that was notified but has not woken yet still counts as idle, so the queue length
    // is compared with that count: with two such workers, a third quick item gives 3 > 2 and
    // starts a thread.
    workers_.emplace_back([this](std::stop_token st) { Work(st); });
  } else {
    work_ready_.notify_one();
  }
}

Status WorkerPool::Wait() {
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [this] { return unfinished_ == 0; });
  if (first_error_) return std::unexpected(*first_error_);
  return {};
}

bool WorkerPool::Idle() {
  std::lock_guard lock(mutex_);
  return unfinished_ == 0;
}

void WorkerPool::Work(std::stop_token st) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_workers_;
    const bool got = work_ready_.wait(lock, st, [this] { return closing_ || !queue_.empty(); });
    --idle_workers_;
    if (!got || closing_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();

    Status result;
    try {
      result = item.task(item.ctx);
    } catch (const std::exception& e) {
      result = Fail(std::string("task failed: ") + e.what());
    } catch (...) {
      result = Fail("task failed: unknown exception");
    }
    item = Item{};  // the task's captures go before Wait can return

    lock.lock();
    if (!result && !first_error_) first_error_ = result.error();
    // Tasks scheduled by this one were counted before it ended, so the count cannot reach zero
    // while one of them remains.
    if (--unfinished_ == 0) all_done_.notify_all();
  }
}

}  // namespace quillmark::core
