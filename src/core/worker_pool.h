#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quillmark::core {

// Runs scheduled tasks on at most `workers` threads at a time; tasks wait in an
// unbounded queue. A task may schedule further tasks and never waits for them,
// so one worker is enough for any tree of tasks.
//
// A failed task stops nothing: every task runs with the context it was scheduled
// with, and Wait gives the first error once every task has ended. (Cancelling on
// the first error is the business of TaskGroup.)
//
// Thread-safe: Schedule may be called from any thread, tasks included. Wait is
// for the owner. The destructor drops tasks that have not started and joins the
// workers after the running tasks end (their contexts decide how soon).
class WorkerPool {
 public:
  using Task = std::function<Status(const Context&)>;

  // Fewer than one worker counts as one.
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Schedule(Context ctx, Task task);
  // Blocks until every task scheduled so far, and every task those scheduled,
  // has ended. Gives the first error of the pool's life, or none.
  Status Wait();
  // True when no task is queued or running.
  bool Idle();

 private:
  struct Item {
    Context ctx;
    Task task;
  };

  void Work(std::stop_token st);

  const std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable_any work_ready_;
  std::condition_variable all_done_;
  std::deque<Item> queue_;
  std::size_t unfinished_ = 0;  // queued plus running
  std::size_t idle_workers_ = 0;
  bool closing_ = false;
  std::optional<Error> first_error_;
  std::vector<std::jthread> workers_;
};

}  // namespace quillmark::core
