#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/error.h"

namespace quillmark::fakes {

// Starts one broker for the whole test program and stops it at the end; `slot`
// points at it in between.
template <class Broker>
class BrokerEnvironment : public ::testing::Environment {
 public:
  using Starter = std::function<core::Result<std::unique_ptr<Broker>>()>;
  BrokerEnvironment(Starter start, Broker** slot) : start_(std::move(start)), slot_(slot) {}

  void SetUp() override {
    auto b = start_();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    owned_ = std::move(*b);
    *slot_ = owned_.get();
  }
  void TearDown() override {
    *slot_ = nullptr;
    owned_.reset();
  }

 private:
  Starter start_;
  Broker** slot_;
  std::unique_ptr<Broker> owned_;
};

}  // namespace quillmark::fakes
