// The built programs, run as an operator would run them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakes/temp_dir/temp_dir.h"
#include "startup/encryption.h"

namespace quillmark::startup {
namespace {

// The tests write this key to the key file and also encrypt or decrypt with it in the test
// process, so both sides must use the same text.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

struct Exit {
  // Stays -1 when the program could not be started, a value no finished run can produce.
  int status = -1;
  std::string out;
  std::string err;

  // Splits the output at newlines. A final newline adds no empty line, so "a\n" gives one line,
  // and a last line without a newline still counts, so "a\nb" gives two.
  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < out.size();) {
      auto end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      lines.push_back(out.substr(start, end - start));
      // After an unterminated last line this is one past the size, which also ends the loop.
      start = end + 1;
    }
    return lines;
  }
};

// Runs `program` in `dir` with only the given environment (plus TZ=UTC) and `input` on standard input.
Exit RunProgram(const fakes::TempDir& dir, const std::string& program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
  // Input comes from a file instead of a pipe, so the child reaches end of file without the test
  // having to feed it while it runs.
  const std::string in = dir.Write(".stdin", input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes the directory of the child alone, so relative names in the arguments, such as
  // migrate.yaml, are looked up in the temporary folder.
  posix_spawn_file_actions_addchdir_np(&actions, dir.Path().c_str());
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  // Truncation matters because several runs share one folder, and a shorter output would otherwise
  // keep the tail of the previous one.
  posix_spawn_file_actions_addopen(&actions, 1, dir.File(".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, dir.File(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Holds pointers into argv_text, so that vector must be complete before they are taken and must
  // outlive the spawn. The same goes for envp and env_text.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text{"TZ=UTC", "PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  Exit result;
  // posix_spawn returns an error number directly, and 0 means that a child exists and has to be
  // waited for.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // Death by a signal gives 128 plus its number, as in a shell, so SIGSEGV (11) gives 139 and
    // cannot pass for the 0, 1 or 2 the tests expect.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after waitpid has returned, so what the program wrote before it ended is in the files.
  result.out = dir.Read(".stdout");
  result.err = dir.Read(".stderr");
  return result;
}

Exit Quillmark(const fakes::TempDir& dir, const std::vector<std::string>& args,
               std::map<std::string, std::string> env = {}) {
  // try_emplace leaves an existing entry alone, so a test can pass its own path for any of the
  // three. The defaults point into the temporary folder, and a test that needs one of these files
  // has to write it there.
  env.try_emplace("QUILLMARK_PRODUCT_VERSION_FILE", dir.File("ProductVersion.conf"));
  env.try_emplace("QUILLMARK_ADDITIONAL_CONFIG_FILE", dir.File("additional.yml"));
  env.try_emplace("QUILLMARK_SETUP_PASSWORD_KEY_FILE", dir.File("setup.key"));
  return RunProgram(dir, QUILLMARK_BINARY, args, env);
}

// A run whose outcome is its exit status and the start of its standard error.
struct CommandCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string err_start;
};

bool Has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// Starts after the time and stops before the compiler's value, so the text matches whatever those
// two are.
const std::string kStarted = "\"level\":\"info\",\"msg\":\"Started\",\"compiler\":";

TEST(QuillmarkBinaryTest, VersionWritesTheStartRecordOnly) {
  fakes::TempDir dir;
  dir.Write("ProductVersion.conf", "Major=7\nMinor=0\nPatch=1\nBuild=123\n");
  // The configuration named here does not exist: the version mode never reads it.
  for (const std::string flag : {"-version", "--version"}) {
    auto exit = Quillmark(dir, {flag, "-config", "absent.yaml"});
    EXPECT_EQ(exit.status, 0) << flag << exit.err;
    // Must hold before the first line is taken below, since indexing an empty vector is undefined.
    ASSERT_EQ(exit.OutLines().size(), 1u) << exit.out;
    const std::string line = exit.OutLines()[0];
    EXPECT_TRUE(Has(line, kStarted)) << line;
    // EXPECTED_VERSION is joined to its neighbours at compile time, so the build has to define it
    // as a string literal. The colon inside "product version:" belongs to the key.
    EXPECT_TRUE(Has(line, "\"name\":\"quillmark\",\"product version:\":\"7.0.1.123\",\"version\":\"" EXPECTED_VERSION
                          "\"}"))
        << line;
    EXPECT_TRUE(line.starts_with("{\"time\":\"") && Has(line, "Z\",\"level\"")) << line;
    EXPECT_EQ(exit.err, "");
  }
}

TEST(QuillmarkBinaryTest, UnreadableProductVersionWarnsThenStarts) {
  fakes::TempDir dir;
  // No ProductVersion.conf has been written, so the default path set by Quillmark names a missing
  // file. The run still exits with 0 and shows the version as three bare dots.
  auto exit = Quillmark(dir, {"-version"});
  EXPECT_EQ(exit.status, 0) << exit.err;
  const auto lines = exit.OutLines();
  ASSERT_EQ(lines.size(), 2u) << exit.out;
  EXPECT_TRUE(Has(lines[0], "\"level\":\"warning\",\"msg\":\"Can't detect product version\",\"error\":\"open " +
                                dir.File("ProductVersion.conf") + ": no such file or directory\"}"))
      << lines[0];
  EXPECT_TRUE(Has(lines[1], kStarted) && Has(lines[1], "\"product version:\":\"...\"")) << lines[1];
}

TEST(QuillmarkBinaryTest, CommandLineProblemsAndHelp) {
  fakes::TempDir dir;
  const CommandCase cases[] = {
      {"unknown flag", {"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of quillmark:\n"},
      {"switch value", {"-migrate=perhaps"}, 2, "invalid boolean value \"perhaps\" for -migrate: parse error\n"},
      {"missing value", {"-config"}, 2, "flag needs an argument: -config\nUsage of quillmark:\n"},
      {"help", {"-h"}, 0, "Usage of quillmark:\n"},
      {"long help", {"--help"}, 0, "Usage of quillmark:\n"},
  };
  for (const auto& c : cases) {
    auto exit = Quillmark(dir, c.args);
    EXPECT_EQ(exit.status, c.status) << c.name;
    EXPECT_EQ(exit.out, "") << c.name << ": nothing is logged before the flags are good";
    EXPECT_TRUE(exit.err.starts_with(c.err_start)) << c.name << ": " << exit.err;
    // Checked for each row, help included, because some rows give only the problem line as the
    // start of standard error.
    EXPECT_TRUE(Has(exit.err, "  -config string\n    \tconfiguration file (default \"config.yaml\")\n")) << c.name;
    EXPECT_TRUE(Has(exit.err, "  -cleandb\n") && Has(exit.err, "  -migrate\n") && Has(exit.err, "  -version\n"))
        << c.name;
  }
}

// Row count of `table` through the sqlite3 shell, or -1 when the query fails.
int CountRows(const fakes::TempDir& dir, const std::string& db, const std::string& table) {
  // The table name goes into the SQL text as it is, so callers pass fixed names.
  auto exit = RunProgram(dir, "/usr/bin/sqlite3", {db, "SELECT count(*) FROM " + table + ";"});
  if (exit.status != 0) return -1;
  // stoi stops at the newline that follows the number.
  return std::stoi(exit.out);
}

TEST(QuillmarkBinaryTest, MigrateAppliesOnceAndCleandbEmptiesTheTablesKeepingTheSchema) {
  fakes::TempDir dir;
  dir.Write("ProductVersion.conf", "Major=7\n");
  // Mode 0600 is required here: a key file with mode 0644 is refused, as a later test checks.
  dir.Write("setup.key", std::string(kKey) + "\n", 0600);
  dir.Write("additional.yml", "vcd:\n  password: " + *EncryptPassword("S3cret-Passw0rd", kKey) + "\n");
  // Both configuration files name this database, so the clean run works on the tables the
  // migration created.
  const std::string db = dir.File("agent.db");
  // db.enabled stays off for migrate: the mode opens the database anyway.
  dir.Write("migrate.yaml", "db:\n  dialect: sqlite3\n  params: " + db + "?_journal_mode=WAL\n  migration_folder: " +
                                std::string(QUILLMARK_SOURCE_DIR) + "/migrations\n");
  dir.Write("clean.yaml", "db:\n  enabled: true\n  dialect: sqlite3\n  params: " + db + "\n");

  // The first run applies three migrations and the second finds none left. A new file in the
  // migrations folder changes the 3 here and in the schema_migrations check at the end.
  for (const std::string want : {"\"count\":3", "\"count\":0"}) {
    auto exit = Quillmark(dir, {"-migrate", "-config", "migrate.yaml"});
    EXPECT_EQ(exit.status, 0) << exit.out << exit.err;
    ASSERT_EQ(exit.OutLines().size(), 2u) << exit.out;
    EXPECT_TRUE(Has(exit.OutLines()[1], "\"msg\":\"Migrations completed\"," + want)) << exit.out;
  }

  // Puts a row into each table that is checked after the clean run. Without them the zero counts
  // would prove nothing, so a failed insert ends the test.
  ASSERT_EQ(RunProgram(dir, "/usr/bin/sqlite3",
                       {db, "INSERT INTO objects(id, type, version, data, org_id, created_at, updated_at) "
                            "VALUES ('a', 1, 1, '{}', 'o', 1, 1);"
                            "INSERT OR REPLACE INTO sync_states(object_id, updated_at, synced_at) VALUES ('a', 1, 0);"
                            "INSERT INTO discovery_states(id, address, state, location_id) VALUES (1, 'x', 1, 'l');"})
                .status,
            0);
  auto exit = Quillmark(dir, {"-cleandb", "-config", "clean.yaml"});
  EXPECT_EQ(exit.status, 0) << exit.out << exit.err;
  for (const std::string table : {"objects", "sync_states", "discovery_states"}) {
    // A missing table would give -1 from CountRows, so 0 means that the table is still there and
    // empty.
    EXPECT_EQ(CountRows(dir, db, table), 0) << table;
  }
  // The migration records survive the clean run, three as counted by the first migration.
  EXPECT_EQ(CountRows(dir, db, "schema_migrations"), 3);
}

TEST(QuillmarkBinaryTest, ModesReportTheirFailureAndExitOne) {
  fakes::TempDir dir;
  dir.Write("ProductVersion.conf", "Major=7\n");
  dir.Write("setup.key", std::string(kKey) + "\n", 0600);
  // The unknown key is accepted, so reading this file succeeds without giving any setting. A
  // service run with it goes on to the additional configuration and, when that is good, fails on
  // the empty log level.
  dir.Write("unknown.yaml", "colour: blue\n");
  dir.Write("additional.yml", "vcd:\n  password: " + *EncryptPassword("S3cret-Passw0rd", kKey) + "\n");
  // Has valid log settings and nothing else, so the start gets past the logging setup and then
  // fails on the missing request timeout.
  dir.Write("to-file.yaml", "log:\n  level: debug\n  file:\n    dir_path: logs/here\n    file_name: agent.log\n"
                            "    max_size_in_mb: 1\n    max_count: 2\n");
  // Encrypted under a different key from the one in setup.key, so the agent can read the file but
  // gets no usable password from it.
  dir.Write("wrong-key.yml", "vcd:\n  password: " +
                                 *EncryptPassword("S3cret-Passw0rd", "ffeeddccbbaa99887766554433221100",
                                                  std::string(16, '\x01')) +
                                 "\n");
  dir.Write("bad-duration.yaml", "sync:\n  delay_on_error: 30\n");
  const std::string missing = dir.File("missing.yaml");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // The part of the log line that follows the level. It runs up to the closing brace, so an
    // extra field after the error would fail the match.
    std::string record;
  } cases[] = {
      {"migrate without configuration", {"-migrate", "-config", "missing.yaml"}, {},
       "\"msg\":\"migration failed\",\"error\":\"open missing.yaml: no such file or directory\"}"},
      {"migrate and cleandb run the migration only", {"-cleandb", "-migrate", "-config=" + missing}, {},
       "\"msg\":\"migration failed\",\"error\":\"open " + missing + ": no such file or directory\"}"},
      {"cleandb without additional configuration", {"-cleandb", "-config", "unknown.yaml"},
       {{"QUILLMARK_ADDITIONAL_CONFIG_FILE", dir.File("gone.yml")}},
       "\"msg\":\"clean db failed\",\"error\":\"failed to clean db: failed to read additional config: failed to read "
       "VCD config from file: open " + dir.File("gone.yml") + ": no such file or directory\"}"},
      {"service with the default configuration path", {}, {},
       "\"msg\":\"init failed\",\"error\":\"open config.yaml: no such file or directory\"}"},
      {"service with only unknown keys", {"-config", "unknown.yaml"}, {},
       "\"msg\":\"init failed\",\"error\":\"failed to setup logging: not a valid log level: \\\"\\\"\"}"},
      {"bare number for a duration", {"-config", "bad-duration.yaml"}, {},
       "\"msg\":\"init failed\",\"error\":\"yaml: line 2: key sync.delay_on_error: expected a duration text such as "
       "30s, got the number 30\"}"},
      {"password under another key", {"-config", "unknown.yaml"},
       {{"QUILLMARK_ADDITIONAL_CONFIG_FILE", dir.File("wrong-key.yml")}},
       "\"msg\":\"init failed\",\"error\":\"failed to read additional config: failed to decrypt the password of VCD "
       "account: the decrypted password is not text; is the setup password key the one the setup tool used?\"}"},
      {"key file open to others", {"-config", "unknown.yaml"},
       {{"QUILLMARK_SETUP_PASSWORD_KEY_FILE", dir.Write("open.key", std::string(kKey), 0644)}},
       "\"msg\":\"init failed\",\"error\":\"failed to read additional config: failed to read the setup password key: " +
           dir.File("open.key") + " is open to other users (mode 0644); allow only its owner\"}"},
  };
  for (const auto& c : cases) {
    auto exit = Quillmark(dir, c.args, c.env);
    // Failures after the flags are accepted exit with 1, while command-line problems exit with 2.
    EXPECT_EQ(exit.status, 1) << c.name;
    const auto lines = exit.OutLines();
    // The start record comes first in each mode, followed by a single error record. The size must
    // be checked before lines[1] is read.
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << exit.out;
    EXPECT_TRUE(Has(lines[0], kStarted)) << c.name;
    EXPECT_TRUE(Has(lines[1], "\"level\":\"error\"," + c.record)) << c.name << ": " << lines[1];
    // Looks for the plain password in both streams, including the rows where decrypting or reading
    // the key fails.
    EXPECT_FALSE(Has(exit.out + exit.err, "S3cret-Passw0rd")) << c.name;
  }

  // Once logging is configured, the failure goes to the configured file instead.
  auto exit = Quillmark(dir, {"-config", "to-file.yaml"});
  EXPECT_EQ(exit.status, 1);
  // The start record is written before the configuration is applied, so it still goes to standard
  // output.
  EXPECT_EQ(exit.OutLines().size(), 1u) << exit.out;
  // The test does not create logs/here, so the program has to make the folders itself, relative to
  // its working directory.
  const std::string logged = dir.Read("logs/here/agent.log");
  EXPECT_TRUE(Has(logged, "\"level\":\"error\",\"msg\":\"init failed\",\"error\":\"to-file.yaml: key "
                          "gateways.vesper.client.request_timeout: must be above 0, got 0s\"}"))
      << logged;
  EXPECT_FALSE(Has(logged + exit.out, "S3cret-Passw0rd"));
}

TEST(EncryptPasswordBinaryTest, EncryptsStandardInputForTheAgent) {
  fakes::TempDir dir;
  const std::string key_file = dir.Write("setup.key", std::string(kKey) + "\n", 0600);
  // The newline that ends the input is not part of the password, while the blank and the special
  // characters are, as the decrypted text below shows.
  auto exit = RunProgram(dir, QUILLMARK_ENCRYPT_BINARY, {"-key-file", key_file}, {}, "pass word <&>\n");
  ASSERT_EQ(exit.status, 0) << exit.err;
  ASSERT_TRUE(exit.out.ends_with("\n")) << exit.out;
  // The output ends with one newline that is not part of the encrypted text and has to be cut off
  // before decrypting.
  auto decrypted = DecryptPassword(exit.out.substr(0, exit.out.size() - 1), kKey);
  ASSERT_TRUE(decrypted) << decrypted.error().Text();
  EXPECT_EQ(*decrypted, "pass word <&>");

  // The key file comes from the environment this time, and the input has no final newline, so the
  // single character must come through whole.
  auto from_env = RunProgram(dir, QUILLMARK_ENCRYPT_BINARY, {}, {{"QUILLMARK_SETUP_PASSWORD_KEY_FILE", key_file}}, "x");
  ASSERT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_EQ(*DecryptPassword(from_env.out.substr(0, from_env.out.size() - 1), kKey), "x");

  // Key file problems exit with 1 and a wrong command line with 2. The texts are compared as
  // beginnings, so the first row can stop before the file mode.
  const CommandCase cases[] = {
      {"key file open to others", {"-key-file", dir.Write("open.key", std::string(kKey), 0644)}, 1,
       "failed to read the setup password key: " + dir.File("open.key") + " is open to other users"},
      {"missing key file", {"-key-file", dir.File("none.key")}, 1,
       "failed to read the setup password key: open " + dir.File("none.key")},
      {"password as an argument", {"-key-file", key_file, "hunter2"}, 2,
       "the password is read from standard input, not from arguments\n"},
  };
  for (const auto& c : cases) {
    auto failed = RunProgram(dir, QUILLMARK_ENCRYPT_BINARY, c.args, {}, "pw\n");
    EXPECT_EQ(failed.status, c.status) << c.name;
    // Standard output stays empty on failure, so a caller that stores it cannot mistake a message
    // for an encrypted password.
    EXPECT_EQ(failed.out, "") << c.name;
    EXPECT_TRUE(failed.err.starts_with(c.err_start)) << c.name << ": " << failed.err;
  }
}

}  // namespace
}  // namespace quillmark::startup
