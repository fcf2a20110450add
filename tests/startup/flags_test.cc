/*
 * Checks the command-line parser by running short argument lists through one helper, which
 * registers the same four flags on a fresh FlagSet for each list and returns the outcome, flag
 * values, leftover arguments and error text. One table covers accepted lists and compares the
 * values; a second covers rejected lists and compares the error output exactly; a last loop covers
 * the help flags. The rejected and help cases share one usage text, so changing a flag's
 * description or default means changing that text too.
 */
#include "startup/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillmark::startup {
namespace {

// Compared as a whole, so tabs, blanks and newlines count. The default shown for config can come
// only from the field's starting value in Parsed, because ParseArgs hands String no default of its
// own.
constexpr std::string_view kUsage =
    "Usage of quillmark:\n"
    "  -cleandb\n    \tclean db on discovery\n"
    "  -config string\n    \tconfiguration file (default \"config.yaml\")\n"
    "  -migrate\n    \tprocess db migration\n"
    "  -version\n    \tshow build information\n";

struct Parsed {
  FlagSet::Outcome outcome;
  bool version = false;
  bool migrate = false;
  bool cleandb = false;
  std::string config = "config.yaml";
  std::vector<std::string> rest;
  std::string err;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  // The braces are needed because outcome has no initializer and would otherwise hold an
  // indeterminate value until Parse returns.
  Parsed p{};
  FlagSet flags("quillmark");
  // Declared out of name order on purpose: the usage sorts them.
  flags.Bool("version", &p.version, "show build information");
  flags.Bool("migrate", &p.migrate, "process db migration");
  flags.String("config", &p.config, "configuration file");
  flags.Bool("cleandb", &p.cleandb, "clean db on discovery");
  std::ostringstream err;
  // Parse writes through the pointers registered above, so a flag registered after this call would
  // be reported as not defined.
  p.outcome = flags.Parse(args, err);
  p.rest = flags.Args();
  p.err = err.str();
  return p;
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Rows give the switches in this order, which differs from the sorted order of the usage.
    bool version, migrate, cleandb;
    std::string config;
    std::vector<std::string> rest;
  } cases[] = {
      {"nothing", {}, false, false, false, "config.yaml", {}},
      {"single dash", {"-version"}, true, false, false, "config.yaml", {}},
      {"double dash", {"--migrate", "--cleandb"}, false, true, true, "config.yaml", {}},
      {"switch with =false", {"-version=false"}, false, false, false, "config.yaml", {}},
      {"switch with =1 and =T", {"-migrate=1", "-cleandb=T"}, false, true, true, "config.yaml", {}},
      {"text as next argument", {"-config", "/etc/q.yaml"}, false, false, false, "/etc/q.yaml", {}},
      {"text after =", {"--config=/etc/q.yaml"}, false, false, false, "/etc/q.yaml", {}},
      {"empty text after =", {"-config="}, false, false, false, "", {}},
      {"text that looks like a flag", {"-config", "-migrate"}, false, false, false, "-migrate", {}},
      {"last one wins", {"-config=a", "-config", "b"}, false, false, false, "b", {}},
      {"stops at the first non-flag", {"-version", "extra", "-migrate"}, true, false, false, "config.yaml",
       {"extra", "-migrate"}},
      {"a switch takes no separate value", {"-version", "false"}, true, false, false, "config.yaml", {"false"}},
      {"double dash ends the flags", {"--", "-migrate"}, false, false, false, "config.yaml", {"-migrate"}},
      {"lone dash is an argument", {"-", "-migrate"}, false, false, false, "config.yaml", {"-", "-migrate"}},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << c.name << ": " << p.err;
    EXPECT_EQ(p.version, c.version) << c.name;
    EXPECT_EQ(p.migrate, c.migrate) << c.name;
    EXPECT_EQ(p.cleandb, c.cleandb) << c.name;
    EXPECT_EQ(p.config, c.config) << c.name;
    EXPECT_EQ(p.rest, c.rest) << c.name;
    EXPECT_EQ(p.err, "") << c.name;
  }
}

TEST(FlagsTest, ProblemsPrintTheProblemAndTheUsage) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // The first output line without its newline. An undefined flag is named with one dash and
    // without its value, so --verbose=3 gives -verbose, while a syntax error repeats the argument
    // as typed.
    std::string problem;
  } cases[] = {
      {"unknown flag", {"-bogus"}, "flag provided but not defined: -bogus"},
      {"unknown flag with value", {"--verbose=3"}, "flag provided but not defined: -verbose"},
      {"flag names are exact", {"-Version"}, "flag provided but not defined: -Version"},
      {"bad switch value", {"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {"text without value", {"-config"}, "flag needs an argument: -config"},
      {"three dashes", {"---version"}, "bad flag syntax: ---version"},
      {"no name", {"-=x"}, "bad flag syntax: -=x"},
      {"after a good flag", {"-version", "-nope"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_EQ(p.outcome, FlagSet::Outcome::kError) << c.name;
    EXPECT_EQ(p.err, c.problem + "\n" + std::string(kUsage)) << c.name;
  }
}

TEST(FlagsTest, HelpPrintsTheUsage) {
  for (const std::string help : {"-h", "--h", "-help", "--help"}) {
    // The undefined flag after the help flag would be an error if it were reached, so kHelp shows
    // that parsing stops at the help flag.
    auto p = ParseArgs({"-version", help, "-bogus"});
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kHelp) << help;
    EXPECT_EQ(p.err, kUsage) << help;
  }
}

}  // namespace
}  // namespace quillmark::startup
