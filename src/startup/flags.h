#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quillmark::startup {

// Command-line flags in the usual single/double dash form: -name, --name,
// -name=value, -name value (not for switches, which take only -name=false).
// Parsing stops at the first argument that is not a flag, or after "--".
// Not thread-safe; the targets must outlive the set.
class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The target's value at declaration is the default.
  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);

  // kError: the problem and the usage were written to `err`. kHelp: -h or
  // -help (when not declared) asked for the usage, which was written to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and every flag in name order with its help text and
  // a default that is not the zero value.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool* boolean = nullptr;
    std::string* text = nullptr;
    std::string default_text;
  };

  Flag* Find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace quillmark::startup
