#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::vcd_client {
class Client;
}  // namespace quillmark::vcd_client

namespace quillmark::messaging {

// Cloud Director's AMQP settings, as far as the consumer needs them. The user name
// Cloud Director reports is never used: the account comes from the setup tool.
struct AmqpSettings {
  std::string Host;
  int Port = 0;
  bool UseSSL = false;
  std::string VHost;
  std::string Exchange;
};

// Connection settings of the AMQP consumer.
struct Config {
  std::string Host;
  std::string Login;
  std::string Password;
  int Port = 0;
  bool UseSSL = false;
  bool SSLAcceptAll = false;  // skip the verification of the broker's certificate
  std::string VirtualHost;
  std::string SystemExchange;  // kept for completeness; the consumer does not use it
};

// The pure part of building the Config from Cloud Director: its settings plus the
// setup tool's account and accept-all switch.
Config ConfigFromAmqpSettings(const AmqpSettings& settings, std::string login, std::string password,
                              bool accept_all);

// Reads Cloud Director's AMQP settings (session, extension view, system
// settings) and builds the Config with the setup tool's account. Error: "failed
// to get AMQP connection settings: ..." around the first failed request.
core::Result<Config> ConfigFromVCD(std::string login, std::string password, bool accept_all,
                                   const vcd_client::Client& vcd);

// "amqp[s]://<login>:<password>@<host in lower case>:<port>/<virtual host>", the
// login and password percent-encoded for the user information of a URL. Holds the
// password: never log it; use RedactedBrokerURL.
std::string BrokerURL(const Config& config);
// The same URL with the password replaced by "xxxxx".
std::string RedactedBrokerURL(const Config& config);

// Letters, digits and - _ . ~ $ & + , ; = stay; every other byte becomes %XX
// (upper-case hex digits).
std::string EscapeUserInfo(std::string_view text);

}  // namespace quillmark::messaging
