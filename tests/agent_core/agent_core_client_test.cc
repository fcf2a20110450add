#include "agent_core/agent_core_client.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "fakes/vesper/fake_vesper.h"

namespace quillmark::agent_core {
namespace {

using namespace std::chrono_literals;
using fakes::FakeVesper;

class AgentCoreClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AGENT_UNIT_NAME");
    SetUnitName("quillmark");
    old_print_ = SetPrintFunc([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
    fake_.SetForwardHandler([this](const FakeVesper::Request& r) {
      std::lock_guard lock(lines_mutex_);
      forwarded_.push_back(r);
      return FakeVesper::Response{200, {}, "forwarded " + r.target};
    });
  }
  void TearDown() override {
    SetPrintFunc(old_print_);
    ::unsetenv("AGENT_UNIT_NAME");
    SetUnitName("");
  }

  LookupFunc Lookup() {
    return [this] { return LookupDefault(clock_, {fake_.SocketPath(), fake_.DataHome(), ""}); };
  }

  std::shared_ptr<AgentCoreClient> ConnectOrDie() {
    auto c = AgentCoreClient::Connect(Lookup(), AuthSharedKeypair(), clock_, {ClientRequestTimeout(5s)});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }

  core::Result<http::Response> Get(AgentCoreClient& c, std::string path) {
    http::Request req;
    req.url = std::move(path);
    return c.RoundTrip(std::move(req));
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  FakeVesper fake_;
  core::ManualClock clock_;
  PrintFunc old_print_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  std::vector<FakeVesper::Request> forwarded_;
};

TEST_F(AgentCoreClientTest, ConnectsThroughTheSocketAndDescribesTheService) {
  auto c = ConnectOrDie();
  ASSERT_TRUE(c);
  auto d = c->Describe();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Server.ID, "agent-7");
  EXPECT_EQ(d->Server.Version, "2.4.1");
  EXPECT_EQ(d->Server.Build, "311");
  EXPECT_EQ(d->Server.Location, fake_.Location());
  EXPECT_TRUE(d->Registration.IsCloud);
  EXPECT_EQ(d->Registration.Location, "https://cloud.example");
  EXPECT_EQ(d->Registration.ClusterID, "cluster-1");
  EXPECT_EQ(d->Registration.TenantID, "tenant-42");
  EXPECT_EQ(d->Registration.TenantUUID, "uuid-tenant-42");
  auto lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "connecting to vesper\n");
  EXPECT_EQ(lines[1], "connected to vesper at " + fake_.Location() + "\n");
  EXPECT_EQ(fake_.ClientsRegistered(), 1);
  EXPECT_EQ(fake_.TokensIssued(), 1);
}

TEST_F(AgentCoreClientTest, LookupFallsBackToTheServiceInfoFile) {
  struct Case {
    std::string name;
    bool socket;
    std::string info;  // "" none, "good" written by the fake, else literal content
    std::string want_error_prefix;
  };
  std::string info_path = fake_.DataHome() + "/var/run/vesper/vesper.info";
  const std::vector<Case> cases = {
      {"socket answers", true, "", ""},
      {"socket gone, info file", false, "good", ""},
      {"neither", false, "", "cannot read service info: open " + info_path + ": no such file or directory"},
      {"bad yaml", false, "pid: [unclosed", "cannot parse service info: "},
  };
  for (const auto& c : cases) {
    if (!c.socket) fake_.CloseSocket();
    std::filesystem::remove(info_path);
    if (c.info == "good") {
      fake_.WriteInfoFile();
    } else if (!c.info.empty()) {
      std::filesystem::create_directories(std::filesystem::path(info_path).parent_path());
      std::ofstream(info_path) << c.info;
    }
    auto inst = LookupDefault(clock_, {fake_.SocketPath(), fake_.DataHome(), ""});
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(inst) << c.name << ": " << inst.error().Text();
      EXPECT_EQ(inst->Location, fake_.Location()) << c.name;
      EXPECT_EQ(inst->IpcPath, fake_.SocketPath()) << c.name;
      EXPECT_EQ(inst->Pid, ::getpid()) << c.name;
    } else {
      ASSERT_FALSE(inst) << c.name;
      EXPECT_TRUE(inst.error().Text().starts_with(c.want_error_prefix)) << c.name << ": " << inst.error().Text();
    }
  }
}

TEST_F(AgentCoreClientTest, NamedInfoFileReplacesTheLayoutOne) {
  fake_.CloseSocket();
  fake_.WriteInfoFile();
  const std::string layout_file = fake_.DataHome() + "/var/run/vesper/vesper.info";
  const std::string moved = fake_.DataHome() + "/elsewhere.info";
  std::filesystem::rename(layout_file, moved);
  auto inst = LookupDefault(clock_, {fake_.SocketPath(), "/nonexistent", moved});
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_EQ(inst->Location, fake_.Location());
  auto missing = LookupDefault(clock_, {fake_.SocketPath(), fake_.DataHome(), layout_file + ".gone"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "cannot read service info: open " + layout_file + ".gone: no such file or directory");
}

TEST_F(AgentCoreClientTest, ConnectWithoutSocketOrInfoFileNamesTheFileError) {
  fake_.CloseSocket();
  auto c = AgentCoreClient::Connect(Lookup(), AuthSharedKeypair(), clock_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "failed to connect: lookup failed: cannot read service info: open " + fake_.DataHome() +
                                  "/var/run/vesper/vesper.info: no such file or directory");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("failed to connect to vesper: lookup failed: ")) << lines[1];
  EXPECT_FALSE(AgentCoreClient::Connect(Lookup(), nullptr, clock_).has_value());
  EXPECT_EQ(AgentCoreClient::Connect(Lookup(), nullptr, clock_).error().Text(), "no auth method provided");
}

TEST_F(AgentCoreClientTest, RefusesALocationOffThisHost) {
  bool proof_asked = false;
  AuthMethod auth = [&](http::Doer&, const std::string&) -> core::Result<ClientCredentials> {
    proof_asked = true;
    return core::Fail("no proof here");
  };
  for (const std::string location : {"http://192.0.2.7:8080", "https://vesper.example:443", "http://127.example"}) {
    LookupFunc lookup = [location]() -> core::Result<Instance> {
      Instance inst;
      inst.Location = location;
      return inst;
    };
    auto c = AgentCoreClient::Connect(lookup, auth, clock_);
    ASSERT_FALSE(c) << location;
    EXPECT_EQ(c.error().Text(), "failed to connect: location " + location +
                                    " is not on this host (loopback or the Unix socket only)");
  }
  EXPECT_FALSE(proof_asked);
}

TEST_F(AgentCoreClientTest, RefusesAProofSignedWithAnotherKey) {
  auto other = AuthKeypair(Keys{R"(-----BEGIN PRIVATE KEY-----
)" + std::string("bad"), ""});
  auto c = AgentCoreClient::Connect(Lookup(), other, clock_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Text().starts_with("failed to connect: failed to obtain httpClient credentials: rsax: cannot create signer"))
      << c.error().Text();
}

TEST_F(AgentCoreClientTest, TokenIsRenewedWhenItExpires) {
  struct Case {
    std::string name;
    std::int64_t expires_in;
    std::chrono::seconds advance;  // before each of the requests
    int want_new_tokens;           // over three requests
  };
  const std::vector<Case> cases = {
      {"20 s is expired at once", 20, 0s, 3},
      {"an hour lasts", 3600, 0s, 0},
      {"renewed 30 s before expiry", 3600, 3571s, 1},
      {"not yet within 30 s", 3600, 3569s, 0},
      {"no expires_in never expires", 0, 100000s, 0},
  };
  for (const auto& c : cases) {
    fake_.SetExpiresIn(c.expires_in);
    auto client = ConnectOrDie();
    ASSERT_TRUE(client) << c.name;
    int before = fake_.TokensIssued();
    clock_.Advance(c.advance);
    for (int i = 0; i < 3; ++i) {
      auto r = Get(*client, "/api/other/v1/ping");
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->status_code, 200) << c.name;
    }
    EXPECT_EQ(fake_.TokensIssued() - before, c.want_new_tokens) << c.name;
  }
}

TEST_F(AgentCoreClientTest, ServiceThatForgotItsClientsIsRegisteredWithAgain) {
  // Both ways to need a token: an expired one, and a 401 from a service that
  // also dropped the tokens it issued.
  for (bool expire : {true, false}) {
    fake_.SetExpiresIn(3600);
    auto client = ConnectOrDie();
    ASSERT_TRUE(client);
    const int clients = fake_.ClientsRegistered();
    fake_.ForgetClients();
    if (expire) clock_.Advance(2h);
    auto r = Get(*client, "/api/other/v1/ping");
    ASSERT_TRUE(r) << expire << ": " << r.error().Text();
    EXPECT_EQ(r->status_code, 200) << expire;
    EXPECT_EQ(fake_.ClientsRegistered() - clients, 1) << expire;
    // The new registration serves the next calls without registering again.
    ASSERT_TRUE(Get(*client, "/api/other/v1/ping")) << expire;
    EXPECT_EQ(fake_.ClientsRegistered() - clients, 1) << expire;
  }
}

TEST_F(AgentCoreClientTest, ManyThreadsWithAnExpiredTokenRenewOnce) {
  auto client = ConnectOrDie();
  ASSERT_TRUE(client);
  clock_.Advance(2h);
  int before = fake_.TokensIssued();
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = Get(*client, "/api/other/v1/ping");
      if (r && r->status_code == 200) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(fake_.TokensIssued() - before, 1);
}

TEST_F(AgentCoreClientTest, A401IsAnsweredWithOneRenewal) {
  struct Case {
    std::string name;
    int answers401;
    int want_status;
    int want_new_tokens;
  };
  const std::vector<Case> cases = {
      {"once: renewed and sent again", 1, 200, 1},
      {"twice: the second 401 comes back", 2, 401, 1},
  };
  auto client = ConnectOrDie();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    fake_.Answer401(c.answers401);
    int before = fake_.TokensIssued();
    http::Request req;
    req.method = "POST";
    req.url = "/api/other/v1/items";
    req.body = R"({"a":1})";
    auto r = client->RoundTrip(req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->status_code, c.want_status) << c.name;
    EXPECT_EQ(fake_.TokensIssued() - before, c.want_new_tokens) << c.name;
    fake_.Answer401(0);
  }
  auto lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "refreshing auth after 401\n"), 2);
}

class SeekableStream final : public SeekableBodyStream {
 public:
  explicit SeekableStream(std::string data) : data_(std::move(data)) {}
  core::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  core::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<std::int64_t>(pos_)
                                                                    : static_cast<std::int64_t>(data_.size());
    pos_ = static_cast<std::size_t>(base + offset);
    return static_cast<std::int64_t>(pos_);
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The same bytes without a way to seek.
class StringStream final : public http::BodyStream {
 public:
  explicit StringStream(std::string data) : inner_(std::move(data)) {}
  core::Result<std::size_t> Read(char* buffer, std::size_t size) override { return inner_.Read(buffer, size); }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  SeekableStream inner_;
};

TEST_F(AgentCoreClientTest, StreamedBodiesAreSentAgainAfter401WhenTheyCanBe) {
  const std::size_t limit = 10 * 1024 * 1024;
  struct Case {
    std::string name;
    bool seekable;
    std::size_t size;
    int want_status;
    int want_forwarded;
  };
  const std::vector<Case> cases = {
      {"seekable", true, 4096, 200, 1},
      {"buffered, small", false, 4096, 200, 1},
      {"buffered, exactly the limit", false, limit, 200, 1},
      {"one byte over the limit cannot be replayed", false, limit + 1, 401, 0},
  };
  auto client = ConnectOrDie();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    forwarded_.clear();
    fake_.Answer401(1);
    std::string data(c.size, 'x');
    data.front() = '<';
    data.back() = '>';
    http::Request req;
    req.method = "PUT";
    req.url = "/api/other/v1/blob";
    std::shared_ptr<SeekableStream> seekable;
    std::shared_ptr<StringStream> plain;
    if (c.seekable) {
      seekable = std::make_shared<SeekableStream>(data);
      req.body_stream = seekable;
    } else {
      plain = std::make_shared<StringStream>(data);
      req.body_stream = plain;
    }
    auto r = client->RoundTrip(req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->status_code, c.want_status) << c.name;
    std::lock_guard lock(lines_mutex_);
    ASSERT_EQ(static_cast<int>(forwarded_.size()), c.want_forwarded) << c.name;
    if (c.want_forwarded > 0) {
      EXPECT_EQ(forwarded_.back().body, data) << c.name;
    }
    EXPECT_TRUE(c.seekable ? seekable->closed : plain->closed) << c.name << ": the caller's body is closed";
    fake_.Answer401(0);
  }
}

TEST_F(AgentCoreClientTest, ReconnectsAfterATransportFailure) {
  auto client = ConnectOrDie();
  ASSERT_TRUE(client);
  // Whether libcurl retries on a new connection or not, the old token's requests fail.
  fake_.DropRequestsWithTokensSoFar();
  auto r = Get(*client, "/api/other/v1/ping");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(fake_.ClientsRegistered(), 2);

  // The service moved and refuses the old tokens.
  fake_.MoveLocation();
  fake_.RevokeTokens();
  r = Get(*client, "/api/other/v1/ping");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status_code, 200);
  auto requests = fake_.Requests();
  EXPECT_EQ(requests.back().Header("Host"), fake_.Location().substr(std::string("http://").size()));
}

TEST_F(AgentCoreClientTest, HeadersCarryTheUnitName) {
  struct Case {
    std::string name;
    std::string env;
    std::string request_agent;
    std::string want_unit;
    std::string want_agent;
  };
  const std::vector<Case> cases = {
      {"application name", "", "", "quillmark", "quillmark"},
      {"caller's agent kept", "", "caller/2", "quillmark", "caller/2"},
      {"environment wins", "unit-from-env", "", "unit-from-env", "unit-from-env"},
  };
  for (const auto& c : cases) {
    if (c.env.empty()) {
      ::unsetenv("AGENT_UNIT_NAME");
    } else {
      ::setenv("AGENT_UNIT_NAME", c.env.c_str(), 1);
    }
    auto client = ConnectOrDie();
    ASSERT_TRUE(client) << c.name;
    http::Request req;
    req.url = "/api/other/v1/ping";
    req.header.Set("X-Unit-Name", "someone-else");
    if (!c.request_agent.empty()) req.header.Set("User-Agent", c.request_agent);
    forwarded_.clear();
    ASSERT_TRUE(client->RoundTrip(req)) << c.name;
    ASSERT_TRUE(client->NotifyReady("localhost", 8443)) << c.name;
    std::lock_guard lock(lines_mutex_);
    ASSERT_EQ(forwarded_.size(), 1u) << c.name;
    EXPECT_EQ(forwarded_[0].Header("X-Unit-Name"), c.want_unit) << c.name;
    EXPECT_EQ(forwarded_[0].Header("User-Agent"), c.want_agent) << c.name;
    EXPECT_EQ(fake_.Units().count(c.want_unit), 1u) << c.name;
    // The signed proof of the last registration names the unit too.
    auto requests = fake_.Requests();
    auto reg = std::find_if(requests.rbegin(), requests.rend(),
                            [](const FakeVesper::Request& r) { return r.target == "/idp/clients"; });
    ASSERT_NE(reg, requests.rend());
    EXPECT_EQ(reg->Header("X-Unit-Name"), c.want_unit) << c.name;
    EXPECT_EQ(reg->Header("User-Agent"), c.want_unit) << c.name;
  }
  EXPECT_EQ(fake_.ProofsRejected(), 0);
}

TEST_F(AgentCoreClientTest, NotifyReadyChecksThePort) {
  struct Case {
    std::string name;
    std::string unit;
    std::int64_t port;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"highest port", "quillmark", 65535, ""},
      {"above the range", "quillmark", 65536, "invalid port number"},
      {"negative", "quillmark", -1, "invalid port number"},
      {"dynamic", "quillmark", 0, "dynamic port is not allowed"},
      {"no unit name", "", 8080, "unit name is not set"},
  };
  auto client = ConnectOrDie();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SetUnitName(c.unit);
    auto st = client->NotifyReady("localhost", c.port);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_EQ(fake_.Units().at(c.unit), R"({"location":"http://localhost:65535"})") << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want_error) << c.name;
    }
  }
}

TEST_F(AgentCoreClientTest, DescribeReportsTheFirstFailure) {
  auto client = ConnectOrDie();
  ASSERT_TRUE(client);
  fake_.SetRegistrationFails(true);
  auto d = client->Describe();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "http error: 500 Internal Server Error, data: registration store unavailable");
}

TEST_F(AgentCoreClientTest, SecretsNeverReachTheProgressLines) {
  fake_.SetExpiresIn(20);
  auto client = ConnectOrDie();
  ASSERT_TRUE(client);
  fake_.Answer401(1);
  ASSERT_TRUE(Get(*client, "/api/other/v1/ping"));
  std::string all;
  for (const auto& l : Lines()) all += l;
  for (const auto& r : fake_.Requests()) {
    std::string auth = r.Header("Authorization");
    if (auth.size() > 12) {
      EXPECT_EQ(all.find(auth.substr(7)), std::string::npos) << r.target;
    }
  }
  EXPECT_NE(all.find("got new bearer token"), std::string::npos);
}

}  // namespace
}  // namespace quillmark::agent_core
