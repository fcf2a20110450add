#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"
#include "core/log_setup.h"
#include "core/uuid.h"
#include "startup/password_key.h"
#include "storage/database.h"
#include "agent_core/unit_registration.h"
#include "http/client.h"

namespace quillmark::startup {

// Both files are YAML read into fixed records: unknown keys are ignored, an
// absent key leaves the zero value, durations are duration texts ("500ms",
// "1h30m"; a bare number is a type error), integers are signed 64-bit. No value
// is checked here beyond its type: each rule is enforced where the value is used.

using DatabaseConfig = storage::DatabaseConfig;

// The components' own settings records: gateways.http_client fills the plain
// HTTP client's, gateways.vesper the agent-core gateway's.
using HTTPClientConfig = http::Config;
using VesperConfig = agent_core::VesperSettings;

struct GatewaysConfig {
  HTTPClientConfig http_client;
  VesperConfig vesper;
};

struct OrgFilterConfig {
  core::Duration update_interval{};
};

struct RecurrentInitialModeConfig {
  core::Duration scan_interval{};
  core::Duration scan_interval_on_error{};
};

struct DiscoveringConfig {
  RecurrentInitialModeConfig recurrent_initial_mode;
  std::int64_t thread_count = 0;
};

struct SyncConfig {
  core::Duration delay_on_error{};
  OrgFilterConfig org_filter;
  DiscoveringConfig discovering;
};

struct RegistratorConfig {
  std::string brand_name;
};

struct SSOConfig {
  bool enabled = false;
};

struct VCDExtensionsConfig {
  RegistratorConfig registrator;
  SSOConfig sso;
};

struct ServiceConfig {
  // Time in-flight work gets after SIGTERM or SIGINT; 0: the default, 10 s.
  core::Duration stop_timeout{};
};

// The main configuration (sections log, db, gateways, sync, vcd_extensions, service).
struct Config {
  core::LogConfig log;
  ServiceConfig service;
  DatabaseConfig database;
  GatewaysConfig gateways;
  SyncConfig sync;
  VCDExtensionsConfig vcd_extensions;
};

struct VCDConfig {
  std::string address;
  std::string login;
  std::string password;  // decrypted after loading; never log it
  std::string api;
};

struct RmqConnectionConfig {
  std::string login;
  std::string password;  // decrypted after loading; never log it
  bool ssl_accept_all = false;
  bool require_tls = false;  // refuse a broker that Cloud Director names without TLS
};

struct SyncParameters {
  core::Uuid storage_id;
  std::string billing_mode;
};

// The additional configuration written by the setup tool.
struct AdditionalConfig {
  VCDConfig vcd;
  std::optional<RmqConnectionConfig> rmq;
  SyncParameters sync_parameters;
};

inline constexpr std::string_view kAdditionalConfigPath = "/opt/corvane/var/quillmark/config.yml";

// Where the additional configuration and the key of its passwords are read from.
struct AdditionalConfigSource {
  std::string path{kAdditionalConfigPath};
  std::string key_file{kPasswordKeyPath};
};

// Reads and parses the main configuration. The reader's or parser's message is
// returned as it is.
core::Result<Config> LoadFromFile(const std::string& path);

// Parses main configuration text; the parser's message on failure.
core::Result<Config> ParseConfig(std::string_view yaml);

// The values the service mode needs in range, checked once the file is read:
// thread_count 1 to 256, the unit port 1 to 65535, the periods that drive loops above
// 0, no negative duration. The first violation fails with "<file>: key <key>: must be
// ..., got <value>".
core::Status ValidateServiceConfig(const Config& config, std::string_view file);

// Reads, parses and decrypts the additional configuration at `path` with the
// setup password `key`. Errors read "failed to read additional config: ..."
// followed by "failed to read VCD config from file: ...", "failed to unmarshal
// VCD config: ...", "failed to decrypt the password of VCD account: ..." or
// "failed to decrypt the password of RabbitMQ account: ...". A missing or empty
// VCD password fails; the RabbitMQ one is decrypted only when `rmq` is present.
// A password that does not decrypt to text (control characters, invalid UTF-8)
// is refused: that is what a wrong key gives.
core::Result<AdditionalConfig> ReadConfig(const std::string& path, std::string_view key);

// Reads the key from `source.key_file`, then ReadConfig. A key failure reads
// "failed to read additional config: failed to read the setup password key: ...".
core::Result<AdditionalConfig> LoadAdditionalConfig(const AdditionalConfigSource& source);

}  // namespace quillmark::startup
