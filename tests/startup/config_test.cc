/*
 * Tests the reading of the main settings and of the additional file that holds encrypted
 * passwords. Main settings go through ParseConfig as YAML text and come back as typed fields or as
 * an error naming line and dotted key; ValidateServiceConfig is a separate later step that checks
 * ranges the parser lets through. The additional file is written to a temporary directory with
 * passwords made by the Encrypted helper, so reading it back covers decryption as well. Error
 * texts are compared in full, so a change of wording in the readers shows up here.
 */
#include "startup/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/temp_dir/temp_dir.h"
#include "startup/encryption.h"

namespace quillmark::startup {
namespace {

using namespace std::chrono_literals;

// Has the form the key file reader demands, 32 lower-case hexadecimal characters, because the last
// test writes this same text to setup.key.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

// Passes a fixed 16-byte counter block so that a password and key give the same stored text on
// each run. The wrong-key cases rely on this: the bytes they decrypt to are the same each time, so
// the "not text" result cannot vary by chance.
std::string Encrypted(std::string_view password, std::string_view key = kKey) {
  auto text = EncryptPassword(password, key, std::string(16, '\x07'));
  EXPECT_TRUE(text);
  return *text;
}

// Sets the known keys to values other than their defaults where possible, so that a key wired to
// the wrong field shows up. YAML names and nesting do not always match the fields they fill.
TEST(MainConfigTest, ReadsEveryKey) {
  auto config = ParseConfig(R"(
log:
  level: debug
  file:
    dir_path: /var/log/quillmark
    file_name: agent.log
    max_size_in_mb: 50
    max_count: 5
db:
  enabled: true
  dialect: sqlite3
  params: file:/var/lib/quillmark/db.sqlite?_busy_timeout=5000
  migration_folder: /opt/quillmark/migrations
gateways:
  http_client:
    insecure: true
    ca_file: /etc/quillmark/vcd-ca.pem
    timeout_handshake: 10s
    timeout: 1m30s
    log_enabled: yes
    enable_cookies: True
  vesper:
    client:
      request_timeout: 500ms
    current_unit:
      port: 8443
    wait_for_agent_registration_delay: 2s
sync:
  delay_on_error: 1h30m
  org_filter:
    update_interval: 5m
  discovering:
    recurrent_initial_mode:
      scan_interval: 15m
      scan_interval_on_error: 1m
    thread_count: -1
vcd_extensions:
  registrator:
    brand_name: Acme Backup
  sso:
    enabled: false
    deadline: 20s
service:
  stop_timeout: 25s
)");
  // A failed parse has to end the test here, because the next line dereferences the result.
  ASSERT_TRUE(config) << config.error().Text();
  const Config& c = *config;
  EXPECT_EQ(c.log.level, "debug");
  // The file section is an optional value, so its presence is asserted before the fields are read
  // through it.
  ASSERT_TRUE(c.log.file);
  EXPECT_EQ(c.log.file->dir_path, "/var/log/quillmark");
  EXPECT_EQ(c.log.file->file_name, "agent.log");
  EXPECT_EQ(c.log.file->max_size_in_mb, 50);
  EXPECT_EQ(c.log.file->max_count, 5);
  EXPECT_TRUE(c.database.enabled);
  EXPECT_EQ(c.database.dialect, "sqlite3");
  EXPECT_EQ(c.database.params, "file:/var/lib/quillmark/db.sqlite?_busy_timeout=5000");
  EXPECT_EQ(c.database.migration_folder, "/opt/quillmark/migrations");
  EXPECT_TRUE(c.gateways.http_client.insecure);
  EXPECT_EQ(c.gateways.http_client.ca_file, "/etc/quillmark/vcd-ca.pem");
  EXPECT_EQ(c.service.stop_timeout, 25s);
  // The YAML key is timeout_handshake while the field is tls_handshake_timeout; the two names have
  // to be kept in step by the parser.
  EXPECT_EQ(c.gateways.http_client.tls_handshake_timeout, 10s);
  // Duration units add up: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(c.gateways.http_client.timeout, 90s);
  // The YAML says "yes" here and "True" on the next key, so switches accept more spellings than
  // plain true and false.
  EXPECT_TRUE(c.gateways.http_client.log_enabled);
  EXPECT_TRUE(c.gateways.http_client.enable_cookies);
  // In the YAML this value sits under vesper.client and the port under vesper.current_unit, yet
  // both land directly in the vesper struct.
  EXPECT_EQ(c.gateways.vesper.RequestTimeout, 500ms);
  EXPECT_EQ(c.gateways.vesper.Port, 8443);
  EXPECT_EQ(c.gateways.vesper.WaitForAgentRegistrationDelay, 2s);
  EXPECT_EQ(c.sync.delay_on_error, 90min);
  EXPECT_EQ(c.sync.org_filter.update_interval, 5min);
  EXPECT_EQ(c.sync.discovering.recurrent_initial_mode.scan_interval, 15min);
  EXPECT_EQ(c.sync.discovering.recurrent_initial_mode.scan_interval_on_error, 1min);
  // The parser keeps -1 as given. The limit of 1 to 256 belongs to ValidateServiceConfig, so a
  // successful parse says nothing about the range.
  EXPECT_EQ(c.sync.discovering.thread_count, -1);
  EXPECT_EQ(c.vcd_extensions.registrator.brand_name, "Acme Backup");
  EXPECT_FALSE(c.vcd_extensions.sso.enabled);
  EXPECT_EQ(c.vcd_extensions.sso.deadline, 20s);
}

// Missing, unknown and null keys are not errors at this stage. Fields stay at zero or empty, apart
// from the sign-on deadline.
TEST(MainConfigTest, AbsentAndUnknownKeysLeaveZeroValues) {
  struct Case {
    std::string name, yaml;
    // Tells an absent file section from an empty one: "file:" without a value leaves the optional
    // unset, while "file: {}" creates the section with zero fields.
    bool has_file;
  } cases[] = {
      {"empty file", "", false},
      {"only unknown keys", "colour: blue\nnested:\n  deep: [1, 2]\n", false},
      {"unknown keys inside sections", "log:\n  format: text\ngateways:\n  proxy: none\n", false},
      {"empty sections", "log:\ndb:\ngateways:\nsync:\nvcd_extensions:\n", false},
      {"file key without value", "log:\n  file:\n", false},
      {"file as an empty mapping", "log:\n  file: {}\n", true},
      {"a quoted zero duration", "sync:\n  delay_on_error: \"0\"\n", false},
      {"explicit nulls", "log:\n  level: ~\ngateways:\n  vesper:\n    current_unit:\n      port: null\n", false},
  };
  for (const auto& c : cases) {
    auto config = ParseConfig(c.yaml);
    ASSERT_TRUE(config) << c.name << ": " << config.error().Text();
    EXPECT_EQ(config->log.level, "") << c.name;
    EXPECT_EQ(config->log.file.has_value(), c.has_file) << c.name;
    // The section may be read only in the row that creates it; in the others the optional is
    // empty.
    if (c.has_file) {
      EXPECT_EQ(config->log.file->max_count, 0) << c.name;
    }
    EXPECT_EQ(config->gateways.vesper.Port, 0) << c.name;
    // The quoted "0" row reaches this check too: zero is the one duration accepted without a unit,
    // and only as quoted text. A bare 0 is refused in the next test.
    EXPECT_EQ(config->sync.delay_on_error, 0s) << c.name;
    EXPECT_FALSE(config->database.enabled) << c.name;
    // The one setting with a default: a sign-on request must end while Cloud Director still waits.
    EXPECT_EQ(config->vcd_extensions.sso.deadline, 30s) << c.name;
  }
}

// Pins type errors, range errors and syntax errors with their position. Type errors name the full
// dotted key, while syntax errors give line and column, since no key is known at that point.
TEST(MainConfigTest, WrongTypesAndBadSyntaxAreRefused) {
  struct Case {
    std::string name, yaml, want;
  } cases[] = {
      {"bare number for a duration", "gateways:\n  http_client:\n    timeout: 30\n",
       "yaml: line 3: key gateways.http_client.timeout: expected a duration text such as 30s, got the number 30"},
      {"bare zero for a duration", "sync:\n  delay_on_error: 0\n",
       "yaml: line 2: key sync.delay_on_error: expected a duration text such as 30s, got the number 0"},
      {"quoted number for a duration", "sync:\n  delay_on_error: \"30\"\n",
       "yaml: line 2: key sync.delay_on_error: time: missing unit in duration \"30\""},
      {"unknown unit", "sync:\n  org_filter:\n    update_interval: 5d\n",
       "yaml: line 3: key sync.org_filter.update_interval: time: unknown unit \"d\" in duration \"5d\""},
      {"fraction for an integer", "sync:\n  discovering:\n    thread_count: 1.5\n",
       "yaml: line 3: key sync.discovering.thread_count: \"1.5\" is not an integer"},
      {"integer out of range", "log:\n  file:\n    max_count: 9223372036854775808\n",
       "yaml: line 3: key log.file.max_count: \"9223372036854775808\" is out of the range of 64-bit "
       "integers"},
      {"quoted integer", "gateways:\n  vesper:\n    current_unit:\n      port: \"8443\"\n",
       "yaml: line 4: key gateways.vesper.current_unit.port: expected an integer, got a quoted text"},
      {"word for a switch", "db:\n  enabled: maybe\n",
       "yaml: line 2: key db.enabled: expected true or false, got a text"},
      {"mapping for a text", "log:\n  level:\n    name: info\n",
       "yaml: line 3: key log.level: expected a text, got a mapping"},
      {"list for a duration", "sync:\n  delay_on_error: [1s]\n",
       "yaml: line 2: key sync.delay_on_error: expected a duration text, got a list"},
      {"text for a section", "log: verbose\n", "yaml: line 1: key log: expected a mapping, got a text"},
      {"list at the top", "- log\n", "yaml: line 1: key (top level): expected a mapping, got a list"},
      {"key given twice", "log:\n  level: info\n  level: debug\n",
       "yaml: line 3: key log.level: already defined at line 2"},
      {"unclosed list", "log: [info\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"tab indentation", "log:\n\tlevel: info\n", "yaml: line 2, column 7: illegal map value"},
  };
  for (const auto& c : cases) {
    auto config = ParseConfig(c.yaml);
    // Reading the error is meaningful only after a refusal, so an unexpected success ends the test
    // and names the row.
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().Text(), c.want) << c.name;
  }
}

// Covers the second step: values of the right type that the service cannot run with. Periods must
// be above 0, whereas delay_on_error may be 0.
TEST(MainConfigTest, ServiceValuesAreCheckedNamingKeyAndFile) {
  // A baseline that passes validation. Each failing row changes one value in it, so the expected
  // message can come from that value alone. It leaves delay_on_error out, which shows that the
  // resulting 0 is accepted.
  const std::string valid = R"(
gateways:
  vesper:
    client:
      request_timeout: 10s
    current_unit:
      port: 8443
    wait_for_agent_registration_delay: 2s
sync:
  org_filter:
    update_interval: 5m
  discovering:
    recurrent_initial_mode:
      scan_interval: 15m
      scan_interval_on_error: 1m
    thread_count: 4
)";
  struct Case {
    const char* name;
    std::string from, to;  // replaced in the valid text
    std::string want;      // empty: accepted
  };
  // The "negative limit" row adds a key instead of changing one. Its replacement carries a line
  // break and two spaces, which place delay_on_error directly under sync rather than under
  // discovering. Durations are printed in normalised form, so -1m appears as -1m0s.
  const Case cases[] = {
      {"valid", "", "", ""},
      {"no threads", "thread_count: 4", "thread_count: 0",
       "config.yaml: key sync.discovering.thread_count: must be between 1 and 256, got 0"},
      {"too many threads", "thread_count: 4", "thread_count: 100000",
       "config.yaml: key sync.discovering.thread_count: must be between 1 and 256, got 100000"},
      {"port 0", "port: 8443", "port: 0",
       "config.yaml: key gateways.vesper.current_unit.port: must be between 1 and 65535, got 0"},
      {"port too high", "port: 8443", "port: 70000",
       "config.yaml: key gateways.vesper.current_unit.port: must be between 1 and 65535, got 70000"},
      {"zero period", "update_interval: 5m", "update_interval: 0s",
       "config.yaml: key sync.org_filter.update_interval: must be above 0, got 0s"},
      {"negative period", "scan_interval_on_error: 1m", "scan_interval_on_error: -1m",
       "config.yaml: key sync.discovering.recurrent_initial_mode.scan_interval_on_error: must be above 0, got -1m0s"},
      {"negative limit", "thread_count: 4", "thread_count: 4\n  delay_on_error: -5s",
       "config.yaml: key sync.delay_on_error: must be 0 or above, got -5s"},
  };
  for (const auto& c : cases) {
    std::string text = valid;
    // Replaces the first match only, so the text in "from" must occur in the baseline and be
    // unique there. If it were not found, std::string::replace would throw for a position past the
    // end. The "valid" row has an empty "from" and leaves the text unchanged.
    if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
    auto config = ParseConfig(text);
    // Parsing must succeed even for the bad rows, which proves that the refusal below comes from
    // validation.
    ASSERT_TRUE(config) << c.name << ": " << config.error().Text();
    // The file name is only a label that starts the message; this test creates no such file.
    auto st = ValidateServiceConfig(*config, "config.yaml");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
}

// LoadFromFile passes on the plain open or read message. ReadConfig, by contrast, puts its own
// prefixes in front, as the later tests show.
TEST(MainConfigTest, FileErrorsComeUnwrapped) {
  fakes::TempDir dir;
  auto missing = LoadFromFile(dir.File("config.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.File("config.yaml") + ": no such file or directory");

  // A directory can be opened for reading on Linux and fails only when read, hence "read" instead
  // of "open" at the start of this message.
  auto folder = LoadFromFile(dir.Path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "read " + dir.Path() + ": is a directory");

  auto loaded = LoadFromFile(dir.Write("config.yaml", "log:\n  level: trace\n"));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->log.level, "trace");
}

// Follows both accounts from file to plain text. The passwords include blanks, markup characters
// and non-ASCII letters, so any escaping or byte loss on the way would show.
TEST(AdditionalConfigTest, DecryptsBothPasswords) {
  fakes::TempDir dir;
  // The stored passwords are inserted unquoted. That works because URL-safe Base64 uses letters,
  // digits, "-", "_" and "=", which YAML reads as plain text here.
  const std::string path = dir.Write("config.yml", R"(
vcd:
  address: https://vcd.example.com
  login: administrator@System
  password: )" + Encrypted("vcd p@ss <&>") + R"(
  api: json
rmq:
  login: amqp-user
  password: )" + Encrypted("ünïcode") + R"(
  ssl_accept_all: true
  require_tls: true
sync_parameters:
  storage_id: 6F9619FF-8B86-D011-B42D-00C04FC964FF
  billing_mode: per_vm
extra: ignored
)");
  auto config = ReadConfig(path, kKey);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->vcd.address, "https://vcd.example.com");
  EXPECT_EQ(config->vcd.login, "administrator@System");
  EXPECT_EQ(config->vcd.password, "vcd p@ss <&>");
  EXPECT_EQ(config->vcd.api, "json");
  ASSERT_TRUE(config->rmq);
  EXPECT_EQ(config->rmq->login, "amqp-user");
  EXPECT_EQ(config->rmq->password, "ünïcode");
  EXPECT_TRUE(config->rmq->ssl_accept_all);
  EXPECT_TRUE(config->rmq->require_tls);
  // The file gives the UUID in upper case; String() returns it in lower case, so comparisons must
  // not rely on the original spelling.
  EXPECT_EQ(config->sync_parameters.storage_id.String(), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(config->sync_parameters.billing_mode, "per_vm");
}

TEST(AdditionalConfigTest, RmqIsOptionalAndAnEmptyPasswordIsValid) {
  fakes::TempDir dir;
  // Three ways to have no RabbitMQ account: no key at all, a key without a value, and an explicit
  // null. All must leave the optional unset instead of asking for a password.
  for (const std::string rmq : {"", "rmq:\n", "rmq: ~\n"}) {
    // Exactly one counter block: an empty password.
    auto config = ReadConfig(dir.Write("config.yml", "vcd:\n  password: " + Encrypted("") + "\n" + rmq), kKey);
    ASSERT_TRUE(config) << rmq << config.error().Text();
    EXPECT_EQ(config->vcd.password, "");
    EXPECT_FALSE(config->rmq) << rmq;
    // A missing storage id is not an error here; it leaves the nil UUID.
    EXPECT_TRUE(config->sync_parameters.storage_id.IsNil());
  }
}

// Checks that the message tells apart the YAML step, the VCD password and the RabbitMQ password,
// and that the plain password does not leak into it.
TEST(AdditionalConfigTest, FailuresSayWhichStepFailed) {
  const std::string good = Encrypted("secret-password");
  // Valid Base64 of the right length, but made with another key. Counter mode carries no integrity
  // check, so the mismatch can be noticed only because the decrypted bytes are not text.
  const std::string wrong_key = Encrypted("secret-password", "ffeeddccbbaa99887766554433221100");
  constexpr std::string_view kVcd = "failed to read additional config: failed to decrypt the password of VCD account: ";
  constexpr std::string_view kRmq =
      "failed to read additional config: failed to decrypt the password of RabbitMQ account: ";
  constexpr std::string_view kWrongKey =
      "the decrypted password is not text; is the setup password key the one the setup tool used?";
  // A missing password is handled as empty text and so reported as 0 bytes. The truncated one has
  // 20 characters, which decode to 15 bytes, one short of the 16-byte counter block. Base64
  // positions count from 0: in "not base64!" the blank is byte 3. The RabbitMQ rows carry a good
  // VCD password so that the failure can only come from the second account; a present rmq section
  // needs a password, unlike an absent one.
  struct Case {
    std::string name, yaml, want;
  } cases[] = {
      {"no VCD password", "vcd:\n  login: admin\n",
       std::string(kVcd) + "cryptoPassword too short. It decodes to 0 bytes but the minimum length is 16"},
      {"truncated VCD password", "vcd:\n  password: AAXJHhBBTgyDSWcUGS6I\n",
       std::string(kVcd) + "cryptoPassword too short. It decodes to 15 bytes but the minimum length is 16"},
      {"standard alphabet", "vcd:\n  password: AAYTViJRKnkGTLfMRV8QIyiVV785tKfKWO+/\n",
       std::string(kVcd) + "illegal base64 data at input byte 34"},
      {"not Base64 at all", "vcd:\n  password: \"not base64!\"\n",
       std::string(kVcd) + "illegal base64 data at input byte 3"},
      {"VCD password under another key", "vcd:\n  password: " + wrong_key + "\n", std::string(kVcd) + std::string(kWrongKey)},
      {"bad RabbitMQ password", "vcd:\n  password: " + good + "\nrmq:\n  login: x\n",
       std::string(kRmq) + "cryptoPassword too short. It decodes to 0 bytes but the minimum length is 16"},
      {"RabbitMQ password under another key", "vcd:\n  password: " + good + "\nrmq:\n  password: " + wrong_key + "\n",
       std::string(kRmq) + std::string(kWrongKey)},
      {"malformed YAML", "vcd: [\n",
       "failed to read additional config: failed to unmarshal VCD config: yaml: line 2, column 1: end of sequence flow "
       "not found"},
      {"storage id not a UUID", "vcd:\n  password: " + good + "\nsync_parameters:\n  storage_id: not-a-uuid\n",
       "failed to read additional config: failed to unmarshal VCD config: yaml: line 4: key "
       "sync_parameters.storage_id: invalid UUID length: 10"},
      {"password as a mapping", "vcd:\n  password:\n    value: x\n",
       "failed to read additional config: failed to unmarshal VCD config: yaml: line 3: key vcd.password: expected a "
       "text, got a mapping"},
  };
  for (const auto& c : cases) {
    fakes::TempDir dir;
    auto config = ReadConfig(dir.Write("config.yml", c.yaml), kKey);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().Text(), c.want) << c.name;
    // Matters most for the rows built from "good" and "wrong_key", where the real password is
    // behind the stored text.
    EXPECT_EQ(config.error().Text().find("secret-password"), std::string::npos) << c.name;
  }
}

TEST(AdditionalConfigTest, MissingFileAndKeyFile) {
  fakes::TempDir dir;
  auto missing = ReadConfig(dir.File("config.yml"), kKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to read additional config: failed to read VCD config from file: open " +
                                        dir.File("config.yml") + ": no such file or directory");

  // A valid file, so that the failures below can only come from the key file.
  const std::string config = dir.Write("config.yml", "vcd:\n  password: " + Encrypted("pw") + "\n");
  auto no_key = LoadAdditionalConfig({config, dir.File("none.key")});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Text(), "failed to read additional config: failed to read the setup password key: open " +
                                       dir.File("none.key") + ": no such file or directory");
  // The directory gets mode 0700, with no access for group or others, so that the refusal must
  // come from its type and not from its permissions.
  std::filesystem::create_directory(dir.File("folder.key"));
  ::chmod(dir.File("folder.key").c_str(), 0700);
  auto folder_key = LoadAdditionalConfig({config, dir.File("folder.key")});
  ASSERT_FALSE(folder_key);
  EXPECT_EQ(folder_key.error().Text(), "failed to read additional config: failed to read the setup password key: " +
                                           dir.File("folder.key") + " is not a regular file");

  // The key file ends with a line break and has mode 0600; the break must be trimmed before the
  // key is used, or decryption would use a different key.
  auto loaded = LoadAdditionalConfig({config, dir.Write("setup.key", std::string(kKey) + "\n", 0600)});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->vcd.password, "pw");
}

}  // namespace
}  // namespace quillmark::startup
