/*
 * Repeats an HTTP exchange until it gives a final outcome, the caller's context ends or the retry
 * limits are reached. RoundTrip first makes the body repeatable, then loops: it builds one attempt
 * with its own deadline, sends it through the wrapped transport, judges the result, drains a
 * rejected answer and waits. The wait comes from the server's Retry-After when there is one,
 * otherwise from a jittered base that doubles each round. The caller's context is kept apart from
 * the attempt's, which lets a timed-out attempt be retried while the caller still has time.
 */
#include "http/retry_round_tripper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"
#include "core/logger.h"
#include "http/client.h"
#include "http/http_error.h"
#include "http/transport_error.h"

namespace quillmark::http {
namespace {

// Drawing a number changes the engine's state, and all transports using the default share it, so
// the lock must cover the draw.
std::uint64_t SharedRandomBits() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  return engine();
}

bool ShouldRetryStatus(int status) { return status >= 500 || status == 408 || status == 429; }

std::optional<core::TimePoint> ParseHTTPDate(std::string_view value) {
  // IMF-fixdate, RFC 850 and asctime, all in GMT. strptime is lenient (any
  // width, full names, 31 February), so a date counts only when writing it
  // back in the same layout gives the text exactly.
  static constexpr const char* kLayouts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  const std::string text(value);
  for (const char* layout : kLayouts) {
    // Zeroed for each layout, because strptime sets just the fields the layout names and a failed
    // try may leave some behind.
    std::tm tm{};
    const char* end = strptime(text.c_str(), layout, &tm);
    if (end == nullptr || *end != '\0') continue;
    // timegm ignores the weekday and rolls over impossible days. "Mon, 06 Nov 1994 08:49:37 GMT"
    // is thus written back with "Sun" and refused by the comparison below.
    const std::time_t t = timegm(&tm);
    std::tm back{};
    char written[64];
    if (gmtime_r(&t, &back) == nullptr || std::strftime(written, sizeof(written), layout, &back) == 0 ||
        text != written) {
      continue;
    }
    return core::FromUnixSecondsSaturated(t);
  }
  return std::nullopt;
}

bool AllDigits(std::string_view text) {
  // all_of is true for an empty range, hence the separate test for empty text.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void DrainAndClose(Response& response) {
  // An answer without a stream has nothing to release. The reset at the end makes a second call
  // harmless for the same reason.
  if (!response.body_stream) return;
  char buffer[16384];
  while (true) {
    auto n = response.body_stream->Read(buffer, sizeof(buffer));
    // A failed read ends the draining but not the clean-up: the stream is still closed below.
    if (!n) {
      core::LogDebug("http retry: failed to drain response body", {{"error", n.error()}});
      break;
    }
    if (*n == 0) break;
  }
  response.body_stream->Close();
  response.body_stream.reset();
}

// A body stream that cannot be asked for again is read once, to be replayed.
core::Status BufferBody(Request& request) {
  // Afterwards the request has either get_body or its whole body in memory, which is what
  // AttemptOf relies on to build the same body again.
  if (!request.body_stream || request.get_body) return core::Ok();
  auto body = ReadAll(*request.body_stream);
  // Closed before the read's outcome is looked at, so a failed read releases the stream too.
  request.body_stream->Close();
  request.body_stream.reset();
  if (!body) return core::Wrapf("failed to read request body", body.error());
  request.body = std::move(*body);
  return core::Ok();
}

// One attempt's copy of the request, with a deadline of at most `request_timeout`
// (less when the caller's is nearer) and a body of its own.
core::Result<Request> AttemptOf(const Request& request, core::Duration request_timeout, core::Clock& clock) {
  const core::Context& ctx = request.context;
  core::Duration attempt_timeout = request_timeout;
  if (ctx.deadline) {
    const core::Duration left = *ctx.deadline - clock.Now();
    // With a request_timeout of 60 s and 12 s left for the caller, the attempt gets 12 s.
    if (left > core::Duration::zero() && left < attempt_timeout) attempt_timeout = left;
  }
  Request attempt;
  attempt.context = ctx;
  // Replaces the caller's deadline in the attempt's copy only. RoundTrip goes on checking the
  // original context, so an attempt's time-out does not look like the caller's.
  attempt.context.deadline = clock.Now() + attempt_timeout;
  attempt.method = request.method;
  attempt.url = request.url;
  attempt.header = request.header;
  attempt.stream = request.stream;
  attempt.get_body = request.get_body;
  if (request.get_body) {
    // Asked for on the first attempt as well, so the request's own body_stream is not consumed
    // here.
    auto fresh = request.get_body();
    if (!fresh) return core::Wrapf("http retry: failed to get request body for retry", fresh.error());
    attempt.body_stream = std::move(*fresh);
  } else {
    attempt.body = request.body;
  }
  return attempt;
}

// An outcome that ends the call as it is: an answer with a status not worth
// repeating, a failure after the caller's end, or a failure no retry can mend.
bool IsFinal(const core::Result<Response>& result, const core::Context& ctx, core::Clock& clock) {
  if (result) return !ShouldRetryStatus(result->status_code);
  // Tested before the error's class, since a time-out is final only when the caller's own time is
  // up; an attempt that merely hit its own limit falls through and is retried.
  if (ContextDone(ctx, clock)) {
    core::LogDebug("http retry: parent context canceled, not retrying", {{"error", ContextError(ctx, clock)}});
    return true;
  }
  if (IsPermanentTransportError(result.error())) {
    core::LogDebug("http retry: non-recoverable error, not retrying", {{"error", result.error()}});
    return true;
  }
  return false;
}

// The failure that ends a call whose retries are spent; the last answer is drained.
core::Error GiveUp(core::Result<Response>& result, int retries, bool past_deadline) {
  std::string reason = fmt::format("after {} retries", retries + 1);
  if (past_deadline) reason += " (total timeout exceeded)";
  if (!result) {
    core::LogWarn(fmt::format("http retry: giving up {}", reason), {{"error", result.error()}});
    return core::Error::Wrap(fmt::format("request failed {}, last error", reason), result.error());
  }
  DrainAndClose(*result);
  const std::string status = StatusText(result->status_code);
  core::LogWarn(fmt::format("http retry: giving up {}, last status: {}", reason, status));
  return core::Error(fmt::format("request failed {}, last status: {}", reason, status));
}

void LogRetry(const Request& request, const core::Result<Response>& result, int retries, core::Duration retry_after,
              core::Duration delay) {
  const std::string error_text = result ? "<nil>" : result.error().Text();
  const std::string status_text = result ? StatusText(result->status_code) : "no response";
  const std::string url = RedactURL(request.url);
  // Both delays are logged because the wait may be shorter than what the server asked for.
  if (retry_after > core::Duration::zero()) {
    core::LogInfo(fmt::format(
        "http retry: attempt {} failed for {} {}, server requested retry-after {}, waiting {}. error: {}, status: {}",
        retries + 1, request.method, url, core::FormatDuration(retry_after), core::FormatDuration(delay), error_text,
        status_text));
  } else {
    core::LogInfo(fmt::format("http retry: attempt {} failed for {} {}, retrying in {}. error: {}, status: {}",
                              retries + 1, request.method, url, core::FormatDuration(delay), error_text,
                              status_text));
  }
}

// Waits `delay` before the next attempt; false when the caller's context ended
// meanwhile. The caller's deadline ends the wait as a cancellation does.
bool WaitBeforeRetry(core::Duration delay, const core::Context& ctx, const decltype(RetryOptions::sleep)& sleep,
                     core::Clock& clock) {
  core::Duration wait = delay;
  bool cut_by_deadline = false;
  if (ctx.deadline) {
    const core::Duration left = *ctx.deadline - clock.Now();
    if (left < wait) {
      // The deadline may already have passed, which would make the wait negative.
      wait = std::max(left, core::Duration::zero());
      cut_by_deadline = true;
    }
  }
  // A wait cut by the deadline counts as ended even if the sleep ran to its end: with a 30 s delay
  // and 10 s left it sleeps 10 s and returns false. The context is checked again after the sleep
  // because it may have ended meanwhile.
  return sleep(wait, ctx.stop) && !cut_by_deadline && !ContextDone(ctx, clock);
}

}  // namespace

RetryRoundTripper::RetryRoundTripper(std::shared_ptr<RoundTripper> next, core::Duration request_timeout,
                                     core::Clock& clock, RetryOptions options)
    : next_(std::move(next)), request_timeout_(request_timeout), clock_(clock), options_(std::move(options)) {
  // Defaults are filled in here so that RoundTrip can call both functions without testing them.
  // The lambda refers to the caller's clock, as clock_ does, so the clock must outlive this
  // object.
  if (!options_.sleep) {
    options_.sleep = [&clock](core::Duration d, std::stop_token st) { return clock.SleepFor(d, std::move(st)); };
  }
  if (!options_.random) options_.random = &SharedRandomBits;
}

core::Duration RetryRoundTripper::Jitter(core::Duration base, std::uint64_t random_bits) {
  // Dropping 11 of 64 bits leaves 53, which a double holds exactly, so u cannot round up to 1.
  const double u = static_cast<double>(random_bits >> 11) * 0x1.0p-53;
  // A 60 s base gives a spread from -15 s (u = 0) to just under +15 s, so a delay between 45 s and
  // 75 s.
  const double spread = static_cast<double>(base.count()) * kJitterRatio * (2.0 * u - 1.0);
  core::Duration d = base + core::Duration(static_cast<std::int64_t>(std::trunc(spread)));
  // The bounds apply after the jitter: a 30 s base can only be lengthened, to just under 37.5 s,
  // and a 30 min base only shortened, to 22.5 min at least.
  if (d < kMinDelay) d = kMinDelay;
  if (d > kMaxDelay) d = kMaxDelay;
  return d;
}

core::Result<core::Duration> RetryRoundTripper::ParseRetryAfter(std::string_view value, core::TimePoint now) {
  std::string error;
  // The largest number of whole seconds that fits a 64-bit count of nanoseconds, 9223372036.
  // Clamping to it in both directions keeps the conversion from overflowing.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (auto seconds = core::ParseInt64(value, &error)) {
    return core::Duration(std::chrono::seconds(std::clamp(*seconds, -kMaxSeconds, kMaxSeconds)));
  }
  // More seconds than 64 bits hold: as long as can be.
  if (AllDigits(value)) return core::Duration(std::chrono::seconds(kMaxSeconds));
  if (auto date = ParseHTTPDate(value)) {
    std::int64_t left = 0;
    // Dates far from `now` can overflow the subtraction; comparing the two times then still tells
    // which end to saturate to.
    if (__builtin_sub_overflow(date->time_since_epoch().count(), now.time_since_epoch().count(), &left)) {
      return *date > now ? core::Duration::max() : core::Duration::min();
    }
    return core::Duration(left);
  }
  return core::Fail("not a number of seconds or an HTTP date");
}

// Zero means "no delay asked for" and sends RoundTrip to its own back-off. A transport failure, a
// missing or unreadable header, "0" and a date in the past all end up there.
core::Duration RetryRoundTripper::RetryAfter(const Response* response) const {
  if (response == nullptr || !response->header.Has("Retry-After")) return core::Duration::zero();
  const std::string value = response->header.Get("Retry-After");
  auto delay = ParseRetryAfter(value, clock_.Now());
  if (!delay) {
    core::LogWarn(fmt::format("http retry: failed to parse Retry-After header value: {}", core::Quote(value)));
    return core::Duration::zero();
  }
  return *delay > core::Duration::zero() ? *delay : core::Duration::zero();
}

core::Result<Response> RetryRoundTripper::RoundTrip(Request request) {
  core::Clock& clock = clock_;
  // Must come before the loop: the stream can be read once, while each attempt needs the body.
  if (auto st = BufferBody(request); !st) return core::Fail(st.error());

  const core::Context ctx = request.context;
  core::Duration base = kMinDelay;
  // The total time starts after the body was buffered, so a slow body does not use it up.
  const core::TimePoint deadline = clock.Now() + kTotalTimeout;
  int retries = 0;
  bool extra_attempt_used = false;

  while (true) {
    // A caller whose time is up gets no further attempt.
    if (ContextDone(ctx, clock)) return core::Fail(ContextError(ctx, clock));
    auto attempt = AttemptOf(request, request_timeout_, clock);
    if (!attempt) return core::Fail(attempt.error());
    auto result = next_->RoundTrip(std::move(*attempt));
    // A final answer is returned undrained, so an open body stream passes to the caller.
    if (IsFinal(result, ctx, clock)) return result;

    const core::Duration retry_after = RetryAfter(result ? &*result : nullptr);
    // The total time normally runs out long before the retry count. With instant failures and no
    // jitter the waits are 30, 60, 120, 240, 480 and 960 s, then 1800 s each; the ninth ends at
    // 7290 s, past the 7200 s total, so the tenth attempt is the last.
    if (retries >= kMaxRetries || clock.Now() > deadline) {
      // Past a limit, only an answer that asks for a delay buys another round, and the flag makes
      // that happen once; the next retryable failure then gives up.
      if (retry_after <= core::Duration::zero() || extra_attempt_used) {
        return core::Fail(GiveUp(result, retries, clock.Now() > deadline));
      }
      core::LogInfo(fmt::format("http retry: allowing one retry after deadline due to server Retry-After: {}",
                                core::FormatDuration(retry_after)));
      extra_attempt_used = true;
    }

    // Drained before the wait, which can last many minutes, so the connection is not held during
    // it.
    if (result) DrainAndClose(*result);
    // The server's delay counts only within the total: one answer must not hold
    // the caller for longer (past the total, the one extra attempt waits kMinDelay).
    const core::Duration total_left = std::max(deadline - clock.Now(), kMinDelay);
    // A Retry-After of one hour with 20 minutes left waits 20 minutes. It is used without jitter,
    // while the back-off delay is not cut to the total.
    const core::Duration delay =
        retry_after > core::Duration::zero() ? std::min(retry_after, total_left) : Jitter(base, options_.random());
    LogRetry(request, result, retries, retry_after, delay);
    if (!WaitBeforeRetry(delay, ctx, options_.sleep, clock)) return core::Fail(ContextError(ctx, clock));

    ++retries;
    // Doubles the base and not the jittered delay, so random shifts do not add up. It also grows
    // after rounds that followed Retry-After.
    base = std::min(kMaxDelay, core::Duration(static_cast<std::int64_t>(static_cast<double>(base.count()) * kDelayFactor)));
  }
}

std::shared_ptr<RetryRoundTripper> NewRetryRoundTripper(std::shared_ptr<RoundTripper> next,
                                                        core::Duration request_timeout, core::Clock& clock,
                                                        RetryOptions options) {
  auto transport = std::make_shared<RetryRoundTripper>(std::move(next), request_timeout, clock, std::move(options));
  core::LogInfo("retry round tripper initialized with per-request timeouts");
  return transport;
}

}  // namespace quillmark::http
