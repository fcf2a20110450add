#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/error.h"

namespace quillmark::core {

// Runs tasks on threads of their own under one shared cancellation. The first
// task that fails cancels the others; later errors are dropped.
// Go and Wait are called by the owner only; the destructor cancels and joins.
class TaskGroup {
 public:
  using Task = std::function<Status(std::stop_token)>;

  // `parent`, when it can stop, cancels the group too.
  explicit TaskGroup(std::stop_token parent = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(Task task);
  // Joins every task; gives the first error, or none.
  Status Wait();
  void Cancel() { source_.request_stop(); }
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> parent_link_;
  std::mutex mutex_;
  std::optional<Error> first_error_;
  std::vector<std::jthread> threads_;
};

}  // namespace quillmark::core
