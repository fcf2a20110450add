#include "vcd_client/vcd_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/base64.h"
#include "vcd_client/authorizing_client.h"
#include "vcd_client/scripted_doer.h"

namespace quillmark::vcd_client {
namespace {

using testing::Reply;
using testing::ScriptedDoer;

http::Response TokenReply(std::string token, std::string type = "Bearer") {
  http::Header h;
  h.Add("X-VMWARE-VCLOUD-ACCESS-TOKEN", std::move(token));
  h.Add("X-Vmware-Vcloud-Token-Type", std::move(type));
  return Reply(200, "", std::move(h));
}

TEST(VcdTokenIssuerTest, SendsBasicCredentialsOfTheSystemOrganisation) {
  auto doer = std::make_shared<ScriptedDoer>([](const http::Request&) { return TokenReply("tok"); });
  VcdTokenIssuer issuer(BasicCredentials{"admin@corp", "p:ss"}, doer, "37.1", "https://vcd/cloudapi/1.0.0/sessions/provider");
  auto token = issuer.IssueToken();
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->accessToken, "tok");
  EXPECT_EQ(token->tokenType, "Bearer");

  const auto requests = doer->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, "https://vcd/cloudapi/1.0.0/sessions/provider");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_EQ(requests[0].header.Get("Accept"), "application/*;version=37.1");
  EXPECT_EQ(requests[0].header.Get("Authorization"), "Basic " + core::Base64Encode("admin@corp@System:p:ss"));
}

TEST(VcdTokenIssuerTest, JudgesTheReply) {
  struct Case {
    const char* name;
    std::function<core::Result<http::Response>()> reply;
    std::string want_error;
  };
  http::Header only_token;
  only_token.Add("X-Vmware-Vcloud-Access-Token", "tok");
  http::Header empty_type;
  empty_type.Add("X-Vmware-Vcloud-Access-Token", "tok");
  empty_type.Add("X-Vmware-Vcloud-Token-Type", "");
  std::vector<Case> cases;
  constexpr char kNoToken[] = "failed to read access token from response headers";
  cases.push_back({"2xx without the type", [&] { return Reply(204, "", only_token); }, kNoToken});
  cases.push_back({"2xx with an empty type", [&] { return Reply(200, "", empty_type); }, kNoToken});
  cases.push_back({"2xx without headers", [] { return Reply(200); }, kNoToken});
  cases.push_back({"wrong credentials", [] { return Reply(401); }, "incorrect vCD username or password"});
  cases.push_back({"other status", [] { return Reply(503, "busy"); }, "unexpected HTTP status code: 503"});
  cases.push_back({"transport failure", []() -> core::Result<http::Response> { return core::Fail("connection refused"); },
                   "connection refused"});
  for (const Case& c : cases) {
    auto doer = std::make_shared<ScriptedDoer>([&](const http::Request&) { return c.reply(); });
    VcdTokenIssuer issuer(BasicCredentials{"admin", "secret"}, doer, "37.1", "https://vcd/login");
    auto token = issuer.IssueToken();
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().Text(), c.want_error) << c.name;
  }
}

TEST(NewProviderTest, PrefersTheProviderLoginUrl) {
  for (const auto& [provider_url, want] : {std::pair{"https://vcd/provider", "https://vcd/provider"},
                                           std::pair{"", "https://vcd/tenant"}}) {
    auto doer = std::make_shared<ScriptedDoer>([](const http::Request&) { return TokenReply("t1"); });
    auto provider = NewProvider("admin", "secret", "37.1", "https://vcd/tenant", provider_url, doer);
    ASSERT_TRUE(provider) << provider.error().Text();
    EXPECT_EQ((*provider)->GetToken(), "Bearer t1");
    ASSERT_EQ(doer->Requests().size(), 1u);
    EXPECT_EQ(doer->Requests()[0].url, want);
  }
}

TEST(NewProviderTest, FailsWhenNoTokenIsIssued) {
  auto doer = std::make_shared<ScriptedDoer>([](const http::Request&) { return Reply(401); });
  auto provider = NewProvider("admin", "secret", "37.1", "https://vcd/tenant", "", doer);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().Text(), "failed to issue token: incorrect vCD username or password");
}

TEST(TokenProviderTest, FailedRefreshKeepsTheOldToken) {
  int calls = 0;
  auto doer = std::make_shared<ScriptedDoer>([&](const http::Request&) -> core::Result<http::Response> {
    if (++calls == 1) return TokenReply("first");
    return Reply(500);
  });
  auto provider = NewProvider("admin", "secret", "37.1", "https://vcd/login", "", doer);
  ASSERT_TRUE(provider);
  auto refreshed = (*provider)->Refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().Text(), "failed to refresh vCD token: unexpected HTTP status code: 500");
  EXPECT_EQ((*provider)->GetToken(), "Bearer first");
}

TEST(TokenProviderTest, ReadersNeverSeeHalfAToken) {
  std::atomic<int> n{0};
  auto doer = std::make_shared<ScriptedDoer>([&](const http::Request&) {
    const int i = n++;
    return TokenReply("token-" + std::to_string(i), "Type" + std::to_string(i));
  });
  auto provider = NewProvider("admin", "secret", "37.1", "https://vcd/login", "", doer);
  ASSERT_TRUE(provider);
  std::atomic<bool> torn{false};
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          const std::string value = (*provider)->GetToken();
          const auto space = value.find(' ');
          if (space == std::string::npos || value.substr(4, space - 4) != value.substr(space + 7)) torn = true;
        }
      });
    }
    for (int i = 0; i < 200; ++i) ASSERT_TRUE((*provider)->Refresh());
  }
  EXPECT_FALSE(torn);
  EXPECT_EQ((*provider)->GetToken(), "Type200 token-200");
}

// A token provider whose tokens are counted, for the authorizing client.
class CountingProvider final : public TokenProvider {
 public:
  explicit CountingProvider(bool refresh_fails = false) : refresh_fails_(refresh_fails) {}
  std::string GetToken() const override { return "Bearer t" + std::to_string(generation_.load()); }
  core::Status Refresh() override {
    ++refreshes;
    if (refresh_fails_) return core::Fail("failed to refresh vCD token: incorrect vCD username or password");
    ++generation_;
    return core::Ok();
  }
  std::atomic<int> refreshes{0};

 private:
  bool refresh_fails_;
  std::atomic<int> generation_{0};
};

TEST(AuthorizingClientTest, OneRefreshAndOneResendOn401) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // answers in order
    bool refresh_fails;
    int want_sends;
    int want_refreshes;
    std::optional<int> want_status;  // none: an error
  };
  const Case cases[] = {
      {"200 at once", {200}, false, 1, 0, 200},
      {"403 is not retried", {403}, false, 1, 0, 403},
      {"401 then 200", {401, 200}, false, 2, 1, 200},
      {"401 twice gives the second 401", {401, 401}, false, 2, 1, 401},
      {"refresh failure gives its error", {401}, true, 1, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    std::size_t next = 0;
    auto doer = std::make_shared<ScriptedDoer>([&](const http::Request&) { return Reply(c.statuses.at(next++)); });
    auto tokens = std::make_shared<CountingProvider>(c.refresh_fails);
    AuthorizingClient client(doer, tokens);
    http::Request request;
    request.method = "PUT";
    request.url = "https://vcd/api/x";
    request.body = "<x/>";
    request.header.Set("Authorization", "stale");
    request.header.Set("Content-Type", "application/xml");
    auto response = client.Do(request);
    if (c.want_status) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().Text();
      EXPECT_EQ(response->status_code, *c.want_status) << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().Text(), "failed to refresh vCD token: incorrect vCD username or password");
    }
    const auto sent = doer->Requests();
    ASSERT_EQ(static_cast<int>(sent.size()), c.want_sends) << c.name;
    EXPECT_EQ(tokens->refreshes.load(), c.want_refreshes) << c.name;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].header.Values("Authorization"), std::vector<std::string>{"Bearer t" + std::to_string(i)})
          << c.name;
      EXPECT_EQ(sent[i].method, "PUT") << c.name;
      EXPECT_EQ(sent[i].url, "https://vcd/api/x") << c.name;
      EXPECT_EQ(sent[i].body, "<x/>") << c.name;
      EXPECT_EQ(sent[i].header.Get("Content-Type"), "application/xml") << c.name;
    }
  }
}

TEST(CredentialsTest, GoOnlyOverHttps) {
  struct Case {
    const char* name;
    std::string url;
    std::string want_error;  // empty: sent
  };
  const Case cases[] = {
      {"https", "https://vcd/api/x", ""},
      {"https in capitals", "HTTPS://vcd/api/x", ""},
      {"plain http", "http://vcd/api/x", "over http: http://vcd/api/x"},
      {"password in the URL is hidden", "http://u:pw@vcd/api/x", "over http: http://u:xxxxx@vcd/api/x"},
      {"other scheme", "ftp://vcd/x", "over ftp: ftp://vcd/x"},
      {"not a URL", "vcd/api", "over an unreadable URL: vcd/api"},
  };
  for (const Case& c : cases) {
    auto doer = std::make_shared<ScriptedDoer>([](const http::Request&) { return TokenReply("tok"); });
    VcdTokenIssuer issuer(BasicCredentials{"admin", "secret"}, doer, "37.1", c.url);
    auto token = issuer.IssueToken();
    AuthorizingClient client(doer, std::make_shared<CountingProvider>(false));
    http::Request request;
    request.url = c.url;
    auto response = client.Do(request);
    if (c.want_error.empty()) {
      EXPECT_TRUE(token) << c.name;
      EXPECT_TRUE(response) << c.name;
      EXPECT_EQ(doer->Requests().size(), 2u) << c.name;
      continue;
    }
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().Text(), "refusing to send the vCD login " + c.want_error) << c.name;
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().Text(), "refusing to send the vCD token " + c.want_error) << c.name;
    EXPECT_TRUE(doer->Requests().empty()) << c.name;
  }
}

TEST(VcdJsonClientTest, ReplacesTheAcceptHeader) {
  auto doer = std::make_shared<ScriptedDoer>([](const http::Request&) { return Reply(200); });
  VcdJsonClient client(doer, "*+json", "37.1");
  http::Request request;
  request.header.Add("Accept", "text/html");
  request.header.Add("accept", "application/xml");
  ASSERT_TRUE(client.Do(request));
  ASSERT_TRUE(client.Do(http::Request{}));
  for (const auto& sent : doer->Requests()) {
    EXPECT_EQ(sent.header.Values("Accept"), std::vector<std::string>{"application/*+json;version=37.1"});
  }
}

}  // namespace
}  // namespace quillmark::vcd_client
