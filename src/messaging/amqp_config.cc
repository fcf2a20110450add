/*
 * Builds the AMQP consumer's settings and the broker URL made from them. ConfigFromVCD goes from
 * session to extension to system settings, stops at the first step that fails, checks the port and
 * leaves the copying to ConfigFromAmqpSettings. Both URL functions go through BuildURL and differ
 * just in the password part they pass.
 */
#include "messaging/amqp_config.h"

#include <cctype>

#include <fmt/format.h>

#include "core/strings.h"
#include "vcd_client/client.h"

namespace quillmark::messaging {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF.
bool StaysInUserInfo(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// password_part goes in unchanged, so it must arrive escaped or masked. The login is escaped here:
// an "@" in it becomes %40 and can't end the user information early.
std::string BuildURL(const Config& config, const std::string& password_part) {
  return fmt::format("{}://{}@{}:{}/{}", config.UseSSL ? "amqps" : "amqp",
                     EscapeUserInfo(config.Login) + ":" + password_part, core::ToLower(config.Host), config.Port,
                     config.VirtualHost);
}

}  // namespace

Config ConfigFromAmqpSettings(const AmqpSettings& settings, std::string login, std::string password,
                              bool accept_all) {
  Config c;
  c.Host = settings.Host;
  c.Login = std::move(login);
  c.Password = std::move(password);
  c.Port = settings.Port;
  c.UseSSL = settings.UseSSL;
  c.SSLAcceptAll = accept_all;
  c.VirtualHost = settings.VHost;
  c.SystemExchange = settings.Exchange;
  return c;
}

core::Result<Config> ConfigFromVCD(std::string login, std::string password, bool accept_all,
                                   const vcd_client::Client& vcd) {
  constexpr std::string_view kContext = "failed to get AMQP connection settings";
  auto session = vcd.GetSession();
  if (!session) return core::Wrapf(kContext, session.error());
  auto extension = (*session)->GetVMWExtension();
  if (!extension) return core::Wrapf(kContext, extension.error());
  auto settings = (*extension)->GetSystemSettings();
  if (!settings) return core::Wrapf(kContext, settings.error());
  const vcd_client::AmqpSettings vcd_settings = (*settings)->GetAmqpSettings();
  // Checked before the cast to int below, so the narrowed value is known to lie in 1 to 65535.
  if (vcd_settings.Port < 1 || vcd_settings.Port > 65535) {
    return core::Wrapf(kContext, core::Error(fmt::format("AMQP port {} is out of range", vcd_settings.Port)));
  }
  AmqpSettings amqp{.Host = vcd_settings.Host,
                    .Port = static_cast<int>(vcd_settings.Port),
                    .UseSSL = vcd_settings.UseSSL,
                    .VHost = vcd_settings.VHost,
                    .Exchange = vcd_settings.Exchange};
  return ConfigFromAmqpSettings(amqp, std::move(login), std::move(password), accept_all);
}

std::string EscapeUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (StaysInUserInfo(c)) {
      out.push_back(ch);
    } else {
      // Escapes bytes, not characters: a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string BrokerURL(const Config& config) { return BuildURL(config, EscapeUserInfo(config.Password)); }

std::string RedactedBrokerURL(const Config& config) { return BuildURL(config, "xxxxx"); }

}  // namespace quillmark::messaging
