/*
 * Runs a RetryRoundTripper against a scripted transport, with a manual clock, a recorded sleep and
 * fixed random bits, so hours of back-off pass instantly and exactly. Each attempt is noted by the
 * transport before the script picks its answer, and each wait is noted by the sleep function,
 * which normally advances the clock. Tests then compare attempts, waits, final error and log text.
 * The clock and the recorded waits belong to the fixture and carry over between runs inside one
 * test, which is why loops clear the waits first.
 */
#include "http/retry_round_tripper.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/logger.h"
#include "http/fake_bodies.h"
#include "http/http_error.h"
#include "http/transport_error.h"

namespace quillmark::http {
namespace {

using namespace std::chrono_literals;
using testing::BodyState;
using testing::FakeBody;

// These bits select the jitter factor: u = 0 gives 0.75 of the base delay, 0.5 gives the base
// itself, and u just below 1 gives just under 1.25.
constexpr std::uint64_t kLowBits = 0;                 // u = 0
constexpr std::uint64_t kMidBits = 1ULL << 63;        // u = 0.5
constexpr std::uint64_t kHighBits = ~0ULL;            // u just below 1

// What one attempt was given, copied out because the request is consumed by the call.
struct Attempt {
  std::optional<core::TimePoint> deadline;
  std::string body;
};

// A transport whose answers come from a script, one call per attempt.
class ScriptedTransport final : public RoundTripper {
 public:
  using Script = std::function<core::Result<Response>(int attempt)>;
  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}

  // Reads the body to its end, as a real transport would when sending it, and closes it. A body
  // that was already used up by an earlier attempt would be recorded as empty text, which is what
  // the replay tests look for.
  core::Result<Response> RoundTrip(Request request) override {
    Attempt a{request.context.deadline, request.body};
    if (request.body_stream) {
      auto body = ReadAll(*request.body_stream);
      a.body = body ? *body : "<read failed>";
      request.body_stream->Close();
    }
    // Recorded before the script runs, so the script's attempt number starts at 1.
    attempts.push_back(a);
    return script_(static_cast<int>(attempts.size()));
  }

  std::vector<Attempt> attempts;

 private:
  Script script_;
};

// An empty retry_after adds no header at all, leaving the delay to the computed back-off.
Response Status(int code, std::string retry_after = "") {
  Response r;
  r.status_code = code;
  if (!retry_after.empty()) r.header.Add("Retry-After", retry_after);
  return r;
}

// Attaches the error class as a kind, so the retry decision can rest on the class instead of the
// wording.
core::Error Failure(TransportErrorClass cls, std::string text) {
  return core::Error::WithKind(std::move(text), std::make_shared<TransportError>(cls, 0));
}

// Formats in UTC, which makes the literal GMT in the layouts true. Anything below a second is
// dropped, so rows expecting an exact distance such as 10s depend on the clock standing at a whole
// second.
std::string HttpDate(core::TimePoint t, const char* layout) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), layout, &tm);
  return buf;
}

class RetryRoundTripperTest : public ::testing::Test {
 protected:
  // The default logger is shared by the whole process, so its writer and level are saved for
  // TearDown to restore. Debug level lets the low-priority messages reach the memory writer too.
  void SetUp() override {
    log_ = std::make_shared<core::MemoryWriter>();
    old_output_ = core::DefaultLogger().SetOutput(log_);
    old_level_ = core::DefaultLogger().GetLevel();
    core::DefaultLogger().SetLevel(core::Level::kDebug);
  }
  void TearDown() override {
    core::DefaultLogger().SetOutput(old_output_);
    core::DefaultLogger().SetLevel(old_level_);
  }

  // Sleeping moves the manual clock unless `advance_clock_` is off.
  RetryOptions Options() {
    RetryOptions o;
    // Returns false when the wait was cut short by a stop request. The hook runs before that
    // check, so a stop raised in on_sleep_ is seen by the same sleep. The lambda captures the
    // fixture, which outlives the tripper built in Run.
    o.sleep = [this](core::Duration d, std::stop_token st) {
      sleeps_.push_back(d);
      if (on_sleep_) on_sleep_();
      if (advance_clock_) clock_.Advance(d);
      return !st.stop_requested();
    };
    o.random = [this] { return random_bits_; };
    return o;
  }

  core::Result<Response> Run(ScriptedTransport& transport, Request request = {}, core::Duration timeout = 60s) {
    // The transport lives on the test's stack, so the shared pointer gets a deleter that does
    // nothing. Each run builds a new tripper, but clock_ continues from where the previous run
    // left it.
    RetryRoundTripper rt(std::shared_ptr<RoundTripper>(&transport, [](RoundTripper*) {}), timeout, clock_, Options());
    if (request.url.empty()) request.url = "http://mgmt.test/api/x";
    return rt.RoundTrip(std::move(request));
  }

  core::ManualClock clock_;
  std::vector<core::Duration> sleeps_;
  // Runs inside a wait, the place to raise a cancellation while the tripper sleeps.
  std::function<void()> on_sleep_;
  // When off, no time passes, so the total timeout cannot be reached and the limit on attempts is
  // what ends the call.
  bool advance_clock_ = true;
  // The middle value means no jitter, so by default waits are the plain 30s, 60s, 120s and so on.
  std::uint64_t random_bits_ = kMidBits;
  std::shared_ptr<core::MemoryWriter> log_;
  std::shared_ptr<core::LogWriter> old_output_;
  core::Level old_level_ = core::Level::kInfo;
};

TEST_F(RetryRoundTripperTest, ServerRetryAfterReplacesComputedDelay) {
  // The 5s asked for is shorter than the 30s minimum of the computed back-off, which shows that
  // the server's delay is taken as it is.
  ScriptedTransport t([](int n) -> core::Result<Response> { return n == 1 ? Status(503, "5") : Status(200); });
  auto r = Run(t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(sleeps_, std::vector<core::Duration>{5s});
  EXPECT_NE(log_->Text().find("server requested retry-after 5s, waiting 5s. error: \\u003cnil\\u003e, status: 503 "
                              "Service Unavailable"),
            std::string::npos)
      << log_->Text();
}

TEST_F(RetryRoundTripperTest, BackOffFollowsScheduleWithinJitterBounds) {
  struct Case {
    const char* name;
    std::uint64_t bits;
    std::vector<core::Duration> want;
  };
  const core::Duration almost = 1ns;  // trunc of the upper jitter lies just below D * 1.25
  // The base doubles from 30s and is capped at 1800s before jitter: the seventh would be 1920s,
  // yet the lowest jitter gives 1350s, which is 1800 * 0.75, not 1440s. The result is bounded once
  // more afterwards: 30 * 0.75 = 22.5s is raised to 30s, and 1800 * 1.25 = 2250s is cut to 1800s.
  const std::vector<Case> cases = {
      {"lowest jitter", kLowBits, {30s, 45s, 90s, 180s, 360s, 720s, 1350s, 1350s}},
      {"no jitter", kMidBits, {30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s}},
      {"highest jitter",
       kHighBits,
       {37500ms - almost, 75s - almost, 150s - almost, 300s - almost, 600s - almost, 1200s - almost, 1800s, 1800s}},
  };
  for (const auto& c : cases) {
    sleeps_.clear();
    random_bits_ = c.bits;
    // Eight failures bring out eight waits. Even the longest row adds up to less than the two-hour
    // total, so the ninth attempt still takes place.
    ScriptedTransport t([](int n) -> core::Result<Response> { return n <= 8 ? Status(429) : Status(200); });
    auto r = Run(t);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(sleeps_, c.want) << c.name;
  }
}

TEST_F(RetryRoundTripperTest, JitterStaysBetweenBounds) {
  for (std::uint64_t bits : {kLowBits, kMidBits, kHighBits, std::uint64_t{0x123456789abcdef}}) {
    for (core::Duration base : {30s, 60s, 960s, 1800s}) {
      const auto d = RetryRoundTripper::Jitter(base, bits);
      // The bounds narrow at both ends: for 30s the lower one is 30s instead of 22.5s, and for
      // 1800s the upper one is 1800s instead of 2250s.
      EXPECT_GE(d, std::max<core::Duration>(30s, base * 3 / 4)) << base.count() << " " << bits;
      EXPECT_LE(d, std::min<core::Duration>(30min, base * 5 / 4)) << base.count() << " " << bits;
    }
  }
}

TEST_F(RetryRoundTripperTest, ParsesRetryAfterForms) {
  const core::TimePoint now = clock_.Now();
  struct Case {
    const char* name;
    std::string value;
    std::optional<core::Duration> want;  // nullopt: refused
  };
  // A number is taken as seconds and a date as its distance from now, so both may come out
  // negative; dropping such values is left to the caller. Dates must match one of three layouts
  // completely: trailing text, a full day name in the short layout or 31 February is refused. Too
  // many seconds do not fail but saturate at the largest whole second, 9223372036s when counted in
  // 64-bit nanoseconds.
  const std::vector<Case> cases = {
      {"seconds", "5", 5s},
      {"zero", "0", 0s},
      {"negative", "-3", -3s},
      {"imf fixdate", HttpDate(now + 10s, "%a, %d %b %Y %H:%M:%S GMT"), 10s},
      {"rfc 850", HttpDate(now + 20s, "%A, %d-%b-%y %H:%M:%S GMT"), 20s},
      {"asctime", HttpDate(now + 30s, "%a %b %e %H:%M:%S %Y"), 30s},
      {"past date", HttpDate(now - 60s, "%a, %d %b %Y %H:%M:%S GMT"), -60s},
      {"fraction", "1.5", std::nullopt},
      {"words", "soon", std::nullopt},
      {"date with trailing text", HttpDate(now, "%a, %d %b %Y %H:%M:%S GMT") + " x", std::nullopt},
      {"impossible day", "Sat, 31 Feb 2026 10:00:00 GMT", std::nullopt},
      {"full day name in the short form", "Saturday, 06 Jun 2026 10:00:00 GMT", std::nullopt},
      {"iso date", "2026-06-06T10:00:00Z", std::nullopt},
      {"more seconds than 64 bits", "99999999999999999999999", core::Duration::max() / 1'000'000'000 * 1'000'000'000},
  };
  for (const auto& c : cases) {
    auto got = RetryRoundTripper::ParseRetryAfter(c.value, now);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << c.name;
  }
}

TEST_F(RetryRoundTripperTest, RetryAfterThatIsZeroPastOrInvalidCountsAsAbsent) {
  // The past date is computed once, before the loop. Each run moves the clock forward, so it only
  // gets older.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"zero", "0"},
      {"past date", HttpDate(clock_.Now() - 1h, "%a, %d %b %Y %H:%M:%S GMT")},
      {"garbage", "later please"},
  };
  for (const auto& [name, value] : cases) {
    sleeps_.clear();
    ScriptedTransport t([&](int n) -> core::Result<Response> { return n == 1 ? Status(503, value) : Status(200); });
    ASSERT_TRUE(Run(t)) << name;
    // All rows fall back to the first computed wait, 30s without jitter.
    EXPECT_EQ(sleeps_, std::vector<core::Duration>{30s}) << name;
  }
  EXPECT_NE(log_->Text().find(R"(http retry: failed to parse Retry-After header value: \"later please\")"),
            std::string::npos);
}

TEST_F(RetryRoundTripperTest, AbsurdRetryAfterSaturatesAndTheCallerEndsTheWait) {
  // Year 9999 lies beyond 64-bit nanoseconds: the delay is as long as can be,
  // not a wrapped-around number.
  auto far = RetryRoundTripper::ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", clock_.Now());
  ASSERT_TRUE(far) << far.error().Text();
  // Nanoseconds in 64 bits reach about 292 years, so more than 200 shows a value near the limit; a
  // wrapped one could be small or negative.
  EXPECT_GT(*far, std::chrono::hours(24 * 365 * 200));
  for (const std::string value : {"Fri, 31 Dec 9999 23:59:59 GMT", "99999999999999999999"}) {
    sleeps_.clear();
    Request request;
    // Taken anew for each value, because the previous run slept its ten minutes away.
    request.context.deadline = clock_.Now() + 10min;
    ScriptedTransport t([&](int) -> core::Result<Response> { return Status(503, value); });
    auto r = Run(t, request);
    ASSERT_FALSE(r) << value;
    EXPECT_TRUE(r.error().Is(kContextDeadlineExceeded)) << value << ": " << r.error().Text();
    EXPECT_EQ(t.attempts.size(), 1u) << value;
    ASSERT_EQ(sleeps_.size(), 1u) << value;
    // The wait is cut to the caller's ten minutes instead of being skipped, and the deadline error
    // follows without a second attempt.
    EXPECT_EQ(sleeps_[0], 10min) << value;
  }
}

TEST_F(RetryRoundTripperTest, RetryAfterIsCutToWhatIsLeftOfTheTotal) {
  ScriptedTransport t([](int n) -> core::Result<Response> { return n == 1 ? Status(503, "99999999") : Status(200); });
  auto r = Run(t);
  ASSERT_TRUE(r) << r.error().Text();
  // The header asks for more than three years. After the cut wait the clock stands exactly at the
  // total, which does not yet count as past it, so the second attempt runs and succeeds.
  EXPECT_EQ(sleeps_, std::vector<core::Duration>{RetryRoundTripper::kTotalTimeout});
}

// The deadline is checked before the first attempt too, so the transport is not called even though
// it would have answered 200.
TEST_F(RetryRoundTripperTest, CallerWhoseDeadlinePassedGetsNoAttempt) {
  Request request;
  request.context.deadline = clock_.Now() - 1s;
  ScriptedTransport t([](int) -> core::Result<Response> { return Status(200); });
  auto r = Run(t, request);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kContextDeadlineExceeded)) << r.error().Text();
  EXPECT_TRUE(t.attempts.empty());
}

TEST_F(RetryRoundTripperTest, GivesUpPastTotalTimeout) {
  ScriptedTransport t([](int) -> core::Result<Response> { return Status(500); });
  auto r = Run(t);
  ASSERT_FALSE(r);
  // Attempts at 0, 30s, 90s, 210s, 450s, 930s, 1890s, 3690s, 5490s and 7290s (past 2 h).
  EXPECT_EQ(t.attempts.size(), 10u);
  // The number in the message counts attempts, the first one included: ten attempts are reported
  // as 10 retries.
  EXPECT_EQ(r.error().Text(),
            "request failed after 10 retries (total timeout exceeded), last status: 500 Internal Server Error");
  // The last status appears in the text only; code that looks for an HTTPError will not find one
  // after giving up.
  EXPECT_EQ(r.error().Find<HTTPError>(), nullptr);
}

TEST_F(RetryRoundTripperTest, AllowsOneAttemptPastDeadlineWhenServerAsksForDelay) {
  ScriptedTransport t([](int) -> core::Result<Response> { return Status(503, "3600"); });
  auto r = Run(t);
  ASSERT_FALSE(r);
  // At 0, 1h, 2h (not yet past), 2h0m30s (past: the one extra attempt; the wait is
  // cut to what is left of the total, at least 30 s), 2h1m (give up).
  EXPECT_EQ(t.attempts.size(), 5u);
  EXPECT_EQ(r.error().Text(),
            "request failed after 5 retries (total timeout exceeded), last status: 503 Service Unavailable");
  const std::string log = log_->Text();
  const std::string extra = "http retry: allowing one retry after deadline due to server Retry-After: 1h0m0s";
  ASSERT_NE(log.find(extra), std::string::npos) << log;
  // First and last position agree, so the message occurs once: the extra attempt is granted a
  // single time, although the server repeats its header.
  EXPECT_EQ(log.find(extra), log.rfind(extra));
}

TEST_F(RetryRoundTripperTest, GivesUpAfterMaxRetriesBeforeDeadline) {
  // With the clock standing still, both rows run into the limit on attempts: one first try and 240
  // more. The message then lacks the note about the total timeout.
  advance_clock_ = false;
  struct Case {
    const char* name;
    ScriptedTransport::Script script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"status", [](int) -> core::Result<Response> { return Status(500); },
       "request failed after 241 retries, last status: 500 Internal Server Error"},
      {"error",
       [](int) -> core::Result<Response> { return core::Fail(Failure(TransportErrorClass::kOther, "connection refused")); },
       "request failed after 241 retries, last error: connection refused"},
  };
  for (const auto& c : cases) {
    ScriptedTransport t(c.script);
    auto r = Run(t);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(t.attempts.size(), 241u) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

// Picks statuses on both sides of the boundary, 499 against 500, plus 408 and 429, which are
// retried although they are below 500.
TEST_F(RetryRoundTripperTest, RetriesOnlyTransientStatuses) {
  struct Case {
    int status;
    bool retried;
  };
  for (const Case c : {Case{200, false}, Case{204, false}, Case{400, false}, Case{404, false}, Case{499, false},
                       Case{408, true}, Case{429, true}, Case{500, true}, Case{503, true}, Case{599, true}}) {
    ScriptedTransport t([&](int n) -> core::Result<Response> { return n == 1 ? Status(c.status) : Status(200); });
    auto r = Run(t);
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(t.attempts.size(), c.retried ? 2u : 1u) << c.status;
    // A status that is not retried is handed back as a normal response, 404 included; making an
    // error of it is left to the layer above.
    EXPECT_EQ(r->status_code, c.retried ? 200 : c.status) << c.status;
  }
}

TEST_F(RetryRoundTripperTest, PermanentTransportErrorsFailAtOnce) {
  struct Case {
    const char* name;
    core::Error error;
    bool retried;
  };
  // The class decides where there is one: certificate, TLS protocol and unknown host are final,
  // while a timeout or other failure is tried again. Errors without a kind are judged by their
  // text, which the two TLS version rows cover.
  const std::vector<Case> cases = {
      {"unknown authority", Failure(TransportErrorClass::kCertificate, "SSL certificate problem: unable to get local issuer certificate"), false},
      {"tls alert", Failure(TransportErrorClass::kTlsProtocol, "tlsv1 alert protocol version"), false},
      {"host not found", Failure(TransportErrorClass::kHostNotFound, "Could not resolve host: mgmt.test"), false},
      {"version text without kind", core::Error("remote error: tls: protocol version not supported"), false},
      {"min/max text without kind", core::Error("tls: no supported versions satisfy MinVersion and MaxVersion"), false},
      {"timeout", Failure(TransportErrorClass::kTimeout, "Operation timed out"), true},
      {"refused", Failure(TransportErrorClass::kOther, "Connection refused"), true},
  };
  for (const auto& c : cases) {
    sleeps_.clear();
    ScriptedTransport t([&](int n) -> core::Result<Response> {
      if (n == 1) return core::Fail(c.error);
      return Status(200);
    });
    auto r = Run(t);
    EXPECT_EQ(t.attempts.size(), c.retried ? 2u : 1u) << c.name;
    EXPECT_EQ(r.has_value(), c.retried) << c.name;
    if (!c.retried) {
      // A permanent error is passed on with its own text, without a note about retries.
      EXPECT_EQ(r.error().Text(), c.error.Text()) << c.name;
    }
  }
}

TEST_F(RetryRoundTripperTest, EndedCallerContextStopsRetrying) {
  std::stop_source source;
  Request request;
  request.context.stop = source.get_token();
  ScriptedTransport t([&](int) -> core::Result<Response> {
    // Stopping from inside the attempt means the caller's context has already ended when the
    // failure is looked at. The request holds a token of the same source, so it sees the stop.
    source.request_stop();
    return core::Fail(Failure(TransportErrorClass::kCanceled, "context canceled"));
  });
  auto r = Run(t, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(t.attempts.size(), 1u);
  EXPECT_NE(log_->Text().find("http retry: parent context canceled, not retrying"), std::string::npos);
}

TEST_F(RetryRoundTripperTest, CancellationDuringWaitEndsTheCall) {
  std::stop_source source;
  Request request;
  request.context.stop = source.get_token();
  // The 503 itself would be retried; the stop arrives in the wait that follows, the sleep returns
  // false and no second attempt starts.
  on_sleep_ = [&] { source.request_stop(); };
  ScriptedTransport t([](int) -> core::Result<Response> { return Status(503); });
  auto r = Run(t, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_TRUE(r.error().Is(kContextCanceled));
  EXPECT_EQ(t.attempts.size(), 1u);
}

TEST_F(RetryRoundTripperTest, CallerDeadlineCutsAttemptTimeoutAndWait) {
  struct Case {
    const char* name;
    std::optional<core::Duration> caller_left;
    core::Duration want_attempt;
  };
  // An attempt ends at the nearer of the per-attempt timeout and the caller's deadline: 10s left
  // beats 60s, 5 minutes left does not.
  for (const Case& c : {Case{"no caller deadline", std::nullopt, 60s}, Case{"nearer caller deadline", 10s, 10s},
                        Case{"farther caller deadline", 5min, 60s}}) {
    Request request;
    const core::TimePoint start = clock_.Now();
    if (c.caller_left) request.context.deadline = start + *c.caller_left;
    ScriptedTransport t([](int) -> core::Result<Response> { return Status(200); });
    ASSERT_TRUE(Run(t, request)) << c.name;
    ASSERT_TRUE(t.attempts[0].deadline) << c.name;
    // The first answer is 200, so no wait has moved the clock and start is still the moment of the
    // attempt.
    EXPECT_EQ(*t.attempts[0].deadline - start, c.want_attempt) << c.name;
  }
  // A back-off longer than the caller's time left ends with the deadline error.
  Request request;
  request.context.deadline = clock_.Now() + 10s;
  ScriptedTransport t([](int) -> core::Result<Response> { return Status(503); });
  auto r = Run(t, request);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kContextDeadlineExceeded)) << r.error().Text();
  // The computed back-off would be 30s; the recorded wait is the 10s the caller had left.
  EXPECT_EQ(sleeps_.back(), 10s);
}

TEST_F(RetryRoundTripperTest, BuffersStreamedBodyOnceAndReplaysIt) {
  auto state = std::make_shared<BodyState>();
  Request request;
  // A stream can be read just once: FakeBody moves its position forward and does not rewind.
  // Seeing the same text three times therefore means the tripper kept a copy from one reading.
  request.body_stream = std::make_shared<FakeBody>("{\"a\":1}", state);
  ScriptedTransport t([](int n) -> core::Result<Response> { return n < 3 ? Status(502) : Status(200); });
  ASSERT_TRUE(Run(t, request));
  ASSERT_EQ(t.attempts.size(), 3u);
  for (const auto& a : t.attempts) EXPECT_EQ(a.body, "{\"a\":1}");
  EXPECT_TRUE(state->closed);
}

TEST_F(RetryRoundTripperTest, AsksForFreshBodyOnEveryAttempt) {
  int copies = 0;
  Request request;
  // Makes a different text each time, so a body reused from the attempt before would show up.
  request.get_body = [&]() -> core::Result<std::shared_ptr<BodyStream>> {
    ++copies;
    return std::make_shared<FakeBody>("copy " + std::to_string(copies), std::make_shared<BodyState>());
  };
  ScriptedTransport t([](int n) -> core::Result<Response> { return n < 2 ? Status(500) : Status(200); });
  ASSERT_TRUE(Run(t, request));
  // Two copies for two attempts: the first attempt gets its body from get_body as well.
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(t.attempts[0].body, "copy 1");
  EXPECT_EQ(t.attempts[1].body, "copy 2");
}

TEST_F(RetryRoundTripperTest, BodyFailuresEndTheCall) {
  {
    Request request;
    // The stream is buffered before anything is sent, so a read failure ends the call with no
    // attempt made and is not retried as a transport error would be.
    request.body_stream = std::make_shared<FakeBody>("x", std::make_shared<BodyState>(), /*fail=*/true);
    ScriptedTransport t([](int) -> core::Result<Response> { return Status(200); });
    auto r = Run(t, request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "failed to read request body: boom");
    EXPECT_TRUE(t.attempts.empty());
  }
  {
    Request request;
    // A body that cannot be produced also ends the call, with a message of its own to tell the two
    // sources apart.
    request.get_body = []() -> core::Result<std::shared_ptr<BodyStream>> { return core::Fail("nope"); };
    ScriptedTransport t([](int) -> core::Result<Response> { return Status(200); });
    auto r = Run(t, request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "http retry: failed to get request body for retry: nope");
  }
}

TEST_F(RetryRoundTripperTest, DrainsAbandonedBodiesAndHandsOverTheLastOne) {
  std::vector<std::shared_ptr<BodyState>> states;
  ScriptedTransport t([&](int n) -> core::Result<Response> {
    Response r = Status(n < 3 ? 503 : 200);
    // Pushed before the body is built, since the body shares the newest state. The test keeps
    // these states because the bodies themselves are destroyed along with the abandoned responses.
    states.push_back(std::make_shared<BodyState>());
    r.body_stream = std::make_unique<FakeBody>("payload", states.back());
    return r;
  });
  auto r = Run(t);
  ASSERT_TRUE(r);
  ASSERT_EQ(states.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    // FakeBody sets drained when a read returns nothing, so the abandoned body must be read until
    // its end, not merely once, and then closed.
    EXPECT_TRUE(states[i]->drained) << i;
    EXPECT_TRUE(states[i]->closed) << i;
  }
  // The response handed over must be untouched: no byte read and not closed, because reading and
  // closing it is the caller's part.
  EXPECT_FALSE(states[2]->closed);
  EXPECT_EQ(states[2]->read, 0u);
  r->Close();
  EXPECT_TRUE(states[2]->closed);
}

TEST_F(RetryRoundTripperTest, LogsReadinessOnConstruction) {
  ScriptedTransport t([](int) -> core::Result<Response> { return Status(200); });
  // The result is not kept, as constructing the tripper is enough to write the line. The default
  // options serve here because no request is sent and so nothing sleeps.
  NewRetryRoundTripper(std::shared_ptr<RoundTripper>(&t, [](RoundTripper*) {}), 60s, clock_);
  EXPECT_NE(log_->Text().find("retry round tripper initialized with per-request timeouts"), std::string::npos);
}

}  // namespace
}  // namespace quillmark::http
