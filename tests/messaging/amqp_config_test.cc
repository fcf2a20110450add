#include "messaging/amqp_config.h"

#include <gtest/gtest.h>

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
