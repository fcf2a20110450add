// A "Retry-After" value at a fixed moment.
#include "core/time_format.h"
#include "harness.h"
#include "http/retry_round_tripper.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  const core::TimePoint now = core::FromUnixSecondsSaturated(1'765'000'000);
  (void)http::RetryRoundTripper::ParseRetryAfter(data, now);
}

}  // namespace quillmark::fuzz
