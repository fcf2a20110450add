/*
 * Parses command-line flags into variables owned by the caller. Bool and String record a target
 * pointer and its default text; Parse then walks the arguments, looks up each name with Find and
 * writes through the pointer, keeping what follows the flags for Args. Declarations must therefore
 * come before Parse. Targets are written as parsing goes, so an error leaves the earlier flags
 * applied.
 */
#include "startup/flags.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include "core/format.h"

namespace quillmark::startup {
namespace {

std::optional<bool> ParseBool(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  // Exactly one of the two target pointers is set, and that is how Parse and PrintUsage tell a
  // switch from a text flag. The default is stored as text now, so later usage output still shows
  // it after Parse changes the target.
  flags_.push_back(Flag{std::move(name), std::move(usage), target, nullptr, *target ? "true" : "false"});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, target, *target});
}

// The pointer refers into flags_, so declaring another flag may invalidate it.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&name](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  auto fail = [&](const std::string& problem) {
    err << problem << '\n';
    PrintUsage(err);
    return Outcome::kError;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // The "--" itself is consumed and does not appear in Args.
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    // Splits at the first "=", so "-key-file=a=b" gives the name "key-file" and the value "a=b".
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Checked only after Find fails, so a declared "help" or "h" flag takes precedence.
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->boolean != nullptr) {
      // A switch never takes the next argument: in "-x false", x becomes true and "false" ends the
      // flags.
      const auto parsed = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!parsed) return fail("invalid boolean value " + core::Quote(*value) + " for -" + name + ": parse error");
      *flag->boolean = *parsed;
      continue;
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as it is, even when it starts with a dash.
      value = args[i++];
    }
    *flag->text = *value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorts pointers, leaving flags_ in declaration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out << "  -" << f->name;
    if (f->text != nullptr) out << " string";
    out << "\n    \t" << f->usage;
    if (f->text != nullptr && !f->default_text.empty()) out << " (default " << core::Quote(f->default_text) << ")";
    if (f->boolean != nullptr && f->default_text == "true") out << " (default true)";
    out << '\n';
  }
}

}  // namespace quillmark::startup
