#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/logger.h"

namespace quillmark::core {

// The text of a fault: what() of a standard exception, the text of a thrown
// string, otherwise "unknown fault".
std::string DescribeFault(std::exception_ptr fault);

// The current call stack, one frame a line, names demangled where known.
std::string CurrentStack();

// Logs, at error level, "panic occurred: <fault>" and then every line of
// `stack` as its own record (trimmed, tabs as four blanks).
void LogPanic(std::string_view fault, std::string_view stack, Logger& logger = DefaultLogger());

// Does nothing when `fault` is null. Otherwise logs it with the current call
// stack and ends the process at once with status 1 (no destructors run, so
// threads still running cannot race with teardown).
void LogPanicAndExit(std::exception_ptr fault);

// Makes LogPanicAndExit the std::terminate handler, so an exception escaping
// main or any thread is logged, with the stack where it was thrown, before the
// process ends. A terminate without an exception keeps the default abort.
void InstallFaultLogger();

}  // namespace quillmark::core
