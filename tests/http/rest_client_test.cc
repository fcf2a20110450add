/*
 * Drives a RestClient over a fake transport that keeps the last request and answers with whatever
 * the test has set. One half of the work is on the way out: body text, headers and query string as
 * the transport receives them. The other half is on the way back: decoding a success into the
 * caller's record, or turning a failure status into a chain of errors that can be searched by
 * type. The remaining tests call the codec, the domain error and the path escaping directly,
 * without a client.
 */
#include "http/rest_client.h"

#include <optional>
#include <stdexcept>
#include <gtest/gtest.h>

#include "http/domain_error.h"
#include "http/http_error.h"

namespace quillmark::http {
namespace {

// from_json reports through exceptions; Unmarshal, the edge of this codec, turns them back into errors.
template <class T>
void Read(const PeerJson& j, std::string_view key, T& out) {
  if (auto st = ReadMember(j, key, out); !st) throw std::invalid_argument(st.error().Text());
}

// Records the request and answers with a canned response or failure.
class RecordingDoer final : public Doer {
 public:
  // A set failure wins over status and body, as with a transport that got no response at all. The
  // request is recorded before that choice, so it can be inspected either way.
  core::Result<Response> Do(Request request) override {
    last = std::move(request);
    if (failure) return core::Fail(*failure);
    Response r;
    r.status_code = status;
    r.body = body;
    return r;
  }

  // Overwritten by each call, so assertions must run before the next request is sent.
  Request last;
  int status = 200;
  std::string body;
  std::optional<core::Error> failure;
};

struct Target {
  std::string name;
  int count = 0;
};
// Members go through Read one after the other, so the first mismatch throws and ends the decoding.
// A key that is absent or null leaves the field as the caller set it.
void from_json(const PeerJson& j, Target& t) {
  Read(j, "name", t.name);
  Read(j, "count", t.count);
}

RestRequest ToX() {
  RestRequest r;
  r.url = "/x";
  return r;
}

class RestClientTest : public ::testing::Test {
 protected:
  // Must stay above rest_: members are initialised in declaration order, and rest_ is built from
  // this pointer. Sharing it lets a test change the answer after the client exists.
  std::shared_ptr<RecordingDoer> doer_ = std::make_shared<RecordingDoer>();
  RestClient rest_{doer_};
};

TEST_F(RestClientTest, EncodesBodyAndHeaders) {
  RestRequest request;
  request.method = "POST";
  request.url = "/x";
  request.context.request_id = "req-42";
  // The key b is put before a on purpose: the expected text keeps insertion order, so a client
  // that sorted keys would fail. Nested values are indented with tabs, and an empty array stays on
  // one line as [].
  request.body = Json{{"b", 1}, {"a", Json::array({"v"})}, {"empty", Json::array()}};
  ASSERT_TRUE(rest_.Do(std::move(request)));
  EXPECT_EQ(doer_->last.body, "{\n\t\"b\": 1,\n\t\"a\": [\n\t\t\"v\"\n\t],\n\t\"empty\": []\n}");
  EXPECT_EQ(doer_->last.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(doer_->last.header.Get("X-Request-ID"), "req-42");
  EXPECT_FALSE(doer_->last.header.Has("Accept"));
  EXPECT_FALSE(doer_->last.stream);
}

TEST_F(RestClientTest, WithoutBodySendsNoneButKeepsContentType) {
  struct Case {
    const char* name;
    std::string caller_type;
    std::string want_type;
  };
  for (const Case& c : {Case{"default", "", "application/json"},
                        Case{"caller's own", "application/vnd.x+json", "application/vnd.x+json"}}) {
    RestRequest request;
    request.url = "/x";
    if (!c.caller_type.empty()) request.header.Add("Content-Type", c.caller_type);
    ASSERT_TRUE(rest_.Do(std::move(request))) << c.name;
    EXPECT_EQ(doer_->last.body, "") << c.name;
    // Comparing the full list of values also catches a default type added next to the caller's
    // own.
    EXPECT_EQ(doer_->last.header.Values("Content-Type"), std::vector<std::string>{c.want_type}) << c.name;
  }
}

TEST_F(RestClientTest, AppendsSortedQueryOnlyWhenPresent) {
  struct Case {
    const char* name;
    QueryParams params;
    std::string want_url;
  };
  // Keys are sorted, but the values of one key keep their given order: a yields x y and then &,
  // encoded as a=x+y&a=%26. Without parameters the URL gets no question mark.
  const std::vector<Case> cases = {
      {"none", {}, "https://h/p"},
      {"sorted", {{"z", {"1"}}, {"a", {"x y", "&"}}, {"is_enabled", {"false"}}},
       "https://h/p?a=x+y&a=%26&is_enabled=false&z=1"},
  };
  for (const auto& c : cases) {
    RestRequest request;
    request.url = "https://h/p";
    request.params = c.params;
    ASSERT_TRUE(rest_.Do(std::move(request))) << c.name;
    EXPECT_EQ(doer_->last.url, c.want_url) << c.name;
  }
}

TEST_F(RestClientTest, DecodesSuccessIntoTarget) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_error;  // empty: success
    Target want;
  };
  // The target starts as untouched and 7, so a 7 in a success row means the field was not written.
  // Status 204 skips decoding, which is why its invalid body does no harm. An int takes a number
  // only if it is written as an integer and fits: 2.0 and 1e9 are refused although their values
  // are whole, and 4294967296 is 2^32, too large for a 32-bit int. The nesting limit is met by an
  // unknown key, so it covers the document and not just the members read.
  const std::vector<Case> cases = {
      {"ok", 200, R"({"name":"n","count":3})", "", {"n", 3}},
      {"keys without regard to case", 201, R"({"NAME":"n","Count":4})", "", {"n", 4}},
      {"exact key preferred", 200, R"({"NAME":"upper","name":"exact"})", "", {"exact", 7}},
      {"204 leaves target", 204, "not json", "", {"untouched", 7}},
      {"bad json", 200, "{", "rest parse body failed: ", {"untouched", 7}},
      {"wrong type", 200, R"({"count":"3"})", "rest parse body failed: ", {"untouched", 7}},
      {"null leaves the field", 200, R"({"name":null,"count":null})", "", {"untouched", 7}},
      {"fraction", 200, R"({"count":2.9})", "rest parse body failed: ", {"untouched", 7}},
      {"whole float", 200, R"({"count":2.0})", "rest parse body failed: ", {"untouched", 7}},
      {"exponent", 200, R"({"count":1e9})", "rest parse body failed: ", {"untouched", 7}},
      {"beyond any integer", 200, R"({"count":1e19})", "rest parse body failed: ", {"untouched", 7}},
      {"beyond int", 200, R"({"count":4294967296})", "rest parse body failed: ", {"untouched", 7}},
      {"nested 120000 levels", 200, R"({"name":"n","x":)" + std::string(120000, '[') + std::string(120000, ']') + "}",
       "rest parse body failed: JSON nested deeper than 128 levels", {"untouched", 7}},
  };
  for (const auto& c : cases) {
    doer_->status = c.status;
    doer_->body = c.body;
    Target target{"untouched", 7};
    auto r = rest_.Do(ToX(), target);
    // Fields are compared on success; on failure the start of the error text is, because the
    // parser's detail follows it.
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(target.name, c.want.name) << c.name;
      EXPECT_EQ(target.count, c.want.count) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Text().starts_with(c.want_error)) << c.name << ": " << r.error().Text();
    }
  }
}

TEST_F(RestClientTest, FailureStatusCarriesHTTPErrorAndDomainError) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_text;
    bool want_domain;
  };
  // Long texts are cut and the full size is appended. A raw body keeps 256 bytes: 300 + 1048576
  // gives the 1048876 reported. A domain error keeps 512 bytes of its own text: "X.Y: " takes 5,
  // leaving 507 of the message, and the total is 5 + 1048576 = 1048581. In the deep row the text
  // before the brackets is 35 bytes long, so 221 brackets fit into 256, and 35 + 240000 + 1 makes
  // 240036.
  const std::vector<Case> cases = {
      {"domain error without message", 404, R"({"domain":"X","code":"Y"})",
       "rest request failed: status code returned 404: X.Y", true},
      {"domain error with message", 409, R"({"domain":"X","code":"Y","message":"busy","debug":{"msg":"d"}})",
       "rest request failed: status code returned 409: X.Y: busy", true},
      {"debug message stands in", 400, R"({"domain":"X","code":"Y","debug":{"msg":"dbg","origin":[1]}})",
       "rest request failed: status code returned 400: X.Y: dbg", true},
      {"domain without code", 404, R"({"domain":"X"})",
       R"(rest request failed: status code returned 404: {"domain":"X"})", false},
      {"code of wrong type", 404, R"({"domain":"X","code":7})",
       R"(rest request failed: status code returned 404: {"domain":"X","code":7})", false},
      {"empty body", 500, "", "rest request failed: status code returned 500: ", false},
      {"html", 502, "<html>bad gateway</html>", "rest request failed: status code returned 502: <html>bad gateway</html>",
       false},
      {"huge body cut", 502, std::string(300, 'x') + std::string(1 << 20, 'y'),
       "rest request failed: status code returned 502: " + std::string(256, 'x') + "... (1048876 bytes)", false},
      {"huge domain message cut", 409,
       R"({"domain":"X","code":"Y","message":")" + std::string(1 << 20, 'm') + R"("})",
       "rest request failed: status code returned 409: X.Y: " + std::string(507, 'm') + "... (1048581 bytes)", true},
      {"deep domain context", 409,
       R"({"domain":"X","code":"Y","context":)" + std::string(120000, '[') + std::string(120000, ']') + "}",
       "rest request failed: status code returned 409: " R"({"domain":"X","code":"Y","context":)" +
           std::string(256 - 35, '[') + "... (240036 bytes)",
       false},
  };
  for (const auto& c : cases) {
    doer_->status = c.status;
    doer_->body = c.body;
    Target target;
    auto r = rest_.Do(ToX(), target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want_text) << c.name;
    const auto* http_error = r.error().Find<HTTPError>();
    ASSERT_NE(http_error, nullptr) << c.name;
    EXPECT_EQ(http_error->Code(), c.status) << c.name;
    // A body counts as a domain error only if it decodes as one; otherwise its text is quoted as
    // it came and no DomainError can be found in the chain.
    EXPECT_EQ(r.error().Find<DomainError>() != nullptr, c.want_domain) << c.name;
  }
  // The HTTPError's cause is the body text itself.
  doer_->status = 500;
  doer_->body = "";
  auto r = rest_.Do(ToX());
  ASSERT_FALSE(r);
  // Walks the chain by hand: the client's wrapper, then the HTTP level, then the body. The last
  // link must exist even when its text is empty, so code that follows Cause twice finds something
  // there.
  const core::Error* http_level = r.error().Cause();
  ASSERT_NE(http_level, nullptr);
  ASSERT_NE(http_level->Cause(), nullptr);
  EXPECT_EQ(http_level->Cause()->Text(), "");
}

TEST_F(RestClientTest, TransportFailureIsWrapped) {
  doer_->failure = core::Error("dial failed");
  auto r = rest_.Do(ToX());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rest request failed: json http request failed: dial failed");
  // No status was received, so nothing in the chain may claim one.
  EXPECT_EQ(r.error().Find<HTTPError>(), nullptr);
}

TEST(DomainErrorTest, EncodesOnlyPresentMembers) {
  DomainError e;
  e.domain = "D";
  e.code = "C";
  EXPECT_EQ(Json(e).dump(), R"({"domain":"D","code":"C"})");
  e.message = "m";
  e.context = Json{{"k", 1}};
  // The second debug member is unset and has to vanish as well, leaving msg alone inside debug.
  e.debug = DomainErrorDebug{"dbg", std::nullopt};
  EXPECT_EQ(Json(e).dump(), R"({"domain":"D","code":"C","message":"m","context":{"k":1},"debug":{"msg":"dbg"}})");
}

TEST(UnmarshalStringTest, ParsesIntoNewRecord) {
  auto ok = UnmarshalString<Target>(R"({"name":"a","count":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "a");
  EXPECT_EQ(ok->count, 2);
  // Valid JSON, but not an object, so it cannot become a record.
  EXPECT_FALSE(UnmarshalString<Target>("[1]"));
  EXPECT_FALSE(UnmarshalString<Target>(""));
}

// A refused value leaves the target as it was: count stays 7 and name stays kept. Null is no
// mismatch for an optional; it resets it, and the key is matched here despite its different case.
TEST(ReadMemberTest, MismatchesComeBackAsErrorsAndLeaveTheTarget) {
  int count = 7;
  std::optional<std::string> name = "kept";
  auto wrong_type = ReadMember(*ParseJson(R"({"count":"seven"})"), "count", count);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(count, 7);
  auto not_object = ReadMember(*ParseJson("[1]"), "name", name);
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().Text(), R"(cannot unmarshal non-object into a record with field "name")");
  EXPECT_EQ(name, "kept");
  ASSERT_TRUE(ReadMember(*ParseJson(R"({"NAME":null})"), "name", name));
  EXPECT_EQ(name, std::nullopt);
}

TEST(EscapePathSegmentTest, KeepsIdentifiersAndEscapesSeparators) {
  // Colons pass through so that URN identifiers stay readable, while a slash becomes %2F and
  // cannot start a new path segment. A space turns into %20, unlike the plus sign used in query
  // strings, and a percent sign is itself escaped to %25.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"urn:vcloud:org:0b5a3f9e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "urn:vcloud:org:0b5a3f9e-1c2d-4e5f-8a9b-0c1d2e3f4a5b"},
      {"0b5a3f9e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "0b5a3f9e-1c2d-4e5f-8a9b-0c1d2e3f4a5b"},
      {"../admin", "..%2Fadmin"},
      {"a b?c#d%", "a%20b%3Fc%23d%25"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePathSegment(in), want) << in;
}

}  // namespace
}  // namespace quillmark::http
