#include "messaging/amqp_config.h"

#include <cctype>

#include <fmt/format.h>

namespace quillmark::messaging {
namespace {

bool StaysInUserInfo(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string BuildURL(const Config& config, const std::string& password_part) {
  return fmt::format("{}://{}@{}:{}/{}", config.UseSSL ? "amqps" : "amqp",
                     EscapeUserInfo(config.Login) + ":" + password_part, Lower(config.Host), config.Port,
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

std::string EscapeUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (StaysInUserInfo(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string BrokerURL(const Config& config) { return BuildURL(config, EscapeUserInfo(config.Password)); }

std::string RedactedBrokerURL(const Config& config) { return BuildURL(config, "xxxxx"); }

}  // namespace quillmark::messaging
