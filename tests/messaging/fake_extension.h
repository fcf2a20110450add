#pragma once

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
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return vcd_client::Response{
        200, {{"Content-Length", "16"}, {"Content-Type", "application/*+json;version=33.0"}}, R"({"sso_link":"x"})"};
  }
  std::vector<vcd_client::Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<vcd_client::Request> requests_;
};

}  // namespace quillmark::messaging
