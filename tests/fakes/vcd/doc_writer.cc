/*
 * Builds one XML or JSON document in a single string, driven by one sequence of calls. A stack of
 * frames remembers what is open: XML frames know whether their start tag can still take
 * attributes, and JSON frames count members so that commas fall between them. Root comes first,
 * attributes come before the children of an element, and Finish closes the rest and gives the
 * string away. Leaves write themselves whole and never enter the stack.
 */
#include "fakes/vcd/doc_writer.h"

#include <cctype>

#include <fmt/format.h>

#include "core/format.h"

namespace quillmark::fakes::vcd {

namespace {

constexpr std::string_view kNamespaces =
    " xmlns=\"http://www.vmware.com/vcloud/v1.5\""
    " xmlns:vmext=\"http://www.vmware.com/vcloud/extension/v1.5\""
    " xmlns:ovf=\"http://schemas.dmtf.org/ovf/envelope/1\""
    " xmlns:vssd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData\""
    " xmlns:rasd=\"http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData\""
    " xmlns:vmw=\"http://www.vmware.com/schema/ovf\""
    " xmlns:vcloud=\"http://www.vmware.com/vcloud/v1.5\"";

// "vmext:VimServerReference" -> "vimServerReference"
std::string JsonName(std::string_view element) {
  if (const auto colon = element.find(':'); colon != std::string_view::npos) element.remove_prefix(colon + 1);
  std::string key(element);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values.
  if (!key.empty()) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return key;
}

}  // namespace

std::string_view Suffix(Format format) { return format == Format::kXml ? "+xml" : "+json"; }

// Appends to out and keeps what is there. For "a<b" the loop copies "a", adds the entity and sets
// run to 2; the last append then copies "b".
void AppendXmlEscaped(std::string& out, std::string_view text) {
  // Runs without special characters go in whole: large documents are mostly such runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '&' && c != '<' && c != '>' && c != '"' && c != '\'') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += "&apos;"; break;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

DocWriter::DocWriter(Format format, std::size_t reserve, bool rebind_prefixes)
    : format_(format), rebind_(rebind_prefixes) {
  out_.reserve(reserve);
}

void DocWriter::Root(std::string_view element) {
  if (Xml()) {
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<";
    out_ += element;
    out_ += kNamespaces;
    stack_.push_back({std::string(element), false, true, 0});
  } else {
    out_ += '{';
    stack_.push_back({std::string(element), false, false, 0});
  }
}

void DocWriter::CloseStartTag() {
  if (!stack_.empty() && stack_.back().tag_open) {
    out_ += '>';
    stack_.back().tag_open = false;
  }
}

void DocWriter::JsonKey(std::string_view name) {
  Frame& top = stack_.back();
  // The count rises in lists too, although items get no key: the first item sees 0 and writes no
  // comma, the second sees 1 and does.
  if (top.members++ > 0) out_ += ',';
  if (top.list) return;
  out_ += '"';
  out_ += name;
  out_ += "\":";
}

// The caller must keep the returned name for the end tag, since rebinding can change it. In XML
// the new tag is left without its '>'.
std::string DocWriter::OpenChild(std::string_view element) {
  if (!Xml()) {
    JsonKey(JsonName(element));
    return std::string(element);
  }
  CloseStartTag();
  out_ += '<';
  if (!rebind_) {
    out_ += element;
    return std::string(element);
  }
  const auto colon = element.find(':');
  if (colon == std::string_view::npos) {
    out_ += element;
    out_ += " xmlns=\"http://www.vmware.com/vcloud/v1.5\"";
    return std::string(element);
  }
  // The URI of the prefix as the root declares it.
  const std::string declared = " xmlns:" + std::string(element.substr(0, colon)) + "=\"";
  // The leading space and the trailing equals sign and quote make the search match a whole prefix,
  // not part of a longer one.
  const auto at = kNamespaces.find(declared);
  // A prefix the root does not declare is written as given, with no declaration added.
  if (at == std::string_view::npos) {
    out_ += element;
    return std::string(element);
  }
  const auto uri_start = at + declared.size();
  const std::string_view uri = kNamespaces.substr(uri_start, kNamespaces.find('"', uri_start) - uri_start);
  // The counter runs for the whole document, so no two elements share a prefix: the first rebound
  // one gets n1, the next n2.
  const std::string prefix = "n" + std::to_string(++fresh_prefixes_);
  std::string name = prefix + ":" + std::string(element.substr(colon + 1));
  out_ += name;
  out_ += " xmlns:" + prefix + "=\"" + std::string(uri) + "\"";
  return name;
}

void DocWriter::Begin(std::string_view element) {
  std::string name = OpenChild(element);
  if (!Xml()) out_ += '{';
  stack_.push_back({std::move(name), false, Xml(), 0});
}

// Needs an open frame. The frame is copied because pop_back destroys it before its name is used.
// In XML, a tag that is still open had no children and becomes self-closing.
void DocWriter::End() {
  const Frame top = stack_.back();
  stack_.pop_back();
  if (!Xml()) {
    out_ += '}';
    return;
  }
  if (top.tag_open) {
    out_ += "/>";
    return;
  }
  out_ += "</";
  out_ += top.element;
  out_ += '>';
}

void DocWriter::BeginList(std::string_view json_key) {
  if (Xml()) {
    // The parent's tag must be closed now: the list frame is about to cover the parent, and
    // CloseStartTag looks only at the top frame.
    CloseStartTag();
    stack_.push_back({{}, true, false, 0});
    return;
  }
  JsonKey(json_key);
  out_ += '[';
  stack_.push_back({{}, true, false, 0});
}

void DocWriter::EndList() {
  stack_.pop_back();
  if (!Xml()) out_ += ']';
}

void DocWriter::Attr(std::string_view name, std::string_view value) {
  if (Xml()) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    AppendXmlEscaped(out_, value);
    out_ += '"';
    return;
  }
  JsonKey(JsonName(name));
  core::AppendJsonString(out_, value, false);
}

void DocWriter::AttrNull(std::string_view name) {
  if (Xml()) return;
  JsonKey(JsonName(name));
  out_ += "null";
}

void DocWriter::AttrInt(std::string_view name, std::int64_t value) {
  if (Xml()) {
    // 24 characters are enough: the longest 64-bit value, with its minus sign, takes 20.
    char digits[24];
    const auto end = fmt::format_to(digits, "{}", value);
    return Attr(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  JsonKey(JsonName(name));
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void DocWriter::AttrBool(std::string_view name, bool value) {
  if (Xml()) return Attr(name, value ? "true" : "false");
  JsonKey(JsonName(name));
  out_ += value ? "true" : "false";
}

// With quoted false, raw goes into JSON untouched, so it must already be a valid JSON literal, as
// the digits from Int and the words from Bool are. XML ignores the flag.
void DocWriter::Leaf(std::string_view element, std::string_view raw, bool quoted) {
  if (Xml()) {
    const std::string name = OpenChild(element);
    out_ += '>';
    AppendXmlEscaped(out_, raw);
    out_ += "</";
    out_ += name;
    out_ += '>';
    return;
  }
  JsonKey(JsonName(element));
  if (quoted) {
    core::AppendJsonString(out_, raw, false);
  } else {
    out_ += raw;
  }
}

void DocWriter::Text(std::string_view element, std::string_view value) { Leaf(element, value, true); }
void DocWriter::Int(std::string_view element, std::int64_t value) {
  char digits[24];
  const auto end = fmt::format_to(digits, "{}", value);
  Leaf(element, std::string_view(digits, static_cast<std::size_t>(end - digits)), false);
}
void DocWriter::Bool(std::string_view element, bool value) { Leaf(element, value ? "true" : "false", false); }

std::string DocWriter::Finish() {
  while (!stack_.empty()) {
    if (stack_.back().list) {
      EndList();
    } else {
      End();
    }
  }
  if (Xml()) out_ += '\n';
  // out_ is a member, so without std::move the text would be copied. The writer is spent
  // afterwards.
  return std::move(out_);
}

}  // namespace quillmark::fakes::vcd
