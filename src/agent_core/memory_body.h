#pragma once

// Internal to agent_core: a request or response body over bytes in memory.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "http/http_types.h"

namespace quillmark::agent_core {

// Gives the shared bytes, then whatever `rest` still holds. Closing it closes
// nothing: the bytes are shared and `rest` belongs to someone else.
class MemoryBody final : public http::BodyStream {
 public:
  explicit MemoryBody(std::shared_ptr<const std::string> data, std::shared_ptr<http::BodyStream> rest = nullptr)
      : data_(std::move(data)), rest_(std::move(rest)) {}
  explicit MemoryBody(std::string data) : MemoryBody(std::make_shared<const std::string>(std::move(data))) {}

  core::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (pos_ < data_->size()) {
      std::size_t n = std::min(size, data_->size() - pos_);
      std::memcpy(buffer, data_->data() + pos_, n);
      pos_ += n;
      return n;
    }
    return rest_ ? rest_->Read(buffer, size) : core::Result<std::size_t>(0);
  }
  void Close() override {}

 private:
  std::shared_ptr<const std::string> data_;
  std::shared_ptr<http::BodyStream> rest_;
  std::size_t pos_ = 0;
};

}  // namespace quillmark::agent_core
