#include "agent_core/unit_registration.h"

#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/logger.h"
#include "fakes/vesper/fake_vesper.h"

namespace quillmark::agent_core {
namespace {

using namespace std::chrono_literals;
using fakes::FakeVesper;

class UnitRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AGENT_UNIT_NAME");
    old_print_ = SetPrintFunc([](std::string_view) {});
    log_ = std::make_shared<core::MemoryWriter>();
    old_output_ = core::DefaultLogger().SetOutput(log_);
    old_level_ = core::DefaultLogger().GetLevel();
    core::DefaultLogger().SetLevel(core::Level::kTrace);
  }
  void TearDown() override {
    core::DefaultLogger().SetOutput(old_output_);
    core::DefaultLogger().SetLevel(old_level_);
    SetPrintFunc(old_print_);
    SetUnitName("");
  }

  VesperDeps Deps() {
    VesperDeps deps;
    deps.Lookup = [this] { return LookupDefault(clock_, {fake_.SocketPath(), fake_.DataHome(), ""}); };
    return deps;
  }

  VesperSettings Settings() { return VesperSettings{5s, 8443, 10s}; }

  // Bounded wait for something another thread does.
  static bool WaitFor(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  int CountLines(std::string_view msg) {
    int n = 0;
    for (const auto& l : log_->Lines()) n += l.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos;
    return n;
  }

  FakeVesper fake_;
  core::ManualClock clock_;
  PrintFunc old_print_;
  std::shared_ptr<core::MemoryWriter> log_;
  std::shared_ptr<core::LogWriter> old_output_;
  core::Level old_level_ = core::Level::kInfo;
};

TEST_F(UnitRegistrationTest, SettingsAreCheckedInOrder) {
  struct Case {
    std::string name;
    VesperSettings settings;
    std::string want;
  };
  const std::string prefix = "registration unit failed on config validation: invalid config: ";
  const std::vector<Case> cases = {
      {"all zero: the delay first", {0s, 0, 0s}, prefix + "empty wait for agent registration delay"},
      {"timeout and port zero: the timeout", {0s, 0, 1s}, prefix + "empty vesper"},
      {"port zero", {1s, 0, 1s}, prefix + "empty current unit"},
      {"negative delay", {1s, 8443, -1s}, prefix + "empty wait for agent registration delay"},
      {"negative timeout", {-1s, 8443, 1s}, prefix + "empty vesper"},
  };
  for (const auto& c : cases) {
    auto v = InitVesperAndRegisterUnit(c.settings, "quillmark", "quillmark/1.43.0+875", clock_, Deps());
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(fake_.ClientsRegistered(), 0);
}

TEST_F(UnitRegistrationTest, WaitsUntilTheServiceHasATenant) {
  struct Case {
    std::string name;
    bool registration_fails;
    std::string_view logged_each_tick;
  };
  const std::vector<Case> cases = {
      {"no tenant yet", false, "agent is not registered"},
      {"registration query fails", true, "agent registration check failed"},
  };
  for (const auto& c : cases) {
    fake_.SetTenant("");
    auto done = std::async(std::launch::async, [&] {
      return InitVesperAndRegisterUnit(Settings(), "quillmark", "quillmark/1.43.0+875", clock_, Deps());
    });
    // The first check runs at once; the service may start failing after it.
    ASSERT_TRUE(WaitFor([&] { return CountLines("agent is not registered") == 1; })) << c.name;
    fake_.SetRegistrationFails(c.registration_fails);
    int before = CountLines(c.logged_each_tick);
    for (int tick = 1; tick <= 3; ++tick) {
      ASSERT_TRUE(clock_.AwaitWaiters(1)) << c.name;
      clock_.Advance(10s);
      ASSERT_TRUE(WaitFor([&] { return CountLines(c.logged_each_tick) == before + tick; })) << c.name << " tick " << tick;
    }
    ASSERT_TRUE(clock_.AwaitWaiters(1)) << c.name;
    fake_.SetRegistrationFails(false);
    fake_.SetTenant("tenant-9");
    clock_.Advance(10s);
    auto v = done.get();
    ASSERT_TRUE(v) << c.name << ": " << v.error().Text();
    auto d = (*v)->DescribeAgent();
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->TenantID, "tenant-9") << c.name;
    EXPECT_EQ(d->AgentID, "agent-7") << c.name;
    EXPECT_EQ(fake_.Units().at("quillmark"), R"({"location":"http://localhost:8443"})") << c.name;
    EXPECT_EQ(CountLines("agent registered"), 1) << c.name;
    log_ = std::make_shared<core::MemoryWriter>();
    core::DefaultLogger().SetOutput(log_);
  }
}

TEST_F(UnitRegistrationTest, DoSendsToTheLocationWithTheApplicationsAgent) {
  std::vector<FakeVesper::Request> seen;
  std::mutex mu;
  fake_.SetForwardHandler([&](const FakeVesper::Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    return FakeVesper::Response{201, {{"X-Answer", "yes"}}, R"({"ok":true})"};
  });
  auto v = InitVesperAndRegisterUnit(Settings(), "quillmark", "quillmark/1.43.0+875", clock_, Deps());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(CountLines("vesper unit registered"), 1);
  EXPECT_NE(log_->Text().find(R"("registration":{"ClusterID":"cluster-1","IsCloud":true,"Location":"https://cloud.example","TenantID":"tenant-42","TenantUUID":"uuid-tenant-42"})"),
            std::string::npos)
      << log_->Text();
  http::Request req;
  req.method = "POST";
  req.url = "/x?y=1";
  req.body = R"({"objects":[]})";
  req.stream = true;
  auto resp = (*v)->Do(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->header.Get("X-Answer"), "yes");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/x?y=1");
  EXPECT_EQ(seen[0].body, R"({"objects":[]})");
  EXPECT_EQ(seen[0].Header("User-Agent"), "quillmark/1.43.0+875");
  EXPECT_EQ(seen[0].Header("X-Unit-Name"), "quillmark");
  // The trace records show the exchange but never the bearer token.
  std::string text = log_->Text();
  EXPECT_EQ(CountLines("vesper HTTP request"), 1);
  EXPECT_EQ(CountLines("vesper HTTP response"), 1);
  std::string token = seen[0].Header("Authorization").substr(7);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(text.find(token), std::string::npos);
}

TEST_F(UnitRegistrationTest, TraceRecordsSurviveBadBytesAndHideEveryCredential) {
  core::DefaultLogger().SetLevel(core::Level::kTrace);
  fake_.SetForwardHandler([](const FakeVesper::Request&) { return FakeVesper::Response{200, {}, "{}"}; });
  auto v = InitVesperAndRegisterUnit(Settings(), "quillmark", "quillmark/1.43.0+875", clock_, Deps());
  ASSERT_TRUE(v) << v.error().Text();
  http::Request req;
  req.url = "/x";
  req.header.Add("X-Name", "caf\xe9");  // Latin-1, not UTF-8
  req.header.Add("Proxy-Authorization", "Basic proxy-secret");
  req.header.Add("x-vcloud-authorization", "cloud-secret");
  auto resp = (*v)->Do(req);
  ASSERT_TRUE(resp) << resp.error().Text();
  const std::string text = log_->Text();
  EXPECT_EQ(CountLines("vesper HTTP request"), 1);
  EXPECT_NE(text.find("caf\ufffd"), std::string::npos) << text;
  EXPECT_EQ(text.find("proxy-secret"), std::string::npos);
  EXPECT_EQ(text.find("cloud-secret"), std::string::npos);
}

TEST_F(UnitRegistrationTest, UnitFailuresAreWrappedTwice) {
  auto v = InitVesperAndRegisterUnit(Settings(), "", "quillmark/1.43.0+875", clock_, Deps());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(),
            "failed to register current unit: failed to register vesper unit: failed to register vesper unit: unit "
            "name is not set");
}

TEST_F(UnitRegistrationTest, ConnectFailureEndsConstruction) {
  fake_.CloseSocket();
  auto v = InitVesperAndRegisterUnit(Settings(), "quillmark", "quillmark/1.43.0+875", clock_, Deps());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Text().starts_with(
      "registration unit failed on initializing vesper: unable to connect to vesper: failed to connect: lookup failed: "
      "cannot read service info: "))
      << v.error().Text();
}

}  // namespace
}  // namespace quillmark::agent_core
