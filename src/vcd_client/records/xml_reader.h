#pragma once

// Private to the records library: a pull reader over one XML document, for the
// decoder that fills records without building a tree.
//
// It reads the part of XML that replies use: elements, attributes, the five
// named entities and character references, CDATA sections, comments, and
// processing instructions before and after the root. Anything else (a document
// type declaration, an unknown entity, text outside the root, a NUL byte, a
// non-ASCII name, ...) makes it fail, and so do the syntax errors of the tree
// parser; the caller then hands the document to the tree decoder, which has the
// last word on what is accepted and on every error message. So the reader may
// refuse more than the tree parser, never less. Values come out as the tree
// parser gives them: line ends normalised, attribute white space turned into
// spaces, references replaced.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::vcd_records {

// An attribute of the last start tag, as it stands in the document.
struct XmlAttr {
  std::string_view name;
  std::string_view raw;
  std::uint32_t colon;  // offset of the first ':' in the name, kNoColon when none
  bool plain;           // nothing to replace: the raw text is the value
  bool declaration;     // "xmlns" or "xmlns:..."
};

inline constexpr std::uint32_t kNoColon = UINT32_MAX;

class XmlReader {
 public:
  enum class Token : std::uint8_t { kStart, kEnd, kText, kCData, kFail };

  explicit XmlReader(std::string_view document) : p_(document.data()), end_(document.data() + document.size()) {
    attrs_.reserve(16);
    open_.reserve(32);
  }

  // Reads up to the root's start tag (which the next Next() returns); false
  // when the prolog holds anything but white space, comments and processing
  // instructions.
  bool Begin();
  // The next token inside the open elements. A self-closing tag gives kStart,
  // then kEnd. Comments are skipped.
  Token Next();
  // After the root's end: true when only white space, comments and processing
  // instructions follow.
  bool Finish();
  // Reads past the end of the element whose kStart was just returned.
  bool SkipElement();
  // When the element whose kStart was just returned holds nothing but
  // character data without references or CRs (or nothing at all), gives that
  // text and reads past its end; otherwise false, and nothing is read.
  bool SimpleText(std::string_view* text);

  // Of the last kStart.
  std::string_view name() const { return name_; }
  std::uint32_t name_colon() const { return name_colon_; }  // as XmlAttr::colon
  const std::vector<XmlAttr>& attrs() const { return attrs_; }
  // Of the last kText or kCData.
  std::string_view text() const { return text_; }
  bool text_plain() const { return text_plain_; }
  // kText only: white space only, and followed by an end tag.
  bool text_space() const { return text_space_; }
  bool text_before_end() const { return text_before_end_; }

  // Append the value of raw character data, CDATA content or an attribute
  // value; false for a reference this reader does not take.
  static bool AppendText(std::string& out, std::string_view raw);
  static void AppendCData(std::string& out, std::string_view raw);
  static bool AppendAttr(std::string& out, std::string_view raw);

 private:
  bool StartTag();
  bool EndTag();
  bool SkipComment();
  bool SkipInstruction();
  bool SkipMisc();

  const char* p_;
  const char* end_;
  std::string_view name_;
  std::uint32_t name_colon_ = kNoColon;
  std::vector<XmlAttr> attrs_;
  std::vector<std::string_view> open_;
  bool pending_end_ = false;
  std::string_view text_;
  bool text_plain_ = true;
  bool text_space_ = false;
  bool text_before_end_ = false;
};

}  // namespace quillmark::vcd_records
