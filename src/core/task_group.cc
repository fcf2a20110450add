/*
 * Runs each task on its own thread with a token of one shared stop source; the first failure is
 * stored under the mutex and stops that source, and Wait joins the threads before it reads the
 * error.
 */
#include "core/task_group.h"

namespace quillmark::core {

TaskGroup::TaskGroup(std::stop_token parent) {
  if (parent.stop_possible()) {
    parent_link_.emplace(parent, std::function<void()>([this] { source_.request_stop(); }));
  }
}

TaskGroup::~TaskGroup() {
  source_.request_stop();
  threads_.clear();  // joins
}

void TaskGroup::Go(Task task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Status result = task(source_.get_token());
    if (!result) {
      std::lock_guard lock(mutex_);
      if (!first_error_) {
        first_error_ = result.error();
        source_.request_stop();
      }
    }
  });
}

Status TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // The error is not cleared, so another Wait returns it again.
  std::lock_guard lock(mutex_);
  if (first_error_) return std::unexpected(*first_error_);
  return {};
}

}  // namespace quillmark::core
