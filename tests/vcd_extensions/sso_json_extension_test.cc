/*
 * Checks how a forwarded SSO request becomes a link or an error body. The handler parses the
 * query, asks the management service for a link and writes JSON with two headers. One group of
 * tests goes over HTTP to a fake service, which shows the request sent and lets retries, deadlines
 * and stops play out. The other group puts LinkService in its place, so that a chosen result or
 * error reaches the handler directly and the exact body can be compared.
 */
#include "vcd_extensions/sso_json_extension.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/clock.h"
#include "core/format.h"
#include "http/client.h"
#include "http/retry_round_tripper.h"
#include "fakes/log_capture/log_capture.h"
#include "fakes/management_service/fake_management_service.h"
#include "http/json_codec.h"

namespace quillmark::vcd_extensions {
namespace {

using fakes::CannedReply;
using fakes::FakeManagementService;

constexpr const char* kUser = "urn:vcloud:user:7d0e3b2a-1c4f-4e5d-9a8b-0c1d2e3f4a5b";

// Compared as a whole, including the space before each line break, so an edit here must match the
// product text character by character.
const std::string kUnknownUserText =
    "Login into Halcyra console via SSO failed. \nUser must have \"Self-service VM backup operator\" permission "
    "enabled or have an \"Organization Administrator\" role in this VMware Cloud Director Organization. \nNote: "
    "users with \"System Administrator\" role cannot be used.";

// Fills in the request as it looks after the transport has unpacked it, so no envelope is
// involved. The query is passed raw, with its escapes still in place.
vcd_client::Request SSORequest(std::string query) {
  vcd_client::Request request;
  request.Payload.RequestUri = "/api/demo/sso";
  request.Payload.QueryString = std::move(query);
  request.UserInfo.User = kUser;
  request.UserInfo.Org = "urn:vcloud:org:1";
  return request;
}

// Checks the two headers and gives the body as JSON.
http::PeerJson Body(const vcd_client::Response& response) {
  EXPECT_EQ(response.Headers.size(), 2u);
  EXPECT_EQ(response.Headers.at("Content-Type"), "application/*+json;version=33.0");
  // Content-Length counts bytes, as size() does. For text outside ASCII that is more than the
  // number of characters.
  EXPECT_EQ(response.Headers.at("Content-Length"), std::to_string(response.Body.size()));
  return *http::ParseJson(response.Body);
}

class SSOAgainstServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeManagementService::Start();
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
    // This handler runs on the system clock. Tests that need to control the waiting build their
    // own with RetryingHandler.
    handler_ = NewJsonHandler(NewSSOJsonExtension(fakes::NewClientOf(*fake_), core::SystemClock()));
  }

  // Picks the link requests out of all recorded calls. The list keeps growing during a test, so
  // the loops compare the count before and after a request and not an absolute number.
  std::vector<fakes::RecordedCall> LinkCalls() {
    std::vector<fakes::RecordedCall> out;
    for (auto& call : fake_->Calls()) {
      if (call.path == "/sso_link") out.push_back(call);
    }
    return out;
  }

  // A handler whose management calls go through the retrying transport on `clock`.
  std::shared_ptr<vcd_client::Extension> RetryingHandler(core::Clock& clock, std::stop_token stop = {}) {
    // The transport and the extension get the same clock, so a manual clock drives both the wait
    // between attempts and the request's deadline. The clock is taken by reference and must
    // outlive the handler.
    auto transport = http::NewRetryRoundTripper(http::NewCurlTransport(http::Config{}, clock),
                                                std::chrono::seconds(60), clock);
    auto doer = std::make_shared<fakes::AddressDoer>(
        fake_->Address(), std::make_shared<http::Client>(http::Config{}, "test/1", std::move(transport)));
    // The deadline is spelled out just because the stop token comes after it in the parameter
    // list.
    return NewJsonHandler(NewSSOJsonExtension(management::NewManagementService(doer, fake_->BasePath()), clock,
                                              kDefaultSSODeadline, std::move(stop)));
  }

  fakes::LogCapture logs_;
  // Declared before handler_, so the handler, which calls this service, is destroyed first.
  std::unique_ptr<FakeManagementService> fake_;
  std::shared_ptr<vcd_client::Extension> handler_;
};

TEST_F(SSOAgainstServiceTest, QueryGivesLanguageAndEmbeddedFlagToTheLinkRequest) {
  struct Case {
    std::string query;
    http::PeerJson lang;
    http::PeerJson embedded;
  };
  // The first value of a repeated key wins: "embedded=false&lang=en&lang=fr" gives "en". That
  // holds for an empty first value too, so "lang=&lang=fr" gives null and not "fr". Escapes are
  // decoded, %2D to a hyphen and a plus sign to a space, and "embedded" stays text and is not
  // turned into a boolean.
  const Case cases[] = {
      {"lang=de&embedded=true", "de", "true"},
      {"lang=&embedded=", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"embedded=false&lang=en&lang=fr", "en", "false"},
      {"lang=&lang=fr", nullptr, nullptr},
      {"lang=pt%2DBR&embedded=a+b", "pt-BR", "a b"},
      {"other=1", nullptr, nullptr},
  };
  fake_->SetSSOLinkPattern("https://console.invalid/sso?user=%s&t=1");
  for (const auto& c : cases) {
    const auto before = LinkCalls().size();
    auto response = handler_->Handle(SSORequest(c.query));
    EXPECT_EQ(response.StatusCode, 200) << c.query << ": " << response.Body;
    EXPECT_EQ(Body(response), (http::PeerJson{{"sso_link", std::string("https://console.invalid/sso?user=") + kUser + "&t=1"}}))
        << c.query;
    auto calls = LinkCalls();
    ASSERT_EQ(calls.size(), before + 1) << c.query;
    const auto sent = *http::ParseJson(calls.back().body);
    EXPECT_EQ(sent.at("user_vcd_id"), kUser) << c.query;
    // at() throws when the key is missing, so a language that was not given must be sent as an
    // explicit null and not left out.
    EXPECT_EQ(sent.at("lang"), c.lang) << c.query;
    EXPECT_EQ(sent.at("embedded"), c.embedded) << c.query;
  }
}

TEST_F(SSOAgainstServiceTest, SuccessBodyIsCompactWithItsLength) {
  fake_->SetSSOLinkPattern("L");
  auto response = handler_->Handle(SSORequest(""));
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_EQ(response.Body, R"({"sso_link":"L"})");
  // The body {"sso_link":"L"} has 16 bytes: 10 for the quoted key, 3 for the quoted value, and 3
  // for the braces and the colon.
  EXPECT_EQ(response.Headers.at("Content-Length"), "16");
  EXPECT_EQ(response.Headers.size(), 2u);
}

TEST_F(SSOAgainstServiceTest, FailuresAnswer500WithAGeneralBody) {
  struct Case {
    std::string name;
    std::string query;
    std::optional<CannedReply> reply;
    std::function<void(const std::string& message)> check;
  };
  // The first two cases have no canned reply, because a query that cannot be parsed must fail
  // before the service is asked. The last two get their answer from the service.
  const Case cases[] = {
      {"semicolon in the query", "lang=en;x=1", std::nullopt,
       [](const std::string& m) {
         EXPECT_EQ(m, "request failed with error: failed to parse query string: invalid semicolon separator in query");
       }},
      {"broken escape in the query", "lang=%zz", std::nullopt,
       [](const std::string& m) {
         EXPECT_EQ(m, R"(request failed with error: failed to parse query string: invalid URL escape "%zz")");
       }},
      {"unknown user, marker in the middle", "",
       CannedReply{404, R"({"domain":"sso","code":"NotFound","message":"lookup: failed to find the user by VCD ID x"})", {}},
       [](const std::string& m) {
         // The service's 404 message has text before and after the marker. None of it is passed
         // on: the fixed text replaces the whole message, without the usual "request failed"
         // prefix.
         EXPECT_EQ(m, kUnknownUserText);
         EXPECT_EQ(m.size(), 262u);
       }},
      {"other service failure", "", CannedReply{503, R"({"domain":"sso","code":"Busy","message":"try later"})", {}},
       [](const std::string& m) {
         EXPECT_TRUE(m.starts_with("request failed with error: failed to issue SSO link for user: ")) << m;
         EXPECT_NE(m.find("try later"), std::string::npos) << m;
       }},
  };
  for (const auto& c : cases) {
    const auto before = LinkCalls().size();
    // Queues one reply for the next link request. The check for pending expectations after the
    // loop proves that both replies were used.
    if (c.reply) fake_->Expect("POST", "/sso_link", *c.reply);
    auto response = handler_->Handle(SSORequest(c.query));
    EXPECT_EQ(response.StatusCode, 500) << c.name;
    const auto body = Body(response);
    EXPECT_EQ(body.at("domain"), "General") << c.name;
    EXPECT_EQ(body.at("code"), "general") << c.name;
    // Looks at the raw text because the parsed form says nothing dependable about the order of the
    // keys, and "domain" has to come first.
    EXPECT_TRUE(response.Body.starts_with(R"({"domain":)")) << c.name;
    c.check(body.at("message").get<std::string>());
    EXPECT_EQ(LinkCalls().size(), before + (c.reply ? 1 : 0)) << c.name << ": a bad query asks nothing";
  }
  EXPECT_EQ(fake_->PendingExpectations(), 0u);
}

// A service that keeps asking for a long Retry-After must not hold the request past
// its deadline: the caller (and the transport's worker) gets an answer by then.
TEST_F(SSOAgainstServiceTest, RetryAfterBeyondTheDeadlineEndsAtTheDeadline) {
  // Time on this clock moves just when the test advances it, so an hour of Retry-After costs no
  // real time.
  core::ManualClock clock;
  auto handler = RetryingHandler(clock);
  fake_->Expect("POST", "/sso_link", CannedReply{503, R"({"message":"busy"})", {{"Retry-After", "3600"}}});

  // Handle blocks until it has an answer, so it runs on a thread of its own while the test moves
  // the clock.
  auto answer = std::async(std::launch::async, [&] { return handler->Handle(SSORequest("")); });
  // The handler must be waiting before the clock moves. Advancing earlier could use up the time
  // before the wait has begun, and the wait would then never end.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kDefaultSSODeadline);
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Lets a failing test finish. The future from std::async blocks in its destructor until the
  // thread is done, so the clock is moved two hours on, past the 3600 seconds, before the
  // assertion leaves the function.
  if (!answered) clock.Advance(std::chrono::hours(2));
  ASSERT_TRUE(answered) << "still waiting for the Retry-After";
  const auto response = answer.get();
  EXPECT_EQ(response.StatusCode, 500);
  EXPECT_TRUE(Body(response).at("message").get<std::string>().starts_with(
      "request failed with error: failed to issue SSO link for user: "))
      << response.Body;
  // One call means that the deadline ended the wait itself and no second attempt was sent.
  EXPECT_EQ(LinkCalls().size(), 1u);
}

// The service stopping ends a request waiting out a Retry-After at once: the stop
// has a bound shorter than a request's deadline, and a request still waiting would
// keep the process from ending in order.
TEST_F(SSOAgainstServiceTest, AServiceStopEndsARequestWaitingOutARetryAfter) {
  core::ManualClock clock;
  std::stop_source service;
  auto handler = RetryingHandler(clock, service.get_token());
  // The clock is not advanced before the answer is checked, so these 20 seconds do not pass by
  // themselves. Just the stop request can end the wait.
  fake_->Expect("POST", "/sso_link", CannedReply{503, R"({"message":"busy"})", {{"Retry-After", "20"}}});

  auto answer = std::async(std::launch::async, [&] { return handler->Handle(SSORequest("")); });
  // Makes sure that the stop arrives during the wait. A stop requested before the handler got
  // there would test a different path.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  service.request_stop();
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // As in the deadline test, this frees the thread so that a failure is reported and does not hang
  // in the future's destructor.
  if (!answered) clock.Advance(std::chrono::hours(2));
  ASSERT_TRUE(answered) << "the stop did not end the wait";
  EXPECT_EQ(answer.get().StatusCode, 500);
  EXPECT_EQ(LinkCalls().size(), 1u) << "no attempt after the stop";
}

// Answers the link request from a function; the other operations are not used here.
class LinkService final : public management::ManagementService {
 public:
  explicit LinkService(std::function<core::Result<std::string>()> answer) : answer_(std::move(answer)) {}
  core::Result<management::SyncConfigResponse> SyncConfig(const core::Context&) override { return core::Fail("unused"); }
  core::Result<management::SyncObjectsResponse> SyncObjects(const core::Context&,
                                                            const management::SyncObjectsRequest&) override {
    return core::Fail("unused");
  }
  core::Result<std::vector<management::SyncedOrg>> GetSyncedOrgs(const core::Context&, const core::Uuid&, bool) override {
    return core::Fail("unused");
  }
  core::Status DisableOrg(const core::Context&, const core::Uuid&, std::string_view) override {
    return core::Fail("unused");
  }
  // Ignores the user, language and embedded flag and runs the stored function on each call, so the
  // test alone decides between a link and an error.
  core::Result<std::string> IssueSSOLinkForUser(const core::Context&, std::string_view,
                                                const std::optional<std::string>&,
                                                const std::optional<std::string>&) override {
    return answer_();
  }

 private:
  std::function<core::Result<std::string>()> answer_;
};

// Builds a handler for a single request. The answer has been used by the time this returns, so
// callers may pass lambdas that capture their locals by reference.
vcd_client::Response HandleWith(std::function<core::Result<std::string>()> answer) {
  return NewJsonHandler(NewSSOJsonExtension(std::make_shared<LinkService>(std::move(answer)), core::SystemClock()))->Handle(SSORequest(""));
}

TEST(SSORefusalTest, SSOErrorAnywhereInTheChainGivesAnSSOLinkProviderBody) {
  struct Case {
    management::SSOErrorCode code;
    bool wrapped;
    std::string expected_code;
  };
  // Code 2 has a name of its own in the body, while 1 and 3 both become "internalError". Code 2
  // appears plain and wrapped to show that the wrapping does not change the result.
  const Case cases[] = {
      {2, false, "notOrgAdminError"},
      {2, true, "notOrgAdminError"},
      {1, false, "internalError"},
      {3, true, "internalError"},
  };
  for (const auto& c : cases) {
    auto response = HandleWith([&]() -> core::Result<std::string> {
      core::Error refusal = management::MakeSSOError(c.code, "user may not sign on");
      if (c.wrapped) return core::Wrapf("failed to issue SSO link for user", refusal);
      return core::Fail(refusal);
    });
    EXPECT_EQ(response.StatusCode, 500) << c.code;
    // The message is the refusal's own text. The wrapping text "failed to issue SSO link for user"
    // must not show up, and neither does the "request failed" prefix of general errors.
    EXPECT_EQ(response.Body, R"({"domain":"SSOLinkProvider","code":")" + c.expected_code +
                                 R"(","message":"user may not sign on"})")
        << c.code;
    EXPECT_EQ(response.Headers.at("Content-Length"), std::to_string(response.Body.size()));
  }
}

TEST(SSORefusalTest, LinkThatCannotBeWrittenAsJsonGivesAMarshalFailure) {
  // The byte 0xFF cannot occur in UTF-8, so this link has no JSON form. The handler must answer
  // with a 500 body that can still be parsed, and not send a damaged link with status 200.
  auto response = HandleWith([]() -> core::Result<std::string> { return std::string("https://x/\xff"); });
  EXPECT_EQ(response.StatusCode, 500);
  const auto body = Body(response);
  EXPECT_EQ(body.at("code"), "general");
  EXPECT_TRUE(body.at("message").get<std::string>().starts_with("failed to marshal response: ")) << response.Body;
}

TEST(SSORefusalTest, TenantsReadTheHeadOfAnErrorAndNoServiceAddress) {
  auto response = HandleWith([]() -> core::Result<std::string> {
    // The address stands at the head and is followed by 100000 bytes of filler, so one error
    // checks both the hiding of the address and the cutting of the length.
    return core::Fail(R"(Post "https://10.20.30.40:8443/api/sso_link": status 502: )" + std::string(100000, 'b'));
  });
  EXPECT_EQ(response.StatusCode, 500);
  const std::string message = Body(response).at("message").get<std::string>();
  EXPECT_EQ(message.find("10.20.30.40"), std::string::npos) << message;
  // Host and port give way to three dots, while the scheme, the path and the status stay readable.
  // The cut keeps the start of the text, where the cause is.
  EXPECT_TRUE(message.starts_with(R"(request failed with error: Post "https://.../api/sso_link": status 502: bbb)"))
      << message;
  EXPECT_LT(message.size(), 600u);

  auto refused = HandleWith([]() -> core::Result<std::string> {
    return core::Fail(management::MakeSSOError(2, std::string(100000, 'r')));
  });
  // SSO refusals build their body in another way, so the length limit is checked for them
  // separately. Here the limit covers the whole body and not just the message.
  EXPECT_LT(refused.Body.size(), 600u);

  // The transport's own texts name the address without a URL.
  struct Case {
    // Each text is a whole error message, and `hidden` is the part that must not reach the tenant.
    // Host names, IPv4 and IPv6 addresses are covered, and the last case checks that the port goes
    // as well.
    std::string text;
    std::string hidden;
  } cases[] = {
      {"Failed to connect to 10.1.2.3 port 8443 after 0 ms: Couldn't connect to server", "10.1.2.3"},
      {"Failed to connect to vesper.internal port 5000 after 2 ms: Connection refused", "vesper.internal"},
      {"Could not resolve host: vesper.internal", "vesper.internal"},
      {"SSL: no alternative certificate subject name matches target host name 'agent-core.lan'", "agent-core.lan"},
      {"Failed to connect to ::1 port 5000: Connection refused", "::1"},
      {"Failed to connect to 10.1.2.3 port 8443", "8443"},
  };
  for (const auto& c : cases) {
    auto answer = HandleWith([&]() -> core::Result<std::string> { return core::Fail(c.text); });
    const std::string text = Body(answer).at("message").get<std::string>();
    EXPECT_EQ(text.find(c.hidden), std::string::npos) << text;
    // The prefix must survive, so that hiding the address does not empty or replace the whole
    // message.
    EXPECT_TRUE(text.starts_with("request failed with error: ")) << text;
  }
}

TEST(SSORefusalTest, ErrorTextThatIsNotUtf8StillGivesAnErrorBody) {
  auto response = HandleWith([]() -> core::Result<std::string> { return core::Fail("peer said \xff\xfe"); });
  EXPECT_EQ(response.StatusCode, 500);
  // Each bad byte becomes one U+FFFD, written EF BF BD in UTF-8, so two bad bytes give two of
  // them. Error texts are repaired like this, while a link that is not UTF-8 is refused, since a
  // changed link would be of no use.
  EXPECT_EQ(Body(response).at("message"), "request failed with error: peer said \xEF\xBF\xBD\xEF\xBF\xBD");
}

// One escaping rule for the body and the transports' envelopes: <, >, & and the
// line separators as \u003c, \u003e, \u0026, \u2028, \u2029.
TEST(SSORefusalTest, BodiesEscapeAsTheEnvelopesDo) {
  // Holds the characters that need escaping: &, <, > and, as its last three bytes, the line
  // separator U+2028.
  const std::string link = "https://console.invalid/sso?user=u&lang=de<x>\xE2\x80\xA8";
  const std::string refusal = "peer said <b>&amp;</b>";
  struct Case {
    const char* name;
    std::function<core::Result<std::string>()> answer;
    std::string want;
  };
  // Builds the expected text with the shared escaping function, so the test compares the handler
  // with that function and not with a second copy of the rule.
  auto quoted = [](std::string_view text) {
    std::string out;
    core::AppendJsonString(out, text);
    return out;
  };
  const Case cases[] = {
      {"link", [&]() -> core::Result<std::string> { return link; }, R"({"sso_link":)" + quoted(link) + "}"},
      {"error", [&]() -> core::Result<std::string> { return core::Fail(refusal); },
       R"({"domain":"General","code":"general","message":)" + quoted("request failed with error: " + refusal) + "}"},
  };
  for (const auto& c : cases) {
    const auto response = HandleWith(c.answer);
    EXPECT_EQ(response.Body, c.want) << c.name;
    // Does not depend on the shared function: even if both sides left these characters raw, and so
    // agreed, this check would still fail.
    EXPECT_EQ(response.Body.find_first_of("<>&"), std::string::npos) << c.name;
    EXPECT_EQ(response.Headers.at("Content-Length"), std::to_string(response.Body.size())) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::vcd_extensions
