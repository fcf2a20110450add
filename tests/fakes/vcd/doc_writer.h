#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::fakes::vcd {

enum class Format { kXml, kJson };

// Media-type suffix of a format: "+xml" or "+json".
std::string_view Suffix(Format format);

// Writes one document of the legacy API in either form from the same calls, so
// every document is described once. XML: elements named as given (prefixed
// names keep their prefix), attributes on the element. JSON: the element name
// without its prefix and with a lower-case first letter is the key; attributes are
// keys too; lists must be opened with BeginList, which names the JSON array (XML
// writes nothing for it). Not thread-safe; one writer per document.
class DocWriter {
 public:
  // With `rebind_prefixes`, XML elements declare their namespace again on
  // themselves: unprefixed ones the default namespace, prefixed ones under a
  // fresh prefix ("vmext:Foo" becomes "n3:Foo" with xmlns:n3 on it).
  explicit DocWriter(Format format, std::size_t reserve = 2048, bool rebind_prefixes = false);

  Format GetFormat() const { return format_; }
  bool Xml() const { return format_ == Format::kXml; }

  // The root element; declares the namespaces in XML.
  void Root(std::string_view element);
  // A child record, or an item when inside a list.
  void Begin(std::string_view element);
  void End();
  void BeginList(std::string_view json_key);
  void EndList();

  // Attributes; only directly after Begin or Root.
  void Attr(std::string_view name, std::string_view value);
  void AttrInt(std::string_view name, std::int64_t value);
  void AttrBool(std::string_view name, bool value);
  // JSON: the key with null, as the service writes absent members; XML: nothing.
  void AttrNull(std::string_view name);

  // Leaf elements holding a value.
  void Text(std::string_view element, std::string_view value);
  void Int(std::string_view element, std::int64_t value);
  void Bool(std::string_view element, bool value);

  // Closes whatever is still open and hands the text over.
  std::string Finish();

 private:
  struct Frame {
    std::string element;  // as written
    bool list = false;
    bool tag_open = false;  // XML: start tag not yet closed
    int members = 0;        // JSON: members written so far
  };

  // Writes "<name" (XML) or the key (JSON); gives the XML name as written.
  std::string OpenChild(std::string_view element);
  void CloseStartTag();
  void JsonKey(std::string_view name);
  void Leaf(std::string_view element, std::string_view raw, bool quoted);

  Format format_;
  bool rebind_ = false;
  int fresh_prefixes_ = 0;
  std::string out_;
  std::vector<Frame> stack_;
};

// Escaped for XML text and attribute values.
void AppendXmlEscaped(std::string& out, std::string_view text);

}  // namespace quillmark::fakes::vcd
