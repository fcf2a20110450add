#pragma once

// A request or response body over bytes in memory.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "http/http_types.h"

namespace quillmark::http {

// Gives the shared bytes, then whatever `rest` still holds. Closing it closes
// nothing: the bytes are shared and `rest` belongs to someone else. Seeking
// works while no byte of `rest` has been read.
class MemoryBody final : public SeekableBodyStream {
 public:
  explicit MemoryBody(std::shared_ptr<const std::string> data, std::shared_ptr<BodyStream> rest = nullptr)
      : data_(std::move(data)), rest_(std::move(rest)) {}
  explicit MemoryBody(std::string data) : MemoryBody(std::make_shared<const std::string>(std::move(data))) {}

  core::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (pos_ < data_->size()) {
      std::size_t n = std::min(size, data_->size() - pos_);
      std::memcpy(buffer, data_->data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (!rest_) return core::Result<std::size_t>(0);
    rest_used_ = true;
    return rest_->Read(buffer, size);
  }

  core::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (rest_used_) return core::Fail("body cannot seek after its unbuffered rest was read");
    const auto size = static_cast<std::int64_t>(data_->size());
    const std::int64_t base = whence == SEEK_CUR ? static_cast<std::int64_t>(pos_) : whence == SEEK_END ? size : 0;
    const std::int64_t to = base + offset;
    if (to < 0 || to > size) return core::Fail("seek outside the body");
    pos_ = static_cast<std::size_t>(to);
    return to;
  }

  void Close() override {}

 private:
  std::shared_ptr<const std::string> data_;
  std::shared_ptr<BodyStream> rest_;
  std::size_t pos_ = 0;
  bool rest_used_ = false;
};

}  // namespace quillmark::http
