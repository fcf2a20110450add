/*
 * Tests how the program start is routed. Dispatch chooses between migration, database cleaning and
 * the service, calls the matching function in EntryModes, and turns its outcome into an exit
 * status and, on failure, one error record. Fakes supplies functions that note their calls in a
 * shared Calls object and return preset results. Separate tests check the start record and run the
 * real Migrate, CleanDB and New up to a configuration failure.
 */
#include "startup/entry.h"

#include <gtest/gtest.h>

#include "core/logger.h"
#include "fakes/log_capture/log_capture.h"
#include "fakes/temp_dir/temp_dir.h"
#include "startup/encryption.h"

namespace quillmark::startup {
namespace {

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

using CapturedLog = fakes::LogCapture;

// Run returns the preset status at once, so Dispatch comes back without a real service.
class FakeApplication final : public Application {
 public:
  explicit FakeApplication(core::Status result) : result_(std::move(result)) {}
  core::Status Run() override { return result_; }

 private:
  core::Status result_;
};

struct Calls {
  std::vector<std::string> modes;
  // Starts as true, so a later false proves both that the create function ran and that it was
  // given false.
  bool clean_db_in_parameters = true;
};

// The functions hold a reference to "calls", which must outlive the returned modes; the statuses
// are copied into them. The run status is used only if creation succeeds, when it is handed to the
// FakeApplication.
EntryModes Fakes(Calls& calls, core::Status migrate, core::Status clean, core::Status create, core::Status run) {
  EntryModes modes;
  modes.migrate = [&calls, migrate](const std::string& path) {
    calls.modes.push_back("migrate " + path);
    return migrate;
  };
  modes.clean_db = [&calls, clean](const std::string& path, const AdditionalConfigSource&) {
    calls.modes.push_back("cleandb " + path);
    return clean;
  };
  modes.create = [&calls, create, run](const Parameters& p) -> core::Result<std::unique_ptr<Application>> {
    calls.modes.push_back("new " + p.config_path);
    calls.clean_db_in_parameters = p.clean_db;
    // Carries the error of a plain status over into the result type that creation returns.
    if (!create) return core::Fail(create.error());
    return std::make_unique<FakeApplication>(run);
  };
  return modes;
}

TEST(DispatchTest, RunsTheFirstSelectedModeAndMapsItsOutcome) {
  const core::Status ok = core::Ok();
  const core::Status boom = core::Fail("boom");
  // In the first row both flags are set and only the migration may run. Each failing row sets just
  // one status to "boom", which ties the record text to the step that failed.
  struct Case {
    std::string name;
    bool migrate, cleandb;
    core::Status migrate_result, clean_result, create_result, run_result;
    std::vector<std::string> want_calls;
    int want_status;
    std::string want_record;  // empty: none
  } cases[] = {
      {"migrate and cleandb run only the migration", true, true, ok, ok, ok, ok, {"migrate c.yaml"}, 0, ""},
      {"migration fails", true, false, boom, ok, ok, ok, {"migrate c.yaml"}, 1, "migration failed"},
      {"cleaning succeeds", false, true, ok, ok, ok, ok, {"cleandb c.yaml"}, 0, ""},
      {"cleaning fails", false, true, ok, boom, ok, ok, {"cleandb c.yaml"}, 1, "clean db failed"},
      {"construction fails", false, false, ok, ok, boom, ok, {"new c.yaml"}, 1, "init failed"},
      {"run fails", false, false, ok, ok, ok, boom, {"new c.yaml"}, 1, "runtime failure"},
      {"run ends cleanly", false, false, ok, ok, ok, ok, {"new c.yaml"}, 0, ""},
  };
  for (const auto& c : cases) {
    // A new capture per row keeps the line count below limited to that row.
    CapturedLog log;
    Calls calls;
    Parameters parameters;
    parameters.config_path = "c.yaml";
    parameters.clean_db = c.cleandb;
    const int status =
        Dispatch(parameters, c.migrate, c.cleandb,
                 Fakes(calls, c.migrate_result, c.clean_result, c.create_result, c.run_result));
    EXPECT_EQ(status, c.want_status) << c.name;
    EXPECT_EQ(calls.modes, c.want_calls) << c.name;
    const auto lines = log.Lines();
    if (c.want_record.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // The search text ends with the closing brace, so no field may follow the error. What stands
      // before the level is not compared.
      EXPECT_NE(lines[0].find("\"level\":\"error\",\"msg\":\"" + c.want_record + "\",\"error\":\"boom\"}"),
                std::string::npos)
          << c.name << ": " << lines[0];
    }
  }
}

TEST(DispatchTest, TheServiceIsNeverToldToClean) {
  CapturedLog log;
  Calls calls;
  Parameters parameters;
  // The parameters ask for cleaning while the flag passed to Dispatch does not. Dispatch must
  // clear the field before it builds the service.
  parameters.clean_db = true;
  Dispatch(parameters, false, false, Fakes(calls, core::Ok(), core::Ok(), core::Ok(), core::Ok()));
  EXPECT_FALSE(calls.clean_db_in_parameters);
}

TEST(StartRecordTest, HoldsNameVersionCompilerAndProductVersion) {
  CapturedLog log;
  WriteStartRecord(*NewAppInfo("quillmark", "1.43.0", "875"), ProductVersion{"7", "0", "1", "123"});
  // A default ProductVersion has four empty parts, and joining them with dots leaves "...".
  WriteStartRecord(*NewAppInfo("quillmark", "1.43.0", "875"), ProductVersion{});
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The part both records share, up to the product version. It also fixes the order of the fields.
  const std::string fields = "\"level\":\"info\",\"msg\":\"Started\",\"compiler\":\"" + CompilerVersion() +
                             "\",\"name\":\"quillmark\",\"product version:\":";
  EXPECT_NE(lines[0].find(fields + "\"7.0.1.123\",\"version\":\"1.43.0+875\"}"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(fields + "\"...\",\"version\":\"1.43.0+875\"}"), std::string::npos) << lines[1];
  EXPECT_TRUE(CompilerVersion().starts_with("g++ ") || CompilerVersion().starts_with("clang ")) << CompilerVersion();
}

// The modes whose later steps are not built yet still do their configuration steps.
TEST(ApplicationModesTest, ConfigurationFailuresReachTheDispatch) {
  fakes::TempDir dir;
  const std::string key_file = dir.Write("setup.key", std::string(kKey), 0600);
  const std::string additional =
      dir.Write("additional.yml", "vcd:\n  password: " + *EncryptPassword("pw", kKey) + "\n");
  // Parses without error because unknown keys are ignored, leaving all settings at their defaults.
  // That carries CleanDB and New past the main file to their later steps.
  const std::string unknown_keys_only = dir.Write("unknown.yaml", "colour: blue\n");

  auto migrate = Migrate(dir.File("missing.yaml"));
  ASSERT_FALSE(migrate);
  EXPECT_EQ(migrate.error().Text(), "open " + dir.File("missing.yaml") + ": no such file or directory");

  // The main file is fine and the additional one is missing, so the message shows each layer of
  // prefix that CleanDB and the reader add.
  auto clean = CleanDB(unknown_keys_only, {dir.File("missing.yml"), key_file});
  ASSERT_FALSE(clean);
  EXPECT_EQ(clean.error().Text(),
            "failed to clean db: failed to read additional config: failed to read VCD config from file: open " +
                dir.File("missing.yml") + ": no such file or directory");

  CapturedLog log;
  Parameters parameters;
  parameters.config_path = unknown_keys_only;
  // Both files are valid here, so what stops New is the empty log level: it is refused, not
  // replaced by a default.
  parameters.additional_config = {additional, key_file};
  auto app = New(parameters);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Text(), "failed to setup logging: not a valid log level: \"\"");
}

}  // namespace
}  // namespace quillmark::startup
