/*
 * Turns an exception that nobody caught into log records and a process exit. Once installed, the
 * terminate handler passes the current exception to LogPanicAndExit, which describes it, captures
 * the stack and logs both through LogPanic. Only the null-exception path returns from there, and
 * the handler then aborts.
 */
#include "core/fault_logger.h"
#include "core/strings.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace quillmark::core {
namespace {

constexpr int kMaxFrames = 64;

// "binary(_ZN3foo3barEv+0x1c) [0x...]" -> "binary(foo::bar()+0x1c) [0x...]"
std::string Demangle(const std::string& frame) {
  // Needs a name between '(' and '+': "app(+0x1c)" has none and is returned unchanged, as is a
  // name the demangler refuses.
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
  if (status != 0 || !name) return frame;
  return frame.substr(0, open + 1) + name.get() + frame.substr(plus);
}

void TerminateHandler() {
  LogPanicAndExit(std::current_exception());
  std::abort();
}

}  // namespace

std::string DescribeFault(std::exception_ptr fault) {
  if (!fault) return "unknown fault";
  try {
    // Rethrowing is the way to reach the object behind an exception_ptr; the handlers then sort it
    // by type.
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown fault";
  }
}

std::string CurrentStack() {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // The strings live in the same malloc block as the array, so one free releases both. If that
  // allocation fails, the bare addresses are printed.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += symbols ? Demangle(symbols.get()[i]) : fmt::format("{}", frames[i]);
    text += '\n';
  }
  return text;
}

void LogPanic(std::string_view fault, std::string_view stack, Logger& logger) {
  logger.Log(Level::kError, fmt::format("panic occurred: {}", fault));
  std::string_view rest = TrimSpace(stack);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string line(rest.substr(0, end));
    // The search resumes behind the four blanks just inserted.
    for (std::size_t pos = line.find('\t'); pos != std::string::npos; pos = line.find('\t', pos + 4)) {
      line.replace(pos, 1, "    ");
    }
    logger.Log(Level::kError, line);
    // The last line has no newline after trimming, so the loop must end here.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

void LogPanicAndExit(std::exception_ptr fault) {
  if (!fault) return;
  LogPanic(DescribeFault(fault), CurrentStack());
  // _Exit need not flush stdio buffers, so pending output is written out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

void InstallFaultLogger() { std::set_terminate(&TerminateHandler); }

}  // namespace quillmark::core
