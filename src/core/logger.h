#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace quillmark::core {

// From most to least severe.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" otherwise.
std::string_view LevelName(Level level);
// Any letter case; "warn" is accepted beside "warning".
// Error text: not a valid log level: "<text>"
Result<Level> ParseLevel(std::string_view text);

// A JSON text written into the line as it is (lists, maps, records).
struct RawJson {
  std::string json;
};

// A field value in its JSON form: null, switch, number, text or pre-encoded JSON.
// An Error becomes its text.
class LogValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, RawJson>;

  LogValue() : v_(nullptr) {}
  LogValue(std::nullptr_t) : v_(nullptr) {}
  LogValue(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  LogValue(T n) : v_(static_cast<std::int64_t>(n)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  LogValue(T n) : v_(static_cast<std::uint64_t>(n)) {}
  LogValue(double d) : v_(d) {}
  LogValue(const char* s) : v_(std::string(s)) {}
  LogValue(std::string s) : v_(std::move(s)) {}
  LogValue(std::string_view s) : v_(std::string(s)) {}
  LogValue(const Error& e) : v_(e.Text()) {}
  LogValue(RawJson j) : v_(std::move(j)) {}

  const Storage& Get() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string key;
  LogValue value;
};

struct Record {
  TimePoint time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Field> fields;
};

// The one line format: {"time":..,"level":..,"msg":..,<fields sorted by key>}\n
class SortedJSONFormatter {
 public:
  static Result<std::string> Format(const Record& record);
};

// Destination of formatted lines. The logger serialises calls to Write.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Status Write(std::string_view line) = 0;
};

// Standard output, flushed after each line.
class StdoutWriter final : public LogWriter {
 public:
  Status Write(std::string_view line) override;
};

// Process-wide structured logger. Thread-safe: one lock guards the writer, so
// lines never interleave; the level is atomic.
class Logger {
 public:
  explicit Logger(Clock& clock);

  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= level_.load(); }

  // Replaces the destination; gives the previous one (tests restore it).
  std::shared_ptr<LogWriter> SetOutput(std::shared_ptr<LogWriter> writer);

  void Log(Level level, std::string_view message, std::vector<Field> fields = {});
  // Text written straight to the output, bypassing the formatter (raw HTTP traces).
  void WriteRaw(std::string_view text);

 private:
  Clock& clock_;
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  std::mutex mutex_;
  std::shared_ptr<LogWriter> writer_;
};

Logger& DefaultLogger();

inline void LogError(std::string_view msg, std::vector<Field> fields = {}) {
  DefaultLogger().Log(Level::kError, msg, std::move(fields));
}
inline void LogWarn(std::string_view msg, std::vector<Field> fields = {}) {
  DefaultLogger().Log(Level::kWarning, msg, std::move(fields));
}
inline void LogInfo(std::string_view msg, std::vector<Field> fields = {}) {
  DefaultLogger().Log(Level::kInfo, msg, std::move(fields));
}
inline void LogDebug(std::string_view msg, std::vector<Field> fields = {}) {
  DefaultLogger().Log(Level::kDebug, msg, std::move(fields));
}
inline void LogTrace(std::string_view msg, std::vector<Field> fields = {}) {
  DefaultLogger().Log(Level::kTrace, msg, std::move(fields));
}

// Standard output, the sorted JSON formatter, level info: the state before any configuration.
void SetupWithoutConfig();

// Collects lines in memory; for tests.
class MemoryWriter final : public LogWriter {
 public:
  Status Write(std::string_view line) override;
  std::vector<std::string> Lines();
  std::string Text();

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace quillmark::core
