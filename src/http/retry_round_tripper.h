#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "core/clock.h"
#include "core/duration.h"
#include "http/http_types.h"

namespace quillmark::http {

// Collaborators of the retry transport; tests replace them to run the whole
// back-off schedule without waiting.
struct RetryOptions {
  // Waits `delay` or until `stop` is requested; false when stopped. Default: the clock's SleepFor.
  std::function<bool(core::Duration delay, std::stop_token stop)> sleep;
  // 64 random bits for the jitter. Default: a shared, locked generator seeded from the system.
  std::function<std::uint64_t()> random;
};

// Retries a transport's failed exchanges with exponential back-off and jitter,
// per-attempt and total time-outs, and the server's Retry-After.
//
// Retried: statuses 408, 429 and 500 or above, and transport failures other than
// certificate and TLS protocol errors and unknown hosts, while the caller's context
// lives. Anything else (a 404 too) is returned as it came. After kMaxRetries retries,
// or past kTotalTimeout (one extra attempt when the last answer asked for a delay),
// the call fails with "request failed after N retries[ (total timeout exceeded)],
// last status: ..." or "..., last error: <cause>", and no response. A Retry-After
// wait is cut to what is left of kTotalTimeout (at least kMinDelay).
//
// A request body (body, or body_stream without get_body) is buffered once and
// replayed for every attempt; with get_body each attempt gets a fresh copy.
// Bodies of abandoned attempts are drained and closed so connections are reused.
// Each attempt's context carries a deadline of at most `request_timeout` (less when
// the caller's deadline is nearer). A cancelled context stops the call at once with
// the context's error.
// Thread-safe: all per-call state lives on the call.
class RetryRoundTripper final : public RoundTripper {
 public:
  static constexpr int kMaxRetries = 240;
  static constexpr core::Duration kMinDelay = std::chrono::seconds(30);
  static constexpr core::Duration kMaxDelay = std::chrono::minutes(30);
  static constexpr double kDelayFactor = 2.0;
  static constexpr double kJitterRatio = 0.25;
  static constexpr core::Duration kTotalTimeout = std::chrono::hours(2);

  // `clock` gives every time-out, deadline and wait.
  RetryRoundTripper(std::shared_ptr<RoundTripper> next, core::Duration request_timeout, core::Clock& clock,
                    RetryOptions options = {});

  core::Result<Response> RoundTrip(Request request) override;

  // D + trunc(D * kJitterRatio * (2u - 1)), u in [0, 1) from the top 53 bits of
  // `random_bits`, bounded to [kMinDelay, kMaxDelay].
  static core::Duration Jitter(core::Duration base, std::uint64_t random_bits);

  // The delay a "Retry-After" value asks for at `now`: whole seconds or the time
  // until an HTTP date (IMF-fixdate, RFC 850, asctime, exactly); zero or negative
  // means none. Absurd values saturate instead of overflowing. Fails on any other text.
  static core::Result<core::Duration> ParseRetryAfter(std::string_view value, core::TimePoint now);

 private:
  core::Duration RetryAfter(const Response* response) const;

  std::shared_ptr<RoundTripper> next_;
  core::Duration request_timeout_;
  core::Clock& clock_;
  RetryOptions options_;
};

// Constructs the retry transport and logs that it is ready.
std::shared_ptr<RetryRoundTripper> NewRetryRoundTripper(std::shared_ptr<RoundTripper> next,
                                                        core::Duration request_timeout, core::Clock& clock,
                                                        RetryOptions options = {});

}  // namespace quillmark::http
