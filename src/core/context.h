#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "core/time_format.h"

namespace quillmark::core {

// What a call carries from its caller: cancellation, an optional deadline
// (on the callee's clock) and an optional request identifier.
struct Context {
  std::stop_token stop;
  std::optional<TimePoint> deadline;
  std::string request_id;

  bool Cancelled() const { return stop.stop_requested(); }
};

}  // namespace quillmark::core
