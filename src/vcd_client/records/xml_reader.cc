/*
 * Turns one XML document into tokens by moving a single cursor, p_, from front to back without
 * copying: names, raw values and text come out as views into the document, so its bytes must
 * outlive them. Begin passes the prolog, Next or its shortcuts SimpleText and SkipElement walk the
 * elements, and Finish checks what follows the root. The stack open_ holds the names of the
 * elements still open, and pending_end_ marks a self-closing tag whose end is still owed. The
 * static Append functions turn raw views into values as a separate step.
 */
#include "vcd_client/records/xml_reader.h"

#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/format.h"

namespace quillmark::vcd_records {
namespace {

// Byte classes, one bit each.
constexpr std::uint8_t kNameStart = 1;  // ASCII only: a non-ASCII name is left to the tree parser
constexpr std::uint8_t kNameChar = 2;
constexpr std::uint8_t kSpace = 4;
constexpr std::uint8_t kTextStop = 8;      // '<' and NUL end character data
constexpr std::uint8_t kTextSpecial = 16;  // '&' and CR change character data
constexpr std::uint8_t kAttrSpecial = 32;  // '&', TAB, LF, CR change attribute values; NUL and quotes end them

// Built at compile time, so a class test is one load and a mask. A byte can hold several classes:
// CR gets 4 | 16 | 32 = 52.
constexpr std::array<std::uint8_t, 256> MakeClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kNameStart | kNameChar;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kNameStart | kNameChar;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kNameChar;
  t['_'] |= kNameStart | kNameChar;
  t[':'] |= kNameStart | kNameChar;
  t['-'] |= kNameChar;
  t['.'] |= kNameChar;
  for (unsigned char c : {' ', '\t', '\r', '\n'}) t[c] |= kSpace;
  t['<'] |= kTextStop;
  t[0] |= kTextStop | kAttrSpecial;
  t['&'] |= kTextSpecial | kAttrSpecial;
  t['\r'] |= kTextSpecial | kAttrSpecial;
  t['\t'] |= kAttrSpecial;
  t['\n'] |= kAttrSpecial;
  t['"'] |= kAttrSpecial;
  t['\''] |= kAttrSpecial;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = MakeClasses();

// The cast matters where char is signed: byte 0xC3 would otherwise become a negative index.
inline std::uint8_t ClassOf(char c) { return kClass[static_cast<unsigned char>(c)]; }

// The first byte at or after `p` of class `stop`; sixteen bytes per step where
// the processor allows (values and character data are mostly long plain runs).
template <std::uint8_t kStop>
const char* ScanTo(const char* p, const char* end) {
#ifdef __SSE2__
  // The comparisons below repeat the kTextStop and kAttrSpecial sets by hand, so a byte added to
  // either class in MakeClasses must be added here too, or the wide step passes over it. The loop
  // condition keeps the load inside the document; a tail under 16 bytes goes to the byte loop.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_cmpeq_epi8(v, _mm_setzero_si128());
    if constexpr (kStop == kTextStop) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    } else {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
      // TAB, LF and CR: the only bytes below 0x0E that a document may hold besides NUL.
      hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x0E)));
    }
    const int mask = _mm_movemask_epi8(hit);
    if (mask == 0) {
      p += 16;
      continue;
    }
    // Bytes from 0x80 compare as negative: a hit may be none.
    const char* q = p + __builtin_ctz(static_cast<unsigned>(mask));
    if (ClassOf(*q) & kStop) return q;
    // After a false hit the next load starts one byte further on, so the rest of this block is
    // examined again and no stop is missed.
    p = q + 1;
  }
#endif
  while (p != end && !(ClassOf(*p) & kStop)) ++p;
  return p;
}

const char* SkipSpace(const char* p, const char* end) {
  while (p != end && (ClassOf(*p) & kSpace)) ++p;
  return p;
}

const char* SkipName(const char* p, const char* end) {
  while (p != end && (ClassOf(*p) & kNameChar)) ++p;
  return p;
}

// As SkipName, noting the offset of the first colon.
const char* ScanName(const char* p, const char* end, std::uint32_t* colon) {
  const char* start = p;
  *colon = kNoColon;
  for (; p != end && (ClassOf(*p) & kNameChar); ++p) {
    // Just the first colon counts: "xmlns:a" gives 5, "a:b:c" gives 1.
    if (*p == ':' && *colon == kNoColon) *colon = static_cast<std::uint32_t>(p - start);
  }
  return p;
}

bool StartsWith(const char* p, const char* end, std::string_view s) {
  return static_cast<std::size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

// The terminator `s` searched from `p`; nullptr when missing or when a NUL
// comes first (the tree parser stops at a NUL).
const char* Find(const char* p, const char* end, std::string_view s) {
  const std::string_view rest(p, static_cast<std::size_t>(end - p));
  const auto at = rest.find(s);
  if (at == std::string_view::npos) return nullptr;
  // Looks at the bytes before the terminator only; a NUL further on is met by a later read.
  if (std::memchr(p, 0, at) != nullptr) return nullptr;
  return p + at;
}

// The reference at `p` (at '&') appended to `out`; the position after it, or
// nullptr for a reference the tree parser would keep as text or turn into
// something that is not a character (NUL, surrogates, beyond U+10FFFF).
const char* AppendReference(std::string& out, const char* p, const char* end) {
  static constexpr struct {
    std::string_view name;
    char value;
  } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& e : kNamed) {
    if (StartsWith(p, end, e.name)) {
      out += e.value;
      return p + e.name.size();
    }
  }
  // The names above include the semicolon, so "&amp" without one also ends up here and is refused.
  if (!StartsWith(p, end, "&#")) return nullptr;
  p += 2;
  const bool hex = p != end && *p == 'x';
  if (hex) ++p;
  std::uint32_t cp = 0;
  int digits = 0;
  for (; p != end && *p != ';'; ++p, ++digits) {
    // Seven digits at most keep cp within 32 bits: the largest values are 0xFFFFFFF and 9999999.
    // An eighth digit is refused even when leading zeros keep the number small.
    if (digits == 7) return nullptr;
    const char c = *p;
    if (c >= '0' && c <= '9') {
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(c - '0');
    } else if (hex && (c | ' ') >= 'a' && (c | ' ') <= 'f') {
      // OR with a space folds A-F to lower case. "&#x4A;" gives 4, then 4 * 16 + 10 = 74, the
      // letter J.
      cp = cp * 16 + static_cast<std::uint32_t>((c | ' ') - 'a' + 10);
    } else {
      return nullptr;
    }
  }
  // Refuses a reference without its semicolon and one without digits, "&#;".
  if (p == end || digits == 0) return nullptr;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return nullptr;
  core::AppendUtf8(out, cp);
  return p + 1;
}

}  // namespace

// Copies plain runs whole and stops just at '&' and CR. Characters from references are not looked
// at again, so "&#13;" stays a CR while a literal CR LF becomes one LF. On false, `out` keeps what
// was appended before the bad reference.
bool XmlReader::AppendText(std::string& out, std::string_view raw) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p != end) {
    const char* run = p;
    while (p != end && *p != '&' && *p != '\r') ++p;
    out.append(run, p);
    if (p == end) break;
    if (*p == '\r') {
      out += '\n';
      ++p;
      if (p != end && *p == '\n') ++p;
      continue;
    }
    p = AppendReference(out, p, end);
    if (p == nullptr) return false;
  }
  return true;
}

// '&' is ordinary text in a CDATA section, so line ends are all there is to change and this cannot
// fail.
void XmlReader::AppendCData(std::string& out, std::string_view raw) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p != end) {
    const char* run = p;
    while (p != end && *p != '\r') ++p;
    out.append(run, p);
    if (p == end) break;
    out += '\n';
    ++p;
    if (p != end && *p == '\n') ++p;
  }
}

bool XmlReader::AppendAttr(std::string& out, std::string_view raw) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !(ClassOf(*p) & kAttrSpecial)) ++p;
    out.append(run, p);
    if (p == end) break;
    switch (*p) {
      // A CR LF pair gives one space, not two. A line feed written as "&#10;" takes the '&' branch
      // instead and stays a line feed.
      case '\r':
        out += ' ';
        ++p;
        if (p != end && *p == '\n') ++p;
        break;
      case '\n':
      case '\t':
        out += ' ';
        ++p;
        break;
      case '&':
        p = AppendReference(out, p, end);
        if (p == nullptr) return false;
        break;
      default:  // the other quote
        out += *p++;
    }
  }
  return true;
}

bool XmlReader::SkipComment() {
  // At "<!--"; the terminator may not overlap the opening.
  const char* close = Find(p_ + 4, end_, "-->");
  if (close == nullptr) return false;
  p_ = close + 3;
  return true;
}

bool XmlReader::SkipInstruction() {
  // At "<?": a target name, then anything up to "?>".
  const char* p = p_ + 2;
  if (p == end_ || !(ClassOf(*p) & kNameStart)) return false;
  p = SkipName(p, end_);
  const char* close = Find(p, end_, "?>");
  if (close == nullptr) return false;
  p_ = close + 2;
  return true;
}

bool XmlReader::SkipMisc() {
  for (;;) {
    p_ = SkipSpace(p_, end_);
    if (StartsWith(p_, end_, "<!--")) {
      if (!SkipComment()) return false;
    } else if (StartsWith(p_, end_, "<?")) {
      if (!SkipInstruction()) return false;
    } else {
      return true;
    }
  }
}

bool XmlReader::Begin() {
  if (!SkipMisc()) return false;
  // p_ stays on the '<' so that the first Next reads the root tag. A document type declaration is
  // refused here, because '!' is no name start.
  return end_ - p_ >= 2 && *p_ == '<' && (ClassOf(p_[1]) & kNameStart);
}

// The order counts: SkipMisc moves p_, so the comparison with end_ must come after it.
bool XmlReader::Finish() { return open_.empty() && !pending_end_ && SkipMisc() && p_ == end_; }

bool XmlReader::StartTag() {
  // At "<" and a name start.
  const char* p = p_ + 1;
  const char* name_end = ScanName(p, end_, &name_colon_);
  name_ = std::string_view(p, static_cast<std::size_t>(name_end - p));
  p = name_end;
  // The list is reused for each start tag, so a caller must take what it needs from attrs() before
  // reading on.
  attrs_.clear();
  for (;;) {
    if (p == end_) return false;
    const char c = *p;
    if (c == '>') {
      ++p;
      break;
    }
    if (c == '/') {
      if (end_ - p < 2 || p[1] != '>') return false;
      p += 2;
      // The element is still pushed on open_ below; whoever takes the owed end (Next or
      // SimpleText) pops it again.
      pending_end_ = true;
      break;
    }
    // An attribute, after white space.
    if (!(ClassOf(c) & kSpace)) return false;
    p = SkipSpace(p, end_);
    if (p == end_) return false;
    // White space before the close, as in "<a >": the top of the loop handles both endings.
    if (*p == '>' || *p == '/') continue;
    if (!(ClassOf(*p) & kNameStart)) return false;
    const char* attr = p;
    std::uint32_t colon;
    p = ScanName(p, end_, &colon);
    const std::string_view attr_name(attr, static_cast<std::size_t>(p - attr));
    p = SkipSpace(p, end_);
    if (p == end_ || *p != '=') return false;
    p = SkipSpace(p + 1, end_);
    if (p == end_ || (*p != '"' && *p != '\'')) return false;
    const char quote = *p++;
    const char* value = p;
    bool plain = true;
    for (;;) {
      p = ScanTo<kAttrSpecial>(p, end_);
      if (p == end_ || *p == 0) return false;
      if (*p == quote) break;
      // A quote of the other kind also stops the scan but is part of the value and needs no
      // replacing, so `plain` survives it.
      if (*p != '"' && *p != '\'') plain = false;
      ++p;
    }
    // "xmlns" and "xmlns:x" (colon at 5) are declarations; "xmlnsx" is an ordinary attribute.
    const bool declaration = attr_name.starts_with("xmlns") && (attr_name.size() == 5 || colon == 5);
    attrs_.push_back({attr_name, std::string_view(value, static_cast<std::size_t>(p - value)), colon, plain,
                      declaration});
    ++p;
    // After a value: white space, "/>" or ">".
    if (p == end_ || !((ClassOf(*p) & kSpace) || *p == '/' || *p == '>')) return false;
  }
  // The cursor and the stack change only once the whole tag has been accepted.
  p_ = p;
  open_.push_back(name_);
  return true;
}

bool XmlReader::EndTag() {
  // At "</".
  if (open_.empty()) return false;
  const char* p = p_ + 2;
  const char* name_end = SkipName(p, end_);
  // The whole name, prefix included, must equal the innermost open one, so crossed tags such as
  // "<a><b></a>" fail here.
  if (std::string_view(p, static_cast<std::size_t>(name_end - p)) != open_.back()) return false;
  p = SkipSpace(name_end, end_);
  if (p == end_ || *p != '>') return false;
  p_ = p + 1;
  open_.pop_back();
  return true;
}

XmlReader::Token XmlReader::Next() {
  // Must come before any reading: StartTag has already passed the "/>", so the bytes at p_ belong
  // to the parent element.
  if (pending_end_) {
    pending_end_ = false;
    open_.pop_back();
    return Token::kEnd;
  }
  for (;;) {
    if (p_ == end_) return Token::kFail;
    if (*p_ != '<') {
      const char* start = p_;
      const char* p = ScanTo<kTextStop>(p_, end_);
      // Text inside an element must be followed by a tag, so reaching the end is a failure. Two
      // bytes are needed because p[1] is read below.
      if (p == end_ || *p == 0 || end_ - p < 2) return Token::kFail;
      std::uint8_t any = 0;
      // The run holds at least one byte here, so the kSpace bit survives in `all` only when each
      // byte is white space.
      std::uint8_t all = 0xFF;
      for (const char* q = start; q != p; ++q) {
        const std::uint8_t cls = ClassOf(*q);
        any |= cls;
        all &= cls;
      }
      text_ = std::string_view(start, static_cast<std::size_t>(p - start));
      text_plain_ = !(any & kTextSpecial);
      text_space_ = (all & kSpace) != 0;
      text_before_end_ = p[1] == '/';
      p_ = p;
      return Token::kText;
    }
    if (end_ - p_ < 2) return Token::kFail;
    const char c = p_[1];
    if (c == '/') return EndTag() ? Token::kEnd : Token::kFail;
    if (ClassOf(c) & kNameStart) return StartTag() ? Token::kStart : Token::kFail;
    // A comment gives no token but still splits the text: "a<!-- -->b" comes out as two kText
    // tokens, which the caller has to join.
    if (StartsWith(p_, end_, "<!--")) {
      if (!SkipComment()) return Token::kFail;
      continue;
    }
    if (StartsWith(p_, end_, "<![CDATA[")) {
      const char* start = p_ + 9;
      const char* close = Find(start, end_, "]]>");
      if (close == nullptr) return Token::kFail;
      text_ = std::string_view(start, static_cast<std::size_t>(close - start));
      text_plain_ = text_.find('\r') == std::string_view::npos;
      // These two flags describe kText only. They are reset so that values from an earlier text do
      // not linger; a section of blanks does not count as white space.
      text_space_ = false;
      text_before_end_ = false;
      p_ = close + 3;
      return Token::kCData;
    }
    return Token::kFail;  // a processing instruction inside an element, a declaration, ...
  }
}

bool XmlReader::SimpleText(std::string_view* text) {
  if (pending_end_) {
    pending_end_ = false;
    open_.pop_back();
    *text = {};
    return true;
  }
  // The scan stops at the first '<', so a child element, comment or CDATA section fails the test
  // for '/' and leaves the work to Next.
  const char* lt = ScanTo<kTextStop>(p_, end_);
  if (end_ - lt < 2 || *lt == 0 || lt[1] != '/') return false;
  const std::string_view name = open_.back();
  const char* p = lt + 2;
  // "<=" also demands one byte after the name, which is read below as the expected '>'.
  if (static_cast<std::size_t>(end_ - p) <= name.size() || std::memcmp(p, name.data(), name.size()) != 0) {
    return false;
  }
  p += name.size();
  if (*p != '>') return false;  // white space or a longer name: the general path
  for (const char* q = p_; q != lt; ++q) {
    if (ClassOf(*q) & kTextSpecial) return false;
  }
  *text = std::string_view(p_, static_cast<std::size_t>(lt - p_));
  // State changes only after all checks, so after false the caller can go on with Next from the
  // same place. For "<n>abc</n>" the text is "abc" and p_ ends up behind "</n>".
  p_ = p + 1;
  open_.pop_back();
  return true;
}

bool XmlReader::SkipElement() {
  // Starts at 1 for the element already opened. With "<a><b/></a>" the depth goes 2, 1, 0; a
  // self-closing element ends on the first Next.
  std::size_t depth = 1;
  for (;;) {
    switch (Next()) {
      case Token::kStart: ++depth; break;
      case Token::kEnd:
        if (--depth == 0) return true;
        break;
      case Token::kFail: return false;
      default: break;
    }
  }
}

}  // namespace quillmark::vcd_records
