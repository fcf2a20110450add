#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillmark::core {

using Duration = std::chrono::nanoseconds;

// Parses a duration text: one or more decimal numbers (fractions allowed), each
// followed by a unit of ns, us (or µs), ms, s, m, h; an optional leading sign;
// "0" alone. A bare number is refused: time: missing unit in duration "30".
Result<Duration> ParseDuration(std::string_view text);

// The text form used in logs and messages: "1h30m0s", "1m0s", "500ms", "1.5s", "0s".
std::string FormatDuration(Duration d);

}  // namespace quillmark::core
