/*
 * Reads the YAML configuration files into typed structs, refusing wrong kinds of values with the
 * line and full key path. Each section has a Decode overload that lists its keys for
 * DecodeMapping, which calls back into Decode for each value, so nesting in the file becomes
 * nesting of calls. Fields start from their structs' initial values, and a null or absent key
 * leaves them alone. Errors travel as exceptions inside the decoding and become results in
 * ParseYaml. Range checks and password decryption are separate steps after it.
 */
#include "startup/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/format.h"
#include "startup/encryption.h"

namespace quillmark::startup {
namespace {

// Thrown inside this file only; LoadFromFile and ReadConfig turn it into an Error.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Refuse(const YAML::Node& node, const std::string& path, std::string_view why) {
  throw DecodeError(fmt::format("yaml: line {}: key {}: {}", node.Mark().line + 1, path, why));
}

// Plain (unquoted) scalars are typed by their look; quoted ones are always texts.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

// 30 and 2.5 look numeric; 30s does not, and neither does a quoted "30". The decoded value is
// thrown away, only success matters.
bool LooksNumeric(const YAML::Node& node) {
  double ignored = 0;
  return IsPlain(node) && YAML::convert<double>::decode(node, ignored);
}

// Mappings and lists are tested first, since the quoting test makes sense for scalars only.
// Callers deal with null before they get here.
std::string_view KindOf(const YAML::Node& node) {
  if (node.IsMap()) return "a mapping";
  if (node.IsSequence()) return "a list";
  if (!IsPlain(node)) return "a quoted text";
  if (LooksNumeric(node)) return "a number";
  return "a text";
}

// A null node is not a scalar either, so each caller has to return on null before calling this, or
// an empty value would be refused.
void RequireScalar(const YAML::Node& node, const std::string& path, std::string_view want) {
  if (!node.IsScalar()) Refuse(node, path, fmt::format("expected {}, got {}", want, KindOf(node)));
}

// All overloads are declared ahead of Into and IntoOptional. Their bodies look up Decode where
// they are written, and argument types such as std::string or bool would not lead to a later
// overload. A new section type needs its line here too.
void Decode(const YAML::Node& node, const std::string& path, std::string& out);
void Decode(const YAML::Node& node, const std::string& path, bool& out);
void Decode(const YAML::Node& node, const std::string& path, std::int64_t& out);
void Decode(const YAML::Node& node, const std::string& path, core::Duration& out);
void Decode(const YAML::Node& node, const std::string& path, core::Uuid& out);
void Decode(const YAML::Node& node, const std::string& path, core::LogFileConfig& out);
void Decode(const YAML::Node& node, const std::string& path, core::LogConfig& out);
void Decode(const YAML::Node& node, const std::string& path, DatabaseConfig& out);
void Decode(const YAML::Node& node, const std::string& path, HTTPClientConfig& out);
void Decode(const YAML::Node& node, const std::string& path, VesperConfig& out);
void Decode(const YAML::Node& node, const std::string& path, GatewaysConfig& out);
void Decode(const YAML::Node& node, const std::string& path, SyncConfig& out);
void Decode(const YAML::Node& node, const std::string& path, VCDExtensionsConfig& out);
void Decode(const YAML::Node& node, const std::string& path, Config& out);
void Decode(const YAML::Node& node, const std::string& path, VCDConfig& out);
void Decode(const YAML::Node& node, const std::string& path, RmqConnectionConfig& out);
void Decode(const YAML::Node& node, const std::string& path, SyncParameters& out);
void Decode(const YAML::Node& node, const std::string& path, AdditionalConfig& out);

using FieldDecoder = std::function<void(const YAML::Node&, const std::string&)>;

// Keeps a reference to the field, so the decoder must not outlive the struct. Here each one is
// made for a single DecodeMapping call and gone after it.
template <class T>
FieldDecoder Into(T& field) {
  return [&field](const YAML::Node& node, const std::string& path) { Decode(node, path, field); };
}

// A key without a value leaves the optional absent, while an empty mapping makes it present with
// initial values. For rmq this decides whether ReadConfig looks for a broker password and whether
// NewRmqClient refuses to start.
template <class T>
FieldDecoder IntoOptional(std::optional<T>& field) {
  return [&field](const YAML::Node& node, const std::string& path) {
    if (node.IsNull()) return;
    Decode(node, path, field.emplace());
  };
}

// Decodes the known keys of a mapping; others are ignored, a key given twice is refused.
void DecodeMapping(const YAML::Node& node, const std::string& path,
                   std::initializer_list<std::pair<std::string_view, FieldDecoder>> fields) {
  // A section with nothing under it counts as not given, so its fields keep their initial values.
  // An empty file passes the same way.
  if (node.IsNull()) return;
  if (!node.IsMap()) Refuse(node, path.empty() ? "(top level)" : path, fmt::format("expected a mapping, got {}", KindOf(node)));
  // Key to the line of its first use, for the message about a repeat.
  std::map<std::string, int, std::less<>> seen;
  for (const auto& entry : node) {
    // A key that is itself a list or mapping is taken as an empty name, which matches no field.
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
    // Grows the path by one level: "sync" and "thread_count" are joined by a dot, while a
    // top-level key stands alone because its parent path is empty.
    const std::string key_path = path.empty() ? key : path + "." + key;
    const int line = entry.first.Mark().line + 1;
    // Done before the names are compared, so a repeated key is refused even when no field has that
    // name. Without this the later value would quietly replace the earlier one.
    if (auto [it, inserted] = seen.emplace(key, line); !inserted) {
      Refuse(entry.first, key_path, fmt::format("already defined at line {}", it->second));
    }
    for (const auto& [name, decode] : fields) {
      if (name == key) decode(entry.second, key_path);
    }
  }
}

// Takes the scalar as written, quoted or not, so an unquoted 12345 is a valid password or login
// and keeps leading zeros.
void Decode(const YAML::Node& node, const std::string& path, std::string& out) {
  if (node.IsNull()) return;
  RequireScalar(node, path, "a text");
  out = node.Scalar();
}

void Decode(const YAML::Node& node, const std::string& path, bool& out) {
  if (node.IsNull()) return;
  RequireScalar(node, path, "true or false");
  // A quoted "true" is a text and is refused. Unquoted, the library's other spellings such as yes
  // and off pass as well.
  if (!IsPlain(node) || !YAML::convert<bool>::decode(node, out)) {
    Refuse(node, path, fmt::format("expected true or false, got {}", KindOf(node)));
  }
}

void Decode(const YAML::Node& node, const std::string& path, std::int64_t& out) {
  if (node.IsNull()) return;
  RequireScalar(node, path, "an integer");
  if (!IsPlain(node)) Refuse(node, path, "expected an integer, got a quoted text");
  std::string error;
  const auto n = core::ParseInt64(node.Scalar(), &error);
  // The parser's own reason goes into the message, next to the line and key added by Refuse.
  if (!n) Refuse(node, path, error);
  out = *n;
}

void Decode(const YAML::Node& node, const std::string& path, core::Duration& out) {
  if (node.IsNull()) return;
  RequireScalar(node, path, "a duration text");
  // Tested before parsing so that a bare 30 gets a message showing the expected form. Even an
  // unquoted 0 is refused here, while a quoted number goes on to ParseDuration.
  if (LooksNumeric(node)) {
    Refuse(node, path, fmt::format("expected a duration text such as 30s, got the number {}", node.Scalar()));
  }
  auto d = core::ParseDuration(node.Scalar());
  if (!d) Refuse(node, path, d.error().Text());
  out = *d;
}

void Decode(const YAML::Node& node, const std::string& path, core::Uuid& out) {
  if (node.IsNull()) return;
  RequireScalar(node, path, "a UUID");
  // An empty quoted text counts as not given, like null, and leaves the field as it was.
  if (node.Scalar().empty()) return;
  auto id = core::Uuid::Parse(node.Scalar());
  if (!id) Refuse(node, path, id.error().Text());
  out = *id;
}

void Decode(const YAML::Node& node, const std::string& path, core::LogFileConfig& out) {
  DecodeMapping(node, path,
                {{"dir_path", Into(out.dir_path)},
                 {"file_name", Into(out.file_name)},
                 {"max_size_in_mb", Into(out.max_size_in_mb)},
                 {"max_count", Into(out.max_count)}});
}

// The file section is optional: LoadConfiguration passes config_.log.file on to the logging setup,
// absent when the key is missing or has no value.
void Decode(const YAML::Node& node, const std::string& path, core::LogConfig& out) {
  DecodeMapping(node, path, {{"level", Into(out.level)}, {"file", IntoOptional(out.file)}});
}

void Decode(const YAML::Node& node, const std::string& path, DatabaseConfig& out) {
  DecodeMapping(node, path,
                {{"enabled", Into(out.enabled)},
                 {"dialect", Into(out.dialect)},
                 {"params", Into(out.params)},
                 {"migration_folder", Into(out.migration_folder)}});
}

void Decode(const YAML::Node& node, const std::string& path, HTTPClientConfig& out) {
  DecodeMapping(node, path,
                {{"insecure", Into(out.insecure)},
                 {"ca_file", Into(out.ca_file)},
                 {"timeout_handshake", Into(out.tls_handshake_timeout)},
                 {"timeout", Into(out.timeout)},
                 {"log_enabled", Into(out.log_enabled)},
                 {"enable_cookies", Into(out.enable_cookies)}});
}

// The client and current_unit levels exist only in the file; their keys land directly in
// VesperConfig. The inner lambdas pass their own path on, so errors still name the full key, such
// as gateways.vesper.current_unit.port.
void Decode(const YAML::Node& node, const std::string& path, VesperConfig& out) {
  DecodeMapping(node, path,
                {{"client", [&out](const YAML::Node& n, const std::string& p) {
                    DecodeMapping(n, p, {{"request_timeout", Into(out.RequestTimeout)}});
                  }},
                 {"current_unit", [&out](const YAML::Node& n, const std::string& p) {
                    DecodeMapping(n, p, {{"port", Into(out.Port)}});
                  }},
                 {"wait_for_agent_registration_delay", Into(out.WaitForAgentRegistrationDelay)}});
}

void Decode(const YAML::Node& node, const std::string& path, GatewaysConfig& out) {
  DecodeMapping(node, path, {{"http_client", Into(out.http_client)}, {"vesper", Into(out.vesper)}});
}

void Decode(const YAML::Node& node, const std::string& path, SyncConfig& out) {
  auto& discovering = out.discovering;
  DecodeMapping(
      node, path,
      {{"delay_on_error", Into(out.delay_on_error)},
       {"org_filter", [&out](const YAML::Node& n, const std::string& p) {
          DecodeMapping(n, p, {{"update_interval", Into(out.org_filter.update_interval)}});
        }},
       {"discovering", [&discovering](const YAML::Node& n, const std::string& p) {
          // The reference is local to this lambda, and the decoder inside captures it. That works
          // because the nested DecodeMapping call has finished before the lambda returns.
          auto& mode = discovering.recurrent_initial_mode;
          DecodeMapping(n, p,
                        {{"recurrent_initial_mode",
                          [&mode](const YAML::Node& m, const std::string& mp) {
                            DecodeMapping(m, mp,
                                          {{"scan_interval", Into(mode.scan_interval)},
                                           {"scan_interval_on_error", Into(mode.scan_interval_on_error)}});
                          }},
                         {"thread_count", Into(discovering.thread_count)}});
        }}});
}

void Decode(const YAML::Node& node, const std::string& path, VCDExtensionsConfig& out) {
  DecodeMapping(node, path,
                {{"registrator", [&out](const YAML::Node& n, const std::string& p) {
                    DecodeMapping(n, p, {{"brand_name", Into(out.registrator.brand_name)}});
                  }},
                 {"sso", [&out](const YAML::Node& n, const std::string& p) {
                    DecodeMapping(n, p, {{"enabled", Into(out.sso.enabled)}});
                  }}});
}

// The names on the left are the file's and may differ from the fields: db fills database. Sections
// may come in any order, since each fills its own part of the struct.
void Decode(const YAML::Node& node, const std::string& path, Config& out) {
  DecodeMapping(node, path,
                {{"log", Into(out.log)},
                 {"service", [&out](const YAML::Node& n, const std::string& p) {
                    DecodeMapping(n, p, {{"stop_timeout", Into(out.service.stop_timeout)}});
                  }},
                 {"db", Into(out.database)},
                 {"gateways", Into(out.gateways)},
                 {"sync", Into(out.sync)},
                 {"vcd_extensions", Into(out.vcd_extensions)}});
}

void Decode(const YAML::Node& node, const std::string& path, VCDConfig& out) {
  DecodeMapping(node, path,
                {{"address", Into(out.address)},
                 {"login", Into(out.login)},
                 {"password", Into(out.password)},
                 {"api", Into(out.api)}});
}

void Decode(const YAML::Node& node, const std::string& path, RmqConnectionConfig& out) {
  DecodeMapping(node, path,
                {{"login", Into(out.login)}, {"password", Into(out.password)}, {"ssl_accept_all", Into(out.ssl_accept_all)},
                 {"require_tls", Into(out.require_tls)}});
}

void Decode(const YAML::Node& node, const std::string& path, SyncParameters& out) {
  DecodeMapping(node, path, {{"storage_id", Into(out.storage_id)}, {"billing_mode", Into(out.billing_mode)}});
}

// Passwords are still encrypted after this; ReadConfig replaces them.
void Decode(const YAML::Node& node, const std::string& path, AdditionalConfig& out) {
  DecodeMapping(node, path,
                {{"vcd", Into(out.vcd)}, {"rmq", IntoOptional(out.rmq)}, {"sync_parameters", Into(out.sync_parameters)}});
}

// CTR mode has no tag, so a wrong key yields bytes instead of an error; a real
// password is text, random bytes almost never are.
core::Result<std::string> DecryptText(std::string_view stored, std::string_view key) {
  // A failure of the decryption itself is passed on unchanged. The text test after it catches the
  // other case, where decryption succeeded with the wrong key.
  auto password = DecryptPassword(stored, key);
  if (!password) return password;
  if (!IsPasswordText(*password)) {
    return core::Fail("the decrypted password is not text; is the setup password key the one the setup tool used?");
  }
  return password;
}

// Fills a local value and returns it only when the whole document was decoded, so a failure
// halfway never hands out a partly filled struct.
template <class T>
core::Result<T> ParseYaml(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    T out{};
    // The empty path marks the top level, which DecodeMapping uses to leave out the leading dot.
    Decode(root, "", out);
    return out;
  } catch (const DecodeError& e) {
    return core::Fail(e.what());
  } catch (const YAML::Exception& e) {
    // Syntax errors come from the library with marks that count from 0. Its bare msg is used
    // because what() already carries a position of its own.
    return core::Fail(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
}

}  // namespace

// Checks form only. Ranges are left to ValidateServiceConfig, which the service's start calls and
// the database modes do not.
core::Result<Config> ParseConfig(std::string_view yaml) { return ParseYaml<Config>(yaml); }

// Reports the first value out of range, in the order of the tests below, with the key spelled as
// in the file. The names here are written out by hand and have to follow any renaming in the
// Decode overloads.
core::Status ValidateServiceConfig(const Config& config, std::string_view file) {
  auto refuse = [&](std::string_view key, std::string_view rule, const std::string& got) {
    return core::Fail(fmt::format("{}: key {}: must be {}, got {}", file, key, rule, got));
  };
  // These are waits and intervals that must be longer than nothing, so 0 is refused along with
  // negative values.
  const std::pair<std::string_view, core::Duration> periods[] = {
      {"gateways.vesper.client.request_timeout", config.gateways.vesper.RequestTimeout},
      {"gateways.vesper.wait_for_agent_registration_delay", config.gateways.vesper.WaitForAgentRegistrationDelay},
      {"sync.org_filter.update_interval", config.sync.org_filter.update_interval},
      {"sync.discovering.recurrent_initial_mode.scan_interval",
       config.sync.discovering.recurrent_initial_mode.scan_interval},
      {"sync.discovering.recurrent_initial_mode.scan_interval_on_error",
       config.sync.discovering.recurrent_initial_mode.scan_interval_on_error},
  };
  for (const auto& [key, value] : periods) {
    if (value <= core::Duration::zero()) return refuse(key, "above 0", core::FormatDuration(value));
  }
  // Here 0 is allowed and only negative values are refused. For service.stop_timeout, 0 makes
  // LoadConfiguration use the default bound.
  const std::pair<std::string_view, core::Duration> limits[] = {
      {"gateways.http_client.timeout_handshake", config.gateways.http_client.tls_handshake_timeout},
      {"gateways.http_client.timeout", config.gateways.http_client.timeout},
      {"sync.delay_on_error", config.sync.delay_on_error},
      {"service.stop_timeout", config.service.stop_timeout},
  };
  for (const auto& [key, value] : limits) {
    if (value < core::Duration::zero()) return refuse(key, "0 or above", core::FormatDuration(value));
  }
  const auto threads = config.sync.discovering.thread_count;
  // Both ends are allowed: 1 and 256 pass, 0 and 257 are refused.
  if (threads < 1 || threads > 256) {
    return refuse("sync.discovering.thread_count", "between 1 and 256", std::to_string(threads));
  }
  const auto port = config.gateways.vesper.Port;
  // Port 0 is refused too, so the health server always gets a definite port number.
  if (port < 1 || port > 65535) {
    return refuse("gateways.vesper.current_unit.port", "between 1 and 65535", std::to_string(port));
  }
  return core::Ok();
}

// A read error is returned as it is; a parse error names the line but not the file.
core::Result<Config> LoadFromFile(const std::string& path) {
  auto content = core::ReadFile(path);
  if (!content) return core::Fail(content.error());
  return ParseConfig(*content);
}

// Reads, parses and then decrypts in place, so the result holds passwords in clear. The one key
// serves both accounts, and any failure returns an error in place of the configuration, with a
// text telling which step it was.
core::Result<AdditionalConfig> ReadConfig(const std::string& path, std::string_view key) {
  constexpr std::string_view kContext = "failed to read additional config";
  auto content = core::ReadFile(path);
  if (!content) return core::Wrapf(kContext, core::Error::Wrap("failed to read VCD config from file", content.error()));
  auto config = ParseYaml<AdditionalConfig>(*content);
  if (!config) return core::Wrapf(kContext, core::Error::Wrap("failed to unmarshal VCD config", config.error()));
  auto vcd_password = DecryptText(config->vcd.password, key);
  if (!vcd_password) {
    return core::Wrapf(kContext, core::Error::Wrap("failed to decrypt the password of VCD account", vcd_password.error()));
  }
  config->vcd.password = *std::move(vcd_password);
  // Without an rmq section there is nothing to decrypt. Whether the section is needed depends on
  // the transport and is decided in NewRmqClient.
  if (config->rmq) {
    auto rmq_password = DecryptText(config->rmq->password, key);
    if (!rmq_password) {
      return core::Wrapf(kContext,
                         core::Error::Wrap("failed to decrypt the password of RabbitMQ account", rmq_password.error()));
    }
    config->rmq->password = *std::move(rmq_password);
  }
  return config;
}

core::Result<AdditionalConfig> LoadAdditionalConfig(const AdditionalConfigSource& source) {
  // The key is read first, so a problem with the key file is reported before the configuration
  // file is opened.
  auto key = ReadPasswordKey(source.key_file);
  if (!key) return core::Wrapf("failed to read additional config", key.error());
  return ReadConfig(source.path, *key);
}

}  // namespace quillmark::startup
