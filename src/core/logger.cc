/*
 * Formats log records as single JSON lines and passes them to a replaceable writer. Logger::Log
 * filters by level, has SortedJSONFormatter build the line, then writes it under the logger's
 * lock, the same lock that SetOutput and WriteRaw take. When formatting or writing fails, the
 * report goes to standard error, since Log has no return value.
 */
#include "core/logger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "core/format.h"
#include "core/strings.h"

namespace quillmark::core {
namespace {

// The position of each name is the numeric value of its Level; LevelName and ParseLevel both rely
// on this order.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

Status AppendValue(std::string& out, const LogValue& value) {
  return std::visit(
      [&out](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no form for NaN or infinity. The failure makes Format give up the whole line,
          // so a partly built one is never returned.
          if (!std::isfinite(v)) return Fail("json: unsupported value: " + fmt::format("{}", v));
          // Shortest form that reads back to the same value.
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else {
          out += v.json;
        }
        return {};
      },
      value.Get());
}

}  // namespace

std::string_view LevelName(Level level) {
  // A negative value turns into a huge index here and so ends as "unknown" too.
  const auto i = static_cast<std::size_t>(level);
  if (i < std::size(kLevelNames)) return kLevelNames[i];
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  const std::string lower = ToLower(text);
  if (lower == "warn") return Level::kWarning;
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return Fail("not a valid log level: " + Quote(text));
}

Result<std::string> SortedJSONFormatter::Format(const Record& record) {
  std::string out;
  out.reserve(128 + record.message.size());
  out += "{\"time\":\"";
  out += FormatRFC3339Nano(record.time, /*local=*/true);
  out += "\",\"level\":\"";
  out += LevelName(record.level);
  out += "\",\"msg\":";
  AppendJsonString(out, record.message);

  std::vector<const Field*> sorted;
  sorted.reserve(record.fields.size());
  for (const auto& f : record.fields) sorted.push_back(&f);
  // Sorts pointers, leaving the record unchanged. Keys compare by byte, so "Z" comes before "a";
  // fields with equal keys are all written, in the order given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  for (const Field* f : sorted) {
    out += ",\"";
    out += f->key;
    out += "\":";
    if (auto st = AppendValue(out, f->value); !st) {
      return Fail(Error::WrapFull(fmt::format("failed to serialize field '{}', error: {}", f->key, st.error().Text()),
                                  st.error()));
    }
  }
  out += "}\n";
  return out;
}

Status StdoutWriter::Write(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return Fail("failed to write to stdout");
  std::fflush(stdout);
  return {};
}

Logger::Logger(Clock& clock) : clock_(clock), writer_(std::make_shared<StdoutWriter>()) {}

std::shared_ptr<LogWriter> Logger::SetOutput(std::shared_ptr<LogWriter> writer) {
  std::lock_guard lock(mutex_);
  // After the swap the parameter holds the old writer. Returning it means it is not destroyed
  // while the lock is held. The new writer must not be null, as Log and WriteRaw call it
  // unchecked.
  std::swap(writer_, writer);
  return writer;
}

void Logger::Log(Level level, std::string_view message, std::vector<Field> fields) {
  // Lower numbers are more severe: at kInfo (4) a kWarning (3) passes, while a kDebug (5) returns
  // before the clock is read or anything is formatted.
  if (!Enabled(level)) return;
  Record record{clock_.Now(), level, std::string(message), std::move(fields)};
  auto line = SortedJSONFormatter::Format(record);
  if (!line) {
    std::fprintf(stderr, "Failed to obtain reader, %s\n", line.error().Text().c_str());
    return;
  }
  // Taken only after formatting, so threads do not wait for each other's formatting; lines may
  // therefore land slightly out of time order.
  std::lock_guard lock(mutex_);
  if (auto st = writer_->Write(*line); !st) {
    // The record itself is kept, on standard error.
    std::fprintf(stderr, "Failed to write to log, %s\n", st.error().Text().c_str());
    std::fwrite(line->data(), 1, line->size(), stderr);
  }
}

void Logger::WriteRaw(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto st = writer_->Write(text); !st) {
    std::fprintf(stderr, "Failed to write to log, %s\n", st.error().Text().c_str());
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

Logger& DefaultLogger() {
  // Built on the first call; the language makes this initialisation thread-safe.
  static Logger logger(SystemClock());
  return logger;
}

void SetupWithoutConfig() {
  DefaultLogger().SetOutput(std::make_shared<StdoutWriter>());
  DefaultLogger().SetLevel(Level::kInfo);
}

Status MemoryWriter::Write(std::string_view line) {
  // A lock of its own, because Lines and Text are called directly and do not hold the logger's
  // lock.
  std::lock_guard lock(mutex_);
  text_.append(line);
  return {};
}

std::vector<std::string> MemoryWriter::Lines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text_.size()) {
    const std::size_t end = text_.find('\n', start);
    // Text without a final newline still counts as a line, while a final newline adds no empty
    // one: "a\nb" and "a\nb\n" both give two lines.
    if (end == std::string::npos) {
      lines.push_back(text_.substr(start));
      break;
    }
    lines.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string MemoryWriter::Text() {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace quillmark::core
