#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vcd_client/extension.h"

namespace quillmark::messaging {

// An extension that answers every request with a fixed sign-on body and keeps
// what it was asked.
class RecordingExtension final : public vcd_client::Extension {
 public:
  vcd_client::Response Handle(const vcd_client::Request& request) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    released_.wait(lock, [&] { return held_user_.empty() || request.UserInfo.User != held_user_; });
    return vcd_client::Response{
        200, {{"Content-Length", "16"}, {"Content-Type", "application/*+json;version=33.0"}}, R"({"sso_link":"x"})"};
  }
  // Requests of `user` wait in Handle until Release.
  void Hold(std::string user) {
    std::lock_guard lock(mutex_);
    held_user_ = std::move(user);
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_user_.clear();
    }
    released_.notify_all();
  }
  std::vector<vcd_client::Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::string held_user_;
  std::vector<vcd_client::Request> requests_;
};

}  // namespace quillmark::messaging
