#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "http/http_types.h"

namespace quillmark::http::testing {

// What happened to a fake body.
struct BodyState {
  std::size_t read = 0;
  bool closed = false;
  bool drained = false;
};

// A body over a text that records reads and closing; optionally fails reading.
class FakeBody final : public BodyStream {
 public:
  FakeBody(std::string text, std::shared_ptr<BodyState> state, bool fail = false)
      : text_(std::move(text)), state_(std::move(state)), fail_(fail) {}

  core::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (fail_) return core::Fail("boom");
    const std::size_t n = std::min(size, text_.size() - state_->read);
    std::memcpy(buffer, text_.data() + state_->read, n);
    state_->read += n;
    if (n == 0) state_->drained = true;
    return n;
  }
  void Close() override { state_->closed = true; }

 private:
  std::string text_;
  std::shared_ptr<BodyState> state_;
  bool fail_;
};

}  // namespace quillmark::http::testing
