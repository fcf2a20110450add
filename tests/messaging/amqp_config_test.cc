#include "messaging/amqp_config.h"

#include <gtest/gtest.h>

#include <memory>

#include "vcd_client/client.h"

namespace quillmark::messaging {
namespace {

TEST(BrokerURL, SchemeHostCaseAndUserInformation) {
  struct Case {
    const char* name;
    AmqpSettings settings;
    std::string login, password;
    std::string url;
  };
  const Case cases[] = {
      {"ssl", {"MQ-HOST", 5671, true, "vcd", "systemExchange"}, "user", "pass", "amqps://user:pass@mq-host:5671/vcd"},
      {"plain", {"mq", 5672, false, "/", ""}, "u", "p", "amqp://u:p@mq:5672//"},
      {"reserved", {"h", 1, false, "v", ""}, "a@b:c/d", "p w?#%", "amqp://a%40b%3Ac%2Fd:p%20w%3F%23%25@h:1/v"},
      {"kept", {"h", 1, false, "v h", ""}, "-_.~$&+,;=", "Zz09", "amqp://-_.~$&+,;=:Zz09@h:1/v h"},
      {"utf8", {"h", 1, false, "v", ""}, "\xc3\xa9", "", "amqp://%C3%A9:@h:1/v"},
  };
  for (const Case& c : cases) {
    const Config config = ConfigFromAmqpSettings(c.settings, c.login, c.password, false);
    EXPECT_EQ(BrokerURL(config), c.url) << c.name;
  }
}

TEST(BrokerURL, ConfigKeepsTheSetupAccountAndAcceptAll) {
  const Config c = ConfigFromAmqpSettings({"Host", 5671, true, "vh", "ex"}, "login", "secret", true);
  EXPECT_EQ(c.Host, "Host");
  EXPECT_EQ(c.Login, "login");
  EXPECT_EQ(c.Password, "secret");
  EXPECT_EQ(c.Port, 5671);
  EXPECT_TRUE(c.UseSSL);
  EXPECT_TRUE(c.SSLAcceptAll);
  EXPECT_EQ(c.VirtualHost, "vh");
  EXPECT_EQ(c.SystemExchange, "ex");
}

TEST(BrokerURL, RedactedFormHidesThePassword) {
  const Config c = ConfigFromAmqpSettings({"h", 5672, false, "v", ""}, "user", "top@secret", false);
  const std::string redacted = RedactedBrokerURL(c);
  EXPECT_EQ(redacted, "amqp://user:xxxxx@h:5672/v");
  EXPECT_EQ(redacted.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace quillmark::messaging

namespace quillmark::messaging {
namespace {

// Cloud Director's session down to its AMQP settings, nothing else.
class SettingsOnlyVcd final : public vcd_client::Client,
                              public vcd_client::Session,
                              public vcd_client::VMWExtension,
                              public vcd_client::SystemSettings,
                              public std::enable_shared_from_this<SettingsOnlyVcd> {
 public:
  explicit SettingsOnlyVcd(std::int64_t port) : port_(port) {}
  core::Result<std::shared_ptr<const vcd_client::Session>> GetSession() const override { return shared_from_this(); }
  core::Result<std::shared_ptr<const vcd_client::EntityResolver>> GetEntityResolver() const override {
    return core::Fail("none");
  }
  core::Result<std::shared_ptr<const vcd_client::VCloud>> GetVCloud() const override { return core::Fail("none"); }
  core::Result<std::shared_ptr<const vcd_client::VMWExtension>> GetVMWExtension() const override {
    return shared_from_this();
  }
  std::string LocationID() const override { return ""; }
  core::Result<std::shared_ptr<vcd_client::ExtensionServices>> GetExtensionServices() const override {
    return core::Fail("none");
  }
  core::Result<std::shared_ptr<const vcd_client::SystemSettings>> GetSystemSettings() const override {
    return shared_from_this();
  }
  core::Result<std::shared_ptr<const vcd_client::VimServerReferences>> GetVimServerReferences() const override {
    return core::Fail("none");
  }
  vcd_client::AmqpSettings GetAmqpSettings() const override {
    vcd_client::AmqpSettings s;
    s.Host = "broker.example";
    s.Port = port_;
    return s;
  }

 private:
  std::int64_t port_;
};

TEST(ConfigFromVCD, PortsOutsideTheTcpRangeAreRefused) {
  for (const std::int64_t port : {std::int64_t{5672}, std::int64_t{65535}}) {
    auto config = ConfigFromVCD("u", "p", false, *std::make_shared<SettingsOnlyVcd>(port));
    ASSERT_TRUE(config) << port << ": " << config.error().Text();
    EXPECT_EQ(config->Port, port);
  }
  // 2^32 + 5672 wrapped into 5672 once.
  for (const std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}, (std::int64_t{1} << 32) + 5672}) {
    auto config = ConfigFromVCD("u", "p", false, *std::make_shared<SettingsOnlyVcd>(port));
    ASSERT_FALSE(config) << port;
    EXPECT_EQ(config.error().Text(),
              "failed to get AMQP connection settings: AMQP port " + std::to_string(port) + " is out of range")
        << port;
  }
}

}  // namespace
}  // namespace quillmark::messaging
