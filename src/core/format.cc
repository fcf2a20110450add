/*
 * Turns text and bytes into forms fit for logs, error texts and JSON, and parses integers and URL
 * queries. DecodeRune is the shared judge of valid UTF-8: Quote, ToValidUtf8 and AppendJsonString
 * step through their input with it, and where it returns 0 they deal with one byte and try again
 * at the next. The JSON path first asks NextJsonSpecial where the next byte that needs work is, so
 * plain runs are copied in bulk. ParseQuery splits a query and hands the parts to QueryUnescape.
 * No state is kept between calls.
 */
#include "core/format.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quillmark::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at text[i]; returns its length and code point,
// or length 0 when the bytes there are not valid UTF-8.
std::size_t DecodeRune(std::string_view text, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // The caller must pass an i below text.size(), since the lead byte is read without a check.
  const unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t n = 0;
  char32_t v = 0;
  // The smallest code point that needs n bytes; anything below it was encoded longer than
  // necessary.
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, and this test keeps the loop
  // below inside the text.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with v = 0x2, then gives 0x82, then
    // 0x20AC.
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below min 0x80), values past the Unicode range and
  // surrogates. *cp is left unwritten on failure.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}


bool IsPrintable(char32_t cp) {
  // Good enough for log and error texts: control characters and the
  // line/paragraph separators are escaped, everything else printed.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  // U+FEFF, the byte order mark, is escaped too, as it would be invisible in the output.
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeRune(text, i, &cp);
    if (n == 0) {
      const auto c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    i += n;
    // Each continue in this switch moves on to the next character of the loop; only the default
    // case reaches the printable test.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintable(cp)) {
      // Encoding again gives the very bytes that were read, because DecodeRune accepts only the
      // shortest form.
      AppendUtf8(out, cp);
    } else if (cp < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
  return out;
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // Plain char may be signed; without the cast a byte from 0x80 up could become a negative index
    // into kHex.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::optional<std::int64_t> ParseInt64(std::string_view text, std::string* error) {
  constexpr std::string_view kNotAnInteger = "is not an integer";
  constexpr std::string_view kOutOfRange = "is out of the range of 64-bit integers";
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off here because from_chars accepts none for an unsigned type. A second
  // sign, as in "+-5", therefore stays in digits and is refused as a stray character.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) -> std::optional<std::int64_t> {
    if (error) *error = fmt::format("{} {}", Quote(text), why);
    return std::nullopt;
  };
  if (digits.empty()) return fail(kNotAnInteger);
  // Parsed unsigned so that 9223372036854775808, the magnitude of the lowest int64, fits before
  // the sign is applied.
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars runs past all digits even when the value overflows, so stopping early points to a
  // stray character: "99999999999999999999x" is reported as not an integer rather than as out of
  // range.
  if (ptr != digits.data() + digits.size()) {
    // A stray character anywhere is a syntax error, even after an overflowing prefix.
    for (const char c : digits) {
      if (c < '0' || c > '9') return fail(kNotAnInteger);
    }
    return fail(kOutOfRange);
  }
  if (ec == std::errc::result_out_of_range) return fail(kOutOfRange);
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative && magnitude > kMaxPos) return fail(kOutOfRange);
  // The negative side reaches one further than the positive: -9223372036854775808 is accepted.
  if (negative && magnitude > kMaxPos + 1) return fail(kOutOfRange);
  // Subtracting in unsigned arithmetic wraps and the cast restores the sign: 5 becomes 2^64 - 5,
  // then -5. Negating a signed value instead would overflow for the lowest int64.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// The lead byte carries the length mark and the top bits, and each further byte carries six bits:
// U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9. The range of cp is not checked here.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeRune(text, i, &cp);
    if (n == 0) {
      // One U+FFFD per refused byte, so a cut-off E2 82 at the end yields two of them. The output
      // can thus grow to three times the input.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Bytes that AppendJsonString cannot copy as they are: controls, quote,
// backslash, non-ASCII, and with escape_html also < > &.
constexpr std::array<std::array<bool, 256>, 2> MakeJsonSpecial() {
  std::array<std::array<bool, 256>, 2> t{};
  for (int html = 0; html < 2; ++html) {
    for (int c = 0; c < 256; ++c) {
      t[html][c] = c >= 0x80 || c < 0x20 || c == '"' || c == '\\' || (html && (c == '<' || c == '>' || c == '&'));
    }
  }
  return t;
}
// Row 1 is used with escape_html, row 0 without. The tests in JsonSpecialMask must pick the same
// bytes as this table, or the result would depend on where a byte falls in the text.
constexpr auto kJsonSpecial = MakeJsonSpecial();

#ifdef __SSE2__
// One bit per special byte of the sixteen at `p`.
inline unsigned JsonSpecialMask(const char* p, bool escape_html) {
  // Sixteen bytes must be readable at p; no alignment is needed. Bit k of the result stands for
  // p[k].
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes from 0x80 up are negative, so one test covers both ends.
  __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if (escape_html) {
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Index of the first special byte at or after `i`, or text.size(). Looks at
// sixteen bytes per step: stored texts are mostly long runs of plain ASCII.
inline std::size_t NextJsonSpecial(std::string_view text, std::size_t i, bool escape_html) {
  const std::size_t n = text.size();
  const char* d = text.data();
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16) {
    // The lowest set bit belongs to the earliest special byte.
    if (const unsigned m = JsonSpecialMask(d + i, escape_html); m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
  if (n >= 16 && i < n) {
    // The last sixteen bytes again, overlapping what is known to be plain.
    const unsigned m = JsonSpecialMask(d + n - 16, escape_html) >> (16 - (n - i));
    return m != 0 ? i + static_cast<std::size_t>(__builtin_ctz(m)) : n;
  }
#endif
  // Byte by byte for texts under sixteen bytes, and for all texts when built without SSE2.
  const auto& special = kJsonSpecial[escape_html ? 1 : 0];
  while (i < n && !special[static_cast<unsigned char>(d[i])]) ++i;
  return i;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = NextJsonSpecial(text, 0, escape_html);
  if (run == text.size()) {
    // Most texts need no escape at all: quotes and text written in one step.
    const std::size_t at = out.size();
    const std::size_t total = at + text.size() + 2;
    // The size handed to the writer is not used: some library versions pass the new capacity.
    out.resize_and_overwrite(total, [&](char* p, std::size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, text.data(), text.size());
      p[total - 1] = '"';
      return total;
    });
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII goes out in runs.
    if (i != 0) run = NextJsonSpecial(text, i, escape_html);
    // After a run is copied, i stands on a special byte or at the end, so the next pass either
    // handles that byte or leaves the loop.
    if (run != i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    // Multi-byte: copy valid sequences, replace invalid bytes one at a time.
    char32_t cp = 0;
    const std::size_t n = DecodeRune(text, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(text.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

Result<std::string> QueryUnescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two characters must follow the percent sign; a shorter rest is quoted whole in the error.
      if (i + 2 >= text.size()) return Fail("invalid URL escape " + Quote(text.substr(i)));
      unsigned value = 0;
      const auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      // Both digits must be consumed: for "%4g" the parse stops after the 4 and p falls short.
      if (ec != std::errc() || p != text.data() + i + 3) return Fail("invalid URL escape " + Quote(text.substr(i, 3)));
      out.push_back(static_cast<char>(value));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (plus_is_space && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested before unescaping, so an encoded %3B is still allowed in a key or value. One bad pair
    // fails the whole query.
    if (pair.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Without "=" the whole pair is the key and the value is empty; "a=b=c" gives key "a" and
    // value "b=c".
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) return Fail(key.error());
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Fail(value.error());
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

}  // namespace quillmark::core
