/*
 * Turns duration texts into nanosecond counts and back. Parsing adds up number-and-unit pairs in
 * unsigned arithmetic, checking the range before or right after each step so that nothing wraps.
 * Formatting works from the right: digits and units are written backwards from the end of a fixed
 * buffer, and each helper takes the current start and returns the new one.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

#include "core/format.h"

namespace quillmark::core {
namespace {

Error Invalid(std::string_view text) { return Error("time: invalid duration " + Quote(text)); }

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

// Writes v's decimal digits into buf ending at w, with `prec` fractional digits
// (trailing zeros dropped), and returns the new start.
std::size_t FormatFrac(char* buf, std::size_t w, std::uint64_t v, int prec, std::uint64_t* rest) {
  // Turns true at the first non-zero digit from the right, which drops trailing zeros. For v =
  // 1500000000 and prec 9 it writes ".5" and leaves 1 in rest; a fraction of all zeros writes no
  // point either.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign, so "+0" and "-0" pass as well, while "00" is refused for its missing
  // unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(Invalid(text));
  std::uint64_t total = 0;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  while (!s.empty()) {
    if (!(s.front() == '.' || (s.front() >= '0' && s.front() <= '9'))) return Fail(Invalid(text));
    std::uint64_t whole = 0;
    bool had_whole = false;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      // Keeps whole * 10 + 9 within kMax, whatever the next digit is.
      if (whole > (kMax - 9) / 10) return Fail(Invalid(text));
      whole = whole * 10 + static_cast<std::uint64_t>(s.front() - '0');
      had_whole = true;
      s.remove_prefix(1);
    }
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        // Digits beyond what fits are read but ignored: they cost precision and are no error.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s.front() - '0');
          scale *= 10;
        }
        had_frac = true;
        s.remove_prefix(1);
      }
    }
    if (!had_whole && !had_frac) return Fail(Invalid(text));
    // The unit runs up to the next digit or point, which is how "1h30m" splits. Anything else in
    // between becomes part of the name, so "1h-30m" fails on the unit "h-".
    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && (s[unit_len] < '0' || s[unit_len] > '9')) ++unit_len;
    if (unit_len == 0) return Fail(Error("time: missing unit in duration " + Quote(text)));
    const std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(Error("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(text)));
    }
    // Divides rather than multiplies, so the test itself cannot overflow.
    if (whole > kMax / unit->nanos) return Fail(Invalid(text));
    std::uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10: 5 * (3600 s / 10) adds 1800 s to the whole hour.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMax) return Fail(Invalid(text));
    }
    // Both terms are at most kMax, so the sum fits in 64 unsigned bits and the check after it is
    // reliable.
    total += v;
    if (total > kMax) return Fail(Invalid(text));
  }
  // total is at most kMax here, so negating it cannot overflow.
  const auto signed_total = static_cast<std::int64_t>(total);
  return Duration(negative ? -signed_total : signed_total);
}

std::string FormatDuration(Duration d) {
  // The longest text, that of the most negative count, is "-2562047h47m16.854775808s", 25
  // characters.
  char buf[32];
  std::size_t w = sizeof(buf);
  const std::int64_t ns = d.count();
  const bool negative = ns < 0;
  // Negated as unsigned because the most negative count has no positive signed counterpart.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (u < 1'000'000'000) {
    // Below one second: the largest sub-second unit, with a fraction.
    int prec = 0;
    if (u == 0) return "0s";
    --w;
    buf[w] = 's';
    --w;
    if (u < 1'000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      // 1500 ns takes this branch: three fractional digits give ".5", the rest is 1, and the text
      // is "1.5µs".
      prec = 3;
      // U+00B5 micro sign, as two bytes.
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec, &u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From here u counts seconds, then minutes, then hours. For 5400 s this writes "0s", "30m" and
    // "1h" from right to left; 60 s stops after the minutes as "1m0s".
    w = FormatFrac(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace quillmark::core
