#include "vcd_extensions/mqtt_registrator.h"

#include <gtest/gtest.h>

#include "vcd_extensions/fake_extension_api.h"
#include "vcd_extensions/sso_extension.h"

namespace quillmark::vcd_extensions {
namespace {

using testing::ExtensionApiState;
using Journal = std::vector<std::string>;

// The extension part of the cloud API, in memory.
class FakeOpenAPI final : public vcd_client::OpenAPI {
 public:
  explicit FakeOpenAPI(std::shared_ptr<ExtensionApiState> state) : state_(std::move(state)) {}

  std::vector<vcd_client::ApiExtension> existing;
  std::vector<vcd_client::ExtensionCreateRequest> creates;
  std::vector<std::pair<std::string, vcd_client::ExtensionCreateRequest>> updates;
  std::vector<vcd_client::ExtensionTokenRequest> tokens;
  std::vector<vcd_client::ApiFilterRequest> filters;

  core::Result<vcd_client::ApiFilter> CreateApiFilter(const vcd_client::ApiFilterRequest& r) override {
    if (auto st = state_->Step("filter"); !st) return core::Fail(st.error());
    filters.push_back(r);
    return vcd_client::ApiFilter{"filter-1", r.System, r.Matcher};
  }
  core::Result<vcd_client::ApiExtension> CreateExtension(const vcd_client::ExtensionCreateRequest& r) override {
    if (auto st = state_->Step("create " + r.Name); !st) return core::Fail(st.error());
    creates.push_back(r);
    // Cloud Director answers with its own id and version.
    return vcd_client::ApiExtension{r.Name, "urn:ext:new", "0.0.1-cd", "demo", r.Priority, r.Enabled,
                                    r.AuthorizationEnabled, "", {}};
  }
  core::Result<vcd_client::ExtensionToken> CreateExtensionToken(const vcd_client::ExtensionTokenRequest& r) override {
    if (auto st = state_->Step("token " + r.Name); !st) return core::Fail(st.error());
    tokens.push_back(r);
    vcd_client::ExtensionToken token;
    token.Token = "extension-token";
    return token;
  }
  core::Status DeleteExtensionById(std::string_view id) override { return state_->Step("delete " + std::string(id)); }
  core::Result<std::unique_ptr<vcd_client::ExtensionRightRefs>> GetExtensionRightRefsById(std::string_view id) override {
    if (auto st = state_->Step("rights of " + std::string(id)); !st) return core::Fail(st.error());
    return std::make_unique<testing::FakeRightRefs>(state_);
  }
  core::Result<std::vector<vcd_client::OrgVdcStoragePolicy>> GetOrgVdcStoragePoliciesApplicableToVM(
      std::string_view) override {
    return core::Fail("not used");
  }
  core::Result<vcd_client::UIPlugin> GetUIPlugin(std::string_view) override { return core::Fail("not used"); }
  core::Result<std::vector<vcd_client::UIPluginTenant>> GetUIPluginTenants(std::string_view) override {
    return core::Fail("not used");
  }
  core::Result<std::vector<vcd_client::UIPlugin>> GetUIPlugins() override { return core::Fail("not used"); }
  core::Result<std::vector<vcd_client::VdcComputePolicy>> GetVdcPlacementPolicies(std::string_view) override {
    return core::Fail("not used");
  }
  core::Result<std::vector<vcd_client::VdcComputePolicy>> GetVdcSizingPolicies(std::string_view) override {
    return core::Fail("not used");
  }
  core::Result<std::vector<vcd_client::ApiExtension>> ListExtensions() override {
    if (auto st = state_->Step("list"); !st) return core::Fail(st.error());
    return existing;
  }
  core::Result<vcd_client::ApiExtension> UpdateExtensionById(std::string_view id,
                                                             const vcd_client::ExtensionCreateRequest& r) override {
    if (auto st = state_->Step("disable " + std::string(id)); !st) return core::Fail(st.error());
    updates.emplace_back(std::string(id), r);
    return vcd_client::ApiExtension{};
  }

 private:
  std::shared_ptr<ExtensionApiState> state_;
};

class RecordingMQClient final : public messaging::MQClient {
 public:
  void Subscribe(std::string topic, std::shared_ptr<messaging::MQMessageHandler> handler) override {
    journal.push_back("subscribe " + topic);
    handlers.push_back(std::move(handler));
  }
  void Connect(std::string vendor, std::string name, std::string version, std::string token) override {
    journal.push_back("connect " + vendor + "/" + name + "/" + version + " " + token);
  }
  core::Status Publish(const std::string&, int, bool, const std::string&) override { return core::Ok(); }

  Journal journal;
  std::vector<std::shared_ptr<messaging::MQMessageHandler>> handlers;
};

class MqttRegistratorTest : public ::testing::Test {
 protected:
  core::Result<std::unique_ptr<vcd_client::ExtensionService>> RegisterSSO() {
    auto registrator = NewMqttRegistrator("demo", api_, mq_);
    if (!registrator) return core::Fail(registrator.error());
    return (*registrator)->RegisterExtension(vcd_client::ExtensionInfo{"sso", "sso"}, nullptr);
  }

  std::shared_ptr<ExtensionApiState> state_ = std::make_shared<ExtensionApiState>();
  std::shared_ptr<FakeOpenAPI> api_ = std::make_shared<FakeOpenAPI>(state_);
  std::shared_ptr<RecordingMQClient> mq_ = std::make_shared<RecordingMQClient>();
};

TEST_F(MqttRegistratorTest, ReplacesTheSameNamedExtensionAndCreatesExtensionTokenFilterAndSubscription) {
  api_->existing = {{"SSO", "urn:ext:upper", "1", "demo", 100, true, false, "", {}},
                    {"sso", "urn:ext:old", "0.0.1", "demo", 100, true, true, "", {}},
                    {"other", "urn:ext:other", "1", "demo", 100, true, false, "", {}}};
  auto service = RegisterSSO();
  ASSERT_TRUE(service) << service.error().Text();

  EXPECT_EQ(state_->journal, (Journal{"list", "disable urn:ext:old", "delete urn:ext:old", "create sso", "token sso",
                                      "filter"}));
  ASSERT_EQ(api_->updates.size(), 1u);
  const auto& disable = api_->updates[0].second;
  EXPECT_FALSE(disable.Enabled);
  EXPECT_TRUE(disable.AuthorizationEnabled);  // copied from the record
  EXPECT_EQ(disable.Name, "sso");

  ASSERT_EQ(api_->creates.size(), 1u);
  const auto& create = api_->creates[0];
  EXPECT_EQ(create.Name, "sso");
  EXPECT_EQ(create.Version, "0.0.1");
  EXPECT_EQ(create.Vendor, "demo");
  EXPECT_EQ(create.Priority, 100);
  EXPECT_TRUE(create.Enabled);
  EXPECT_FALSE(create.AuthorizationEnabled);

  ASSERT_EQ(api_->tokens.size(), 1u);
  EXPECT_EQ(api_->tokens[0].Name, "sso");
  EXPECT_EQ(api_->tokens[0].Type, "EXTENSION");
  EXPECT_EQ(api_->tokens[0].ExtensionID, "urn:ext:new");

  ASSERT_EQ(api_->filters.size(), 1u);
  EXPECT_EQ(api_->filters[0].System.ID, "urn:ext:new");
  EXPECT_EQ(api_->filters[0].System.Name, "sso");
  EXPECT_EQ(api_->filters[0].Matcher.URLPattern, "/api/demo/sso");
  EXPECT_EQ(api_->filters[0].Matcher.URLScope, "API");

  // The topic uses the constant version, the connection the one Cloud Director gave.
  EXPECT_EQ(mq_->journal,
            (Journal{"subscribe topic/extension/demo/sso/0.0.1/ext", "connect demo/sso/0.0.1-cd extension-token"}));
  EXPECT_EQ((*service)->Namespace(), "sso");
}

TEST_F(MqttRegistratorTest, FailuresStopWithTheirChainAndConnectNothing) {
  struct Case {
    std::string fail;
    std::string error;
  };
  const Case cases[] = {
      {"list", R"(failed removing existing extension: error checking for existing extension "sso": boom)"},
      {"disable urn:ext:old",
       R"(failed removing existing extension: failed disabling extension "urn:ext:old": failed disabling extension "urn:ext:old": boom)"},
      {"delete urn:ext:old",
       R"(failed removing existing extension: failed to delete existing extension "sso": failed to delete extension "urn:ext:old": boom)"},
      {"create sso", R"(failed to create extension "sso": boom)"},
      {"token sso", R"(failed to create extension token for "sso": boom)"},
      {"filter", "failed to register API filter: failed to create API filter: boom"},
  };
  for (const auto& c : cases) {
    state_->journal.clear();
    state_->fail = {{c.fail, "boom"}};
    api_->existing = {{"sso", "urn:ext:old", "0.0.1", "demo", 100, true, false, "", {}}};
    mq_->journal.clear();
    auto service = RegisterSSO();
    ASSERT_FALSE(service) << c.fail;
    EXPECT_EQ(service.error().Text(), c.error);
    EXPECT_TRUE(mq_->journal.empty()) << c.fail;
  }
}

TEST(RegisterTest, TransportModeChoosesTheRegistratorAndABrandIsNeededEvenWithSSOOff) {
  struct Case {
    std::string mode;
    std::string brand;
    bool sso;
    std::string error;  // empty: success
    Journal journal;
  };
  const Case cases[] = {
      {"MQTT", "demo", true, "", {"list", "create sso", "token sso", "filter", "rights of urn:ext:new",
                                  "find right {sso}:org-backup-operator", "create right org-backup-operator"}},
      {"mqtt", "demo", false, "", {"get session", "get extension", "get extension services"}},
      {"", "demo", false, "", {"get session", "get extension", "get extension services"}},
      {"MQTT", "", false,
       "registrator creation failed: failed to create MQTT registrator: failed to create mqttRegistrator: incorrect "
       "mqtt registrator config: empty brand name",
       {}},
      {"RMQ", "", false,
       "registrator creation failed: failed to create RMQ registrator: failed to create ExtensionServiceHelper: "
       "incorrect vcd extension registrator config: empty brand name",
       {}},
  };
  for (const auto& c : cases) {
    auto state = std::make_shared<ExtensionApiState>();
    testing::RecordingRmq rmq;
    ExtensionGateways gateways;
    gateways.TransportMode = c.mode;
    gateways.Client = std::make_shared<testing::FakeClient>(state);
    gateways.OpenAPI = std::make_shared<FakeOpenAPI>(state);
    gateways.MQClient = std::make_shared<RecordingMQClient>();
    auto extension = Register(c.brand, SSOOptions{.enabled = c.sso}, rmq, gateways);
    if (c.error.empty()) {
      ASSERT_TRUE(extension) << c.mode << ": " << extension.error().Text();
    } else {
      ASSERT_FALSE(extension) << c.mode;
      EXPECT_EQ(extension.error().Text(), c.error) << c.mode;
    }
    EXPECT_EQ(state->journal, c.journal) << c.mode;
  }
}

}  // namespace
}  // namespace quillmark::vcd_extensions
