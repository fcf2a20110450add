/*
 * Converts between documents and records through descriptor tables, so one set of walkers serves
 * every record type. MakeRecord builds a table from a field list; the decoders look names up in it
 * and call the field's value operations on the member's address. XML input first goes through a
 * streaming decoder that works on views into the document, and whatever that declines is decoded
 * again by the pugixml tree decoder, which also words the errors. Both keep a stack of namespace
 * declarations that must shrink back when an element ends. JSON decoding, stored JSON, XML
 * requests and time text are handled here too.
 */
#include "vcd_client/records/codec.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/format.h"
#include "core/peer_json.h"
#include "core/strings.h"
#include "vcd_client/records/decoders.h"
#include "vcd_client/records/descriptor.h"

namespace quillmark::vcd_records {
namespace {

// Offending texts in error messages are cut to this many bytes.
constexpr std::size_t kQuotedTextLimit = 64;

// The prefix "xml" is bound to this URI by the XML namespaces standard without a declaration, so
// both resolvers answer it before looking at the scope.
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

// A name cut at its colon. Both parts are views into the text they were cut from, so a QName must
// not outlive that text.
struct QName {
  std::string_view prefix;
  std::string_view local;
};

// Uses a colon position that the reader has already found, which spares a second search.
// "rasd:Address" with colon 4 gives "rasd" and "Address"; kNoColon gives an empty prefix.
QName SplitAt(std::string_view name, std::uint32_t colon) {
  if (colon == kNoColon) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// Cuts at the first colon, so "a:b:c" gives the prefix "a" and the local name "b:c".
QName Split(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

// A namespace declaration's prefix ("" for xmlns=), or nullopt for other attributes.
std::optional<std::string_view> DeclaredPrefix(std::string_view attr) {
  // The length test comes first so that index 5 below is in range. "xmlns" yields an empty prefix,
  // "xmlns:ovf" yields "ovf", and "xmlnsx" is an ordinary attribute.
  if (attr.size() < 5 || attr.compare(0, 5, "xmlns") != 0) return std::nullopt;
  if (attr.size() == 5) return std::string_view();
  if (attr[5] == ':') return attr.substr(6);
  return std::nullopt;
}

// The limit is tested before the push, so the scope holds at most kMaxNamespaceDeclarations
// entries. It counts the declarations of the open elements together, not those of one element.
core::Status PushDeclaration(XmlContext& ctx, std::string_view prefix, std::string_view uri) {
  if (ctx.scope.size() >= kMaxNamespaceDeclarations) {
    return core::Fail(fmt::format("more than {} namespace declarations in scope", kMaxNamespaceDeclarations));
  }
  ctx.scope.push_back({prefix, uri});
  return core::Ok();
}

// A failure may leave some of the node's declarations pushed. The caller restores the scope to its
// own mark in either case.
core::Status PushDeclarations(XmlContext& ctx, pugi::xml_node node) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (auto prefix = DeclaredPrefix(a.name())) {
      if (auto st = PushDeclaration(ctx, *prefix, a.value()); !st) return st;
    }
  }
  return core::Ok();
}

// URI bound to `prefix` where `node` stands: its own declarations first, then the scope.
std::string_view Resolve(const XmlContext& ctx, pugi::xml_node node, std::string_view prefix, bool own) {
  // `own` is true for an element whose declarations have not been pushed yet, and false once they
  // are in the scope.
  if (prefix == "xml") return kXmlNs;
  if (own) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      auto declared = DeclaredPrefix(a.name());
      if (declared && *declared == prefix) return a.value();
    }
  }
  // Searched from the back so that the innermost declaration of a prefix hides outer ones. An
  // unbound prefix gives an empty URI, as does a default namespace reset with xmlns="".
  for (auto it = ctx.scope.rbegin(); it != ctx.scope.rend(); ++it) {
    if (it->prefix == prefix) return it->uri;
  }
  return {};
}

bool ElementMatches(const XmlContext& ctx, pugi::xml_node node, const QName& q, std::string_view local,
                    std::string_view ns) {
  // Comparing local names first avoids a scope search for elements that cannot match. An empty
  // `ns` accepts the element whatever its namespace.
  if (q.local != local) return false;
  return ns.empty() || Resolve(ctx, node, q.prefix, /*own=*/true) == ns;
}

// Puts "Record.Field: " before the cause's text and keeps the cause itself wrapped inside the new
// error.
core::Error FieldError(const RecordDesc& desc, const FieldDesc& field, const core::Error& cause) {
  return core::Error::WrapFull(fmt::format("{}.{}: {}", desc.name, field.name, cause.Text()), cause);
}

core::Status DecodeField(const RecordDesc& desc, const FieldDesc& f, XmlContext& ctx, pugi::xml_node node,
                         void* record) {
  auto st = f.ops->from_element(ctx, node, f.member(record));
  // Scalars know nothing of the field they fill, so the name is added here. Errors of other values
  // pass unchanged, because a nested record has already named the field that failed.
  if (!st && f.ops->scalar) return core::Fail(FieldError(desc, f, st.error()));
  return st;
}

// Handles a field declared as "Parent>Child": `parent` is the element found by the first part, and
// its matching children are passed to the field one after another.
core::Status DecodePath(const RecordDesc& desc, const FieldDesc& f, XmlContext& ctx, pugi::xml_node parent,
                        void* record) {
  const std::size_t mark = ctx.scope.size();
  // The parent is not decoded as a record, so nobody else pushes its declarations; without this a
  // child using a prefix declared on the parent would not resolve.
  core::Status st = PushDeclarations(ctx, parent);
  for (pugi::xml_node c = parent.first_child(); c && st; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const QName q = Split(c.name());
    if (ElementMatches(ctx, c, q, f.local, f.wire.ns)) st = DecodeField(desc, f, ctx, c, record);
  }
  // Reached after a failure as well, because the loop stops on a failed status instead of
  // returning.
  ctx.scope.resize(mark);
  return st;
}

// On failure `bad_at` is the offset of the first byte of the offending sequence, not of the byte
// inside it that broke the rule. On success it is left untouched.
bool IsValidUtf8(std::string_view s, std::size_t* bad_at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII sixteen bytes at a time.
    while (i + 16 <= n) {
      std::uint64_t w[2];
      // Copying into integers avoids an unaligned read through a cast pointer.
      std::memcpy(w, p + i, 16);
      // The mask picks the top bit of each byte; one set bit means a non-ASCII byte among the
      // sixteen. The code below then advances by a single character, after which the fast loop is
      // tried again.
      if ((w[0] | w[1]) & 0x8080808080808080ull) break;
      i += 16;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The lead byte gives the length and the top bits of the code point. For E2 82 AC the length
    // is 3 and cp starts at 2; the two following bytes make it 130 and then 8364, which is U+20AC.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      *bad_at = i;
      // Lead bytes 0x80 to 0xBF and 0xF8 to 0xFF end here: the first are continuation bytes, the
      // others start no UTF-8 sequence.
      return false;
    }
    // A sequence cut off by the end of the text must be refused before the loop below reads its
    // continuation bytes.
    if (i + len > n) {
      *bad_at = i;
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        *bad_at = i;
        return false;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Bit patterns alone let through values that UTF-8 forbids: overlong forms such as C0 80,
    // which decodes to 0 in two bytes, surrogates, and code points above U+10FFFF.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      *bad_at = i;
      return false;
    }
    i += len;
  }
  return true;
}

// The gate in front of the tree, streaming and JSON decoders. Size is tested first, so an
// oversized document is refused without being scanned; one of exactly kMaxDocumentBytes passes.
core::Status CheckDocument(std::string_view document) {
  if (document.size() > kMaxDocumentBytes) {
    return core::Fail(fmt::format("document of {} bytes exceeds the limit of {} bytes", document.size(),
                                  kMaxDocumentBytes));
  }
  std::size_t bad_at = 0;
  if (!IsValidUtf8(document, &bad_at)) return core::Fail(fmt::format("invalid UTF-8 at offset {}", bad_at));
  return core::Ok();
}

std::string_view JsonTypeName(const JsonValue& j) {
  switch (j.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::object: return "object";
    case JsonValue::value_t::array: return "array";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::boolean: return "bool";
    case JsonValue::value_t::number_float: return "number";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

// Folds A to Z alone, independent of the locale. Bytes outside ASCII have to be equal as they are.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Three spaces per level. `depth` must not be negative, since the cast would turn it into a huge
// count.
void Indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 3, ' '); }

}  // namespace

// ---- helpers of the value operations ----

std::string_view ElementText(XmlContext& ctx, pugi::xml_node node) {
  // The first pass finds out whether the text is in one piece, in which case a view into the tree
  // is returned without copying. For "ab<x/>cd" there are two pieces, joined as "abcd" in
  // ctx.scratch; text inside x does not count. The result is valid until the scratch buffer is
  // used again.
  pugi::xml_node first;
  bool several = false;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
    if (!first) {
      first = c;
    } else {
      several = true;
      break;
    }
  }
  if (!first) return {};
  if (!several) return first.value();
  ctx.scratch.clear();
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) ctx.scratch += c.value();
  }
  return ctx.scratch;
}

core::Status BadValue(std::string_view what, std::string_view text) {
  // The text is cut before it is quoted, so the dots stand inside the quotes: 70 bytes are shown
  // as the first 64 followed by "...".
  std::string shown(text.substr(0, kQuotedTextLimit));
  if (text.size() > kQuotedTextLimit) shown += "...";
  return core::Fail(fmt::format("invalid {} {}", what, core::Quote(shown)));
}

core::Status JsonTypeError(std::string_view want, const JsonValue& got) {
  return core::Fail(fmt::format("cannot decode JSON {} as {}", JsonTypeName(got), want));
}

void StoreString(std::string& out, std::string_view text) { core::AppendJsonString(out, text); }

void WriteEscaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // XML parsers turn a literal carriage return into a line feed, so it has to be written as a
      // reference in text and attributes alike.
      case '\r': out += "&#xD;"; break;
      case '"': out += attribute ? "&#34;" : "\""; break;
      case '\'': out += attribute ? "&#39;" : "'"; break;
      // Parsers normalise a literal tab or line feed in an attribute value to a space. In element
      // text both survive, so they are written as they are there.
      case '\t': out += attribute ? "&#x9;" : "\t"; break;
      case '\n': out += attribute ? "&#xA;" : "\n"; break;
      default: out += c;
    }
  }
}

void StartTag(XmlOut& out, std::string_view name, int depth) {
  // The separator belongs to the start of an element: an empty buffer gets none, anything else
  // gets a line break first. WriteRecordElement depends on this for its nested buffer.
  if (!out.out.empty()) out.out += '\n';
  Indent(out.out, depth);
  out.out += '<';
  out.out += name;
  out.out += '>';
}

// Adds no line break or indentation, which would otherwise become part of the element's text.
void EndTagInline(XmlOut& out, std::string_view name) {
  out.out += "</";
  out.out += name;
  out.out += '>';
}

// Blank text counts as 0, surrounding white space is ignored, and `out` is left alone on failure.
core::Status ParseInt(std::string_view text, std::int64_t* out) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) {
    *out = 0;
    return core::Ok();
  }
  std::string_view digits = t;
  // std::from_chars does not accept a leading plus sign, so it is taken off here.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Refuses overflow, trailing characters as in "12x", a lone "+", and "+-5", which would pass as
  // -5 once the plus is gone. The test for empty digits must precede the look at their first
  // character.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty() ||
      (t.front() == '+' && digits.front() == '-')) {
    return BadValue("integer", text);
  }
  *out = v;
  return core::Ok();
}

core::Status ParseUint(std::string_view text, std::uint64_t* out) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) {
    *out = 0;
    return core::Ok();
  }
  std::uint64_t v = 0;
  // No sign is taken off here, and std::from_chars accepts none for an unsigned type, so "+5" and
  // "-5" are both refused although ParseInt takes them.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return BadValue("unsigned integer", text);
  *out = v;
  return core::Ok();
}

core::Status ParseBool(std::string_view text, bool* out) {
  std::string_view t = core::TrimSpace(text);
  // The accepted spellings are a closed list: "True" passes and "tRUE" does not. Blank text means
  // false.
  if (t.empty() || t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    *out = false;
    return core::Ok();
  }
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    *out = true;
    return core::Ok();
  }
  return BadValue("boolean", text);
}

core::Status Codec<core::Uuid>::FromText(std::string_view t, void* v) {
  // White space around the UUID is dropped for parsing, while the error quotes the text as it
  // came. The member is assigned after a successful parse, so a failure keeps its old value.
  auto parsed = core::Uuid::Parse(core::TrimSpace(t));
  if (!parsed) return BadValue("UUID", t);
  *static_cast<core::Uuid*>(v) = *parsed;
  return core::Ok();
}

core::Status Codec<vcd::OptionalTime>::FromText(std::string_view t, void* v) {
  // The text is passed on untrimmed, unlike a UUID. Empty text is valid and gives a value without
  // a time.
  auto parsed = vcd::OptionalTime::Parse(t);
  if (!parsed) return BadValue("time", t);
  *static_cast<vcd::OptionalTime*>(v) = *parsed;
  return core::Ok();
}

core::Status Codec<vcd::XMLName>::FromJson(const JsonValue& j, void* v) {
  // Null leaves the name as it was, both for the whole value and for a single part. Unknown keys
  // are skipped.
  if (j.is_null()) return core::Ok();
  if (!j.is_object()) return JsonTypeError("element name", j);
  auto* name = static_cast<vcd::XMLName*>(v);
  for (const auto& [key, value] : j.items()) {
    std::string* target = EqualFoldAscii(key, "Space") ? &name->Space
                          : EqualFoldAscii(key, "Local") ? &name->Local
                                                         : nullptr;
    if (target == nullptr || value.is_null()) continue;
    if (!value.is_string()) return JsonTypeError("string", value);
    *target = value.get<std::string>();
  }
  return core::Ok();
}

void Codec<vcd::XMLName>::Store(std::string& out, const void* v, const Wire&) {
  const auto* name = static_cast<const vcd::XMLName*>(v);
  out += "{\"Space\":";
  StoreString(out, name->Space);
  out += ",\"Local\":";
  StoreString(out, name->Local);
  out += '}';
}

// ---- descriptors ----

void NameTable::Add(std::string_view key, const FieldDesc* field) {
  // Links are one byte holding an entry's position plus one, with 0 as the end of a chain, so 255
  // is the highest entry that can be addressed.
  if (entries_.size() == 255) std::abort();  // a record of that size is a mistake in the catalogue
  entries_.push_back({key, field});
  // Taken after the push, because growing the vector moves the entries the links live in. Walking
  // to the end of the chain keeps fields in the order they were added, which is what makes the
  // first declared field win in the decoders. The third entry is linked as 3 and found at index 2.
  std::uint8_t* link = &head_[Slot(key)];
  while (*link != 0) link = &entries_[*link - 1].next;
  *link = static_cast<std::uint8_t>(entries_.size());
}

// Works in two passes: the first completes the fields, the second stores pointers to them. Those
// pointers refer to elements of d.fields, so the vector must not grow afterwards. Moving the
// record keeps them valid; a copy would still point into the original.
RecordDesc MakeRecord(std::string_view name, std::vector<FieldDesc> fields, void (*reset)(void*)) {
  RecordDesc d;
  d.name = name;
  d.reset = reset;
  d.fields = std::move(fields);
  for (FieldDesc& f : d.fields) {
    // JSON records use the wire name and XML records the field's own name. DecodeRecordJson
    // chooses by the same rule, and the two must agree for stored JSON to be read back.
    const std::string_view key = f.wire.kind == WireKind::kJson ? f.wire.name : f.name;
    // The key is prepared once with its comma and colon, as in `,"Name":`, so storing a record
    // needs no escaping of keys. StoreRecord cuts the comma off the first one.
    f.stored_key = ",";
    core::AppendJsonString(f.stored_key, key);
    f.stored_key += ':';
    f.local = f.wire.name;
    // "Parent>Child" becomes the parent "Parent" and the local name "Child"; a name without ">"
    // leaves the parent empty.
    if (const auto gt = f.local.find('>'); gt != std::string_view::npos) {
      f.parent = f.local.substr(0, gt);
      f.local = f.local.substr(gt + 1);
    }
  }
  for (const FieldDesc& f : d.fields) {
    switch (f.wire.kind) {
      case WireKind::kAttr:
        d.attrs.push_back(&f);
        d.attr_names.Add(f.local, &f);
        break;
      case WireKind::kElem:
        d.elems.push_back(&f);
        // The decoders look up direct children of the record's element, so a path field has to be
        // filed under its parent's name.
        d.elem_names.Add(f.parent.empty() ? f.local : f.parent, &f);
        break;
      case WireKind::kText: d.text = &f; break;
      case WireKind::kXmlName: d.xml_name = &f; break;
      case WireKind::kJson: break;
    }
  }
  return d;
}

// ---- XML decoding ----

namespace {

// The attribute `a` of `node` (name `q`) into the first field that takes it.
core::Status DecodeAttribute(const RecordDesc& desc, const XmlContext& ctx, pugi::xml_node node,
                             pugi::xml_attribute a, const QName& q, void* record) {
  // Several fields may share a local name and differ in namespace, so a mismatch moves on to the
  // next candidate. An attribute that no field takes is ignored.
  for (auto i = desc.attr_names.First(q.local); i != 0; i = desc.attr_names.Next(i)) {
    const FieldDesc* f = &desc.attr_names.Field(i);
    if (!f->wire.ns.empty()) {
      // Unprefixed attributes belong to no namespace.
      if (q.prefix.empty() || Resolve(ctx, node, q.prefix, false) != f->wire.ns) continue;
    }
    if (f->ops->from_text == nullptr) continue;
    if (auto st = f->ops->from_text(a.value(), f->member(record)); !st) {
      return core::Fail(FieldError(desc, *f, st.error()));
    }
    break;
  }
  return core::Ok();
}

}  // namespace

// The node's declarations go into the scope before prefixed attributes, the element's namespace or
// its children are resolved. A failure can leave fields decoded earlier in place.
core::Status DecodeRecordXml(const RecordDesc& desc, XmlContext& ctx, pugi::xml_node node, void* record) {
  const std::size_t mark = ctx.scope.size();
  // A destructor restores the scope because the function has many early returns. The declarations
  // have to stay until the children are done, since those resolve prefixes against them.
  struct PopScope {
    XmlContext& ctx;
    std::size_t mark;
    ~PopScope() { ctx.scope.resize(mark); }
  } pop{ctx, mark};

  QName element;
  if (desc.xml_name != nullptr) {
    element = Split(node.name());
    // Tested before a field is written. The local name decides; the namespace is recorded further
    // down but not compared.
    if (element.local != desc.xml_name->wire.name) {
      return core::Fail(
          fmt::format("expected element type <{}> but have <{}>", desc.xml_name->wire.name, element.local));
    }
  }

  // One pass takes the declarations in and decodes the unprefixed attributes,
  // which need no namespace. From the first prefixed attribute on, decoding
  // waits until the whole scope is known: a declaration may follow its use.
  pugi::xml_attribute deferred;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view attr_name = a.name();
    if (auto prefix = DeclaredPrefix(attr_name)) {
      if (auto st = PushDeclaration(ctx, *prefix, a.value()); !st) return st;
      continue;  // a declaration never fills a field
    }
    // Once one attribute is deferred the later ones wait too, prefixed or not, which keeps
    // decoding in document order. With a="1" p:b="2" c="3", a is decoded now, then b and c in the
    // next loop.
    if (deferred || desc.attrs.empty()) continue;
    if (attr_name.find(':') != std::string_view::npos) {
      deferred = a;
      continue;
    }
    if (auto st = DecodeAttribute(desc, ctx, node, a, {{}, attr_name}, record); !st) return st;
  }
  for (pugi::xml_attribute a = deferred; a; a = a.next_attribute()) {
    const std::string_view attr_name = a.name();
    if (DeclaredPrefix(attr_name)) continue;
    if (auto st = DecodeAttribute(desc, ctx, node, a, Split(attr_name), record); !st) return st;
  }

  if (desc.xml_name != nullptr) {
    auto* name = static_cast<vcd::XMLName*>(desc.xml_name->member(record));
    // Possible at this point only because the element's own declarations are in the scope by now,
    // which is also why `own` is false.
    name->Space.assign(Resolve(ctx, node, element.prefix, /*own=*/false));
    name->Local.assign(element.local);
  }

  if (desc.text != nullptr) {
    const FieldDesc& f = *desc.text;
    if (auto st = f.ops->from_text(ElementText(ctx, node), f.member(record)); !st) {
      return core::Fail(FieldError(desc, f, st.error()));
    }
  }

  if (!desc.elems.empty()) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const QName q = Split(c.name());
      for (auto i = desc.elem_names.First(q.local); i != 0; i = desc.elem_names.Next(i)) {
        const FieldDesc* f = &desc.elem_names.Field(i);
        // The child's declarations are not pushed until it is decoded itself, so they are read
        // from the node here.
        if (!f->wire.ns.empty() && Resolve(ctx, c, q.prefix, /*own=*/true) != f->wire.ns) continue;
        if (auto st = f->parent.empty() ? DecodeField(desc, *f, ctx, c, record) : DecodePath(desc, *f, ctx, c, record);
            !st) {
          return st;
        }
        // One child fills one field, the first that accepts it; a child without a taker is
        // skipped.
        break;
      }
    }
  }
  return core::Ok();
}

core::Status DecodeXmlTreeInto(std::string_view document, const RecordDesc& desc, void* record) {
  if (auto st = CheckDocument(document); !st) return st;
  pugi::xml_document doc;
  // Document type declarations are parsed only to be refused below: entities
  // are never expanded, and no reply of the peer carries one.
  constexpr unsigned kOptions = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;
  // pugixml works on its own copy here, so the caller's document stays unmodified. Naming the
  // encoding keeps it from guessing one, as CheckDocument has already required UTF-8.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(document.data(), document.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) {
    return core::Fail(fmt::format("XML syntax error: {} at offset {}", parsed.description(), parsed.offset));
  }
  pugi::xml_node root;
  // The loop goes on after the root has been found so that a document type declaration is refused
  // wherever it stands at the top level.
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_doctype) return core::Fail("XML document type declarations are not accepted");
    if (c.type() == pugi::node_element && !root) root = c;
  }
  if (!root) return core::Fail("XML syntax error: no root element");
  XmlContext ctx;
  ctx.scope.reserve(32);
  return DecodeRecordXml(desc, ctx, root, record);
}

// ---- XML decoding without a tree ----
//
// The same walk as above, over the reader's tokens in document order. Any
// failure only means "not decoded here": the tree decoder starts over.

namespace {

// The prefix a declaration binds; "" for the default namespace.
std::string_view StreamPrefix(const XmlAttr& a) { return a.name.size() == 5 ? std::string_view() : a.name.substr(6); }

// The namespaces the tables name, as the tables' own views: a resolved URI
// then matches a field's namespace by address.
std::string_view CanonicalNs(std::string_view uri) {
  // Returns the table's own view for a known URI, giving SameNs its quick comparison; other URIs
  // come back as they are.
  for (std::string_view known : {kCoreNs, kExtNs, kOvfNs, kRasdNs, kVssdNs}) {
    if (uri == known) return known;
  }
  return uri;
}

// The address test is a shortcut. Equal text at another address still matches through the second
// comparison, so the result does not depend on CanonicalNs.
bool SameNs(std::string_view uri, std::string_view ns) {
  return (uri.data() == ns.data() && uri.size() == ns.size()) || uri == ns;
}

// As Resolve; nullopt when the declaration found has a value that the reader
// would have to rewrite (the scope keeps views into the document).
std::optional<std::string_view> StreamResolve(const StreamContext& ctx, const std::vector<XmlAttr>* own,
                                              std::string_view prefix) {
  // With `own` null the result always holds a value, which is why callers that pass null
  // dereference it directly. An unbound prefix gives an empty view, not nullopt.
  if (prefix == "xml") return kXmlNs;
  if (own != nullptr) {
    for (const XmlAttr& a : *own) {
      if (a.declaration && StreamPrefix(a) == prefix) {
        if (!a.plain) return std::nullopt;
        return a.raw;
      }
    }
  }
  for (auto it = ctx.scope.rbegin(); it != ctx.scope.rend(); ++it) {
    if (it->prefix == prefix) return it->uri;
  }
  return std::string_view();
}

bool StreamDeclare(StreamContext& ctx, const XmlAttr& a) {
  // Reaching the limit also just declines the document; the tree decoder then meets the same limit
  // and reports it.
  if (!a.plain || ctx.scope.size() >= kMaxNamespaceDeclarations) return false;
  ctx.scope.push_back({StreamPrefix(a), CanonicalNs(a.raw)});
  return true;
}

bool StreamDeclarations(StreamContext& ctx, const std::vector<XmlAttr>& attrs) {
  for (const XmlAttr& a : attrs) {
    if (a.declaration && !StreamDeclare(ctx, a)) return false;
  }
  return true;
}

struct ScopeMark {
  StreamContext& ctx;
  std::size_t mark;
  ~ScopeMark() { ctx.scope.resize(mark); }
};

// False declines the whole document, whether the value could not be unescaped or did not parse. An
// attribute that no field wants gives true.
bool StreamAttribute(const RecordDesc& desc, StreamContext& ctx, const XmlAttr& a, const QName& q, void* record) {
  for (auto i = desc.attr_names.First(q.local); i != 0; i = desc.attr_names.Next(i)) {
    const FieldDesc* f = &desc.attr_names.Field(i);
    if (!f->wire.ns.empty()) {
      if (q.prefix.empty() || !SameNs(*StreamResolve(ctx, nullptr, q.prefix), f->wire.ns)) continue;
    }
    if (f->ops->from_text == nullptr) continue;
    std::string_view value = a.raw;
    // A plain value is used as a view into the document. Otherwise it is rewritten into the
    // scratch buffer, which from_text must consume before the buffer is cleared again.
    if (!a.plain) {
      ctx.scratch.clear();
      if (!XmlReader::AppendAttr(ctx.scratch, a.raw)) return false;
      value = ctx.scratch;
    }
    return f->ops->from_text(value, f->member(record)).has_value();
  }
  return true;
}

// An element's own character data, gathered as the tree parser keeps it:
// white space alone counts only when it is all the element holds.
class TextPieces {
 public:
  explicit TextPieces(std::string& buffer) : buffer_(buffer) {}
  // After a kText or kCData token; false for a reference the reader does not take.
  bool Add(const XmlReader& r, bool cdata) {
    // Drops indentation: "<a> <b/></a>" and "<a><b/> </a>" have no text, while "<a> </a>" keeps
    // its space because nothing came before it and the end follows.
    if (!cdata && r.text_space() && (!r.text_before_end() || has_node_)) return true;
    has_node_ = true;
    // A single plain piece stays a view into the document. The buffer is not touched until a
    // second piece or one needing rewriting arrives.
    if (!built_ && !has_piece_ && r.text_plain()) {
      single_ = r.text();
      has_piece_ = true;
      return true;
    }
    if (!built_) {
      // Moves to the buffer, starting with the piece held so far; with none held this simply
      // clears what an earlier use left there.
      buffer_.assign(single_);
      built_ = true;
    }
    has_piece_ = true;
    if (cdata) {
      XmlReader::AppendCData(buffer_, r.text());
      return true;
    }
    return XmlReader::AppendText(buffer_, r.text());
  }
  // An element counts as content, so white space that follows it is no longer all the element
  // holds.
  void AddElement() { has_node_ = true; }
  std::string_view Text() const { return built_ ? std::string_view(buffer_) : single_; }

 private:
  std::string& buffer_;
  std::string_view single_;
  bool has_piece_ = false;
  bool built_ = false;
  bool has_node_ = false;
};

bool StreamPath(const FieldDesc& f, StreamContext& ctx, void* record) {
  XmlReader& r = ctx.reader;
  ScopeMark pop{ctx, ctx.scope.size()};
  // Done before the first Next, while the reader still stands on the start tag whose attributes
  // these are.
  if (!StreamDeclarations(ctx, r.attrs())) return false;
  for (;;) {
    switch (r.Next()) {
      case XmlReader::Token::kEnd: return true;
      case XmlReader::Token::kFail: return false;
      case XmlReader::Token::kStart: {
        const QName q = SplitAt(r.name(), r.name_colon());
        bool match = q.local == f.local;
        if (match && !f.wire.ns.empty()) {
          const auto uri = StreamResolve(ctx, &r.attrs(), q.prefix);
          if (!uri) return false;
          match = SameNs(*uri, f.wire.ns);
        }
        // Both branches consume the child up to its end tag. That way the kEnd seen by this loop
        // is the parent's own.
        if (!(match ? f.ops->from_stream(ctx, f.member(record)) : r.SkipElement())) return false;
        break;
      }
      default: break;
    }
  }
}

}  // namespace

bool StreamText(StreamContext& ctx, std::string_view* text) {
  XmlReader& r = ctx.reader;
  // The common case of one simple run of text is tried first. Failing that, the pieces are
  // gathered in ctx.scratch, so the result must be used before that buffer is reused.
  if (r.SimpleText(text)) return true;
  TextPieces pieces(ctx.scratch);
  for (;;) {
    switch (r.Next()) {
      case XmlReader::Token::kEnd: *text = pieces.Text(); return true;
      case XmlReader::Token::kFail: return false;
      case XmlReader::Token::kStart:
        pieces.AddElement();
        // Text of nested elements is passed over, as in ElementText.
        if (!r.SkipElement()) return false;
        break;
      case XmlReader::Token::kText:
        if (!pieces.Add(r, false)) return false;
        break;
      case XmlReader::Token::kCData:
        if (!pieces.Add(r, true)) return false;
        break;
    }
  }
}

// Entered with the reader on the record's start tag and left after its end tag. False may come
// with some fields already written, so the caller has to discard the record.
bool StreamRecord(const RecordDesc& desc, StreamContext& ctx, void* record) {
  XmlReader& r = ctx.reader;
  ScopeMark pop{ctx, ctx.scope.size()};

  QName element;
  if (desc.xml_name != nullptr) {
    element = SplitAt(r.name(), r.name_colon());
    if (element.local != desc.xml_name->wire.name) return false;
  }

  const std::vector<XmlAttr>& attrs = r.attrs();
  // The size of the list stands for "nothing deferred", which makes the second loop run zero times
  // in that case.
  std::size_t deferred = attrs.size();
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    const XmlAttr& a = attrs[i];
    if (a.declaration) {
      if (!StreamDeclare(ctx, a)) return false;
      continue;
    }
    if (deferred != attrs.size() || desc.attrs.empty()) continue;
    if (a.colon != kNoColon) {
      deferred = i;
      continue;
    }
    if (!StreamAttribute(desc, ctx, a, {{}, a.name}, record)) return false;
  }
  for (std::size_t i = deferred; i < attrs.size(); ++i) {
    if (attrs[i].declaration) continue;
    if (!StreamAttribute(desc, ctx, attrs[i], SplitAt(attrs[i].name, attrs[i].colon), record)) return false;
  }

  if (desc.xml_name != nullptr) {
    auto* name = static_cast<vcd::XMLName*>(desc.xml_name->member(record));
    name->Space.assign(*StreamResolve(ctx, nullptr, element.prefix));
    name->Local.assign(element.local);
  }

  // Text has its own buffer because fields decoded between two pieces use ctx.scratch and would
  // overwrite what was gathered.
  std::string text_buffer;
  TextPieces text(text_buffer);
  for (;;) {
    switch (r.Next()) {
      case XmlReader::Token::kEnd:
        // The text is complete at the end tag at the earliest, so this field is filled last; the
        // tree decoder fills it before the child elements.
        if (desc.text != nullptr) {
          return desc.text->ops->from_text(text.Text(), desc.text->member(record)).has_value();
        }
        return true;
      case XmlReader::Token::kFail: return false;
      case XmlReader::Token::kText:
        if (desc.text != nullptr && !text.Add(r, false)) return false;
        break;
      case XmlReader::Token::kCData:
        if (desc.text != nullptr && !text.Add(r, true)) return false;
        break;
      case XmlReader::Token::kStart: {
        text.AddElement();
        const QName q = SplitAt(r.name(), r.name_colon());
        const FieldDesc* match = nullptr;
        for (auto i = desc.elem_names.First(q.local); i != 0; i = desc.elem_names.Next(i)) {
          const FieldDesc* f = &desc.elem_names.Field(i);
          if (!f->wire.ns.empty()) {
            // The child has not been entered yet, so its own declarations are consulted along with
            // the scope. A value that would need rewriting declines the document.
            const auto uri = StreamResolve(ctx, &r.attrs(), q.prefix);
            if (!uri) return false;
            if (!SameNs(*uri, f->wire.ns)) continue;
          }
          match = f;
          break;
        }
        bool ok;
        if (match == nullptr) {
          ok = r.SkipElement();
        } else if (match->parent.empty()) {
          ok = match->ops->from_stream(ctx, match->member(record));
        } else {
          ok = StreamPath(*match, ctx, record);
        }
        if (!ok) return false;
        break;
      }
    }
  }
}

// Tells whether a record is fresh: one field away from its zero value is enough to make it false.
bool RecordIsZero(const RecordDesc& desc, const void* record) {
  for (const FieldDesc& f : desc.fields) {
    if (!f.ops->is_zero(f.const_member(record))) return false;
  }
  return true;
}

bool DecodeXmlStreamInto(std::string_view document, const RecordDesc& desc, void* record) {
  if (!CheckDocument(document)) return false;
  XmlReader reader(document);
  if (!reader.Begin() || reader.Next() != XmlReader::Token::kStart) return false;
  StreamContext ctx{reader, {}, {}, 0};
  ctx.scope.reserve(32);
  // The rest of the document is checked after the record is filled, so false can be returned with
  // the record complete.
  return StreamRecord(desc, ctx, record) && reader.Finish();
}

core::Status DecodeXmlInto(std::string_view document, const RecordDesc& desc, void* record) {
  // The streaming decoder goes first when the record is fresh, so that a
  // document it declines can be decoded again from scratch; the tree decoder
  // decides everything else, errors included.
  if (RecordIsZero(desc, record)) {
    if (DecodeXmlStreamInto(document, desc, record)) return core::Ok();
    // Removes what the declined attempt has written, so the tree decoder starts from the same
    // state. A record that was not fresh skips this branch, because resetting it would wipe the
    // caller's values.
    desc.reset(record);
  }
  return DecodeXmlTreeInto(document, desc, record);
}

// ---- JSON decoding ----

core::Status DecodeRecordJson(const RecordDesc& desc, const JsonValue& json, void* record) {
  if (json.is_null()) return core::Ok();
  if (!json.is_object()) {
    return core::Fail(fmt::format("{}: cannot decode JSON {} as object", desc.name, JsonTypeName(json)));
  }
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string& key = it.key();
    const FieldDesc* match = nullptr;
    for (const FieldDesc& f : desc.fields) {
      const std::string_view name = f.wire.kind == WireKind::kJson ? f.wire.name : f.name;
      // An exact name ends the search, while the first match without regard to case is kept as a
      // fallback. With fields "id" and "ID", the key "ID" first picks "id" and then replaces it
      // with the exact one.
      if (name == key) {
        match = &f;
        break;
      }
      if (match == nullptr && EqualFoldAscii(name, key)) match = &f;
    }
    // Unknown keys are ignored, so a peer may send more than the record holds.
    if (match == nullptr) continue;
    auto st = match->ops->from_json(it.value(), match->member(record));
    if (!st) return match->ops->scalar ? core::Fail(FieldError(desc, *match, st.error())) : st;
  }
  return core::Ok();
}

namespace {

// Array elements of the whole document; nesting is bounded by the parser.
std::size_t CountListElements(const JsonValue& j) {
  // Counts array elements at all depths and leaves object members out: {"a":[1,[2,3]]} gives 2 for
  // the outer array and 2 for the inner one, 4 together.
  std::size_t n = 0;
  if (j.is_array()) n += j.size();
  if (j.is_structured()) {
    for (const auto& child : j) n += CountListElements(child);
  }
  return n;
}

}  // namespace

core::Status TooManyListElements() {
  return core::Fail(fmt::format("document holds more than {} list elements", kMaxListElements));
}

core::Status DecodeJsonInto(std::string_view document, const RecordDesc& desc, void* record) {
  if (auto st = CheckDocument(document); !st) return st;
  auto json = core::ParsePeerJson(document);
  if (!json) return core::Fail("JSON syntax error: " + json.error().Text());
  // Checked on the parsed document before the record is touched, so a refusal here leaves it
  // unchanged.
  if (CountListElements(*json) > kMaxListElements) return TooManyListElements();
  return DecodeRecordJson(desc, *json, record);
}

// ---- stored JSON ----

void StoreRecord(std::string& out, const RecordDesc& desc, const void* record) {
  out += '{';
  bool first = true;
  for (const FieldDesc& f : desc.fields) {
    // Skips the comma stored in front of the first key. Fields are written even when zero, so the
    // store operation has to append a value each time for the JSON to stay well formed.
    out.append(std::string_view(f.stored_key).substr(first ? 1 : 0));
    first = false;
    f.ops->store(out, f.const_member(record), f.wire);
  }
  out += '}';
}

void AppendStored(std::string& out, const RecordDesc& desc, const void* record) { StoreRecord(out, desc, record); }

// ---- XML requests ----

void WriteRecordElement(XmlOut& out, const RecordDesc& desc, std::string_view name, const void* record,
                        int depth) {
  std::string& s = out.out;
  if (!s.empty()) s += '\n';
  Indent(s, depth);
  s += '<';
  s += name;
  for (const FieldDesc* f : desc.attrs) {
    s += ' ';
    s += f->wire.name;
    s += "=\"";
    // A fixed value takes precedence over the member. The attribute itself is written in either
    // case, with an empty value if there is nothing to put in.
    if (!f->wire.fixed.empty()) {
      WriteEscaped(s, f->wire.fixed, /*attribute=*/true);
    } else if (f->ops->write_text != nullptr) {
      std::string value;
      f->ops->write_text(value, f->const_member(record));
      WriteEscaped(s, value, /*attribute=*/true);
    }
    s += '"';
  }
  s += '>';
  if (desc.text != nullptr) desc.text->ops->write_text(s, desc.text->const_member(record));
  // Measured after the text, so a record with text alone keeps its end tag on the same line.
  const std::size_t before = s.size();
  for (const FieldDesc* f : desc.elems) {
    const void* member = f->const_member(record);
    if (!f->wire.fixed.empty()) {
      StartTag(out, f->wire.name, depth + 1);
      WriteEscaped(s, f->wire.fixed);
      EndTagInline(out, f->wire.name);
      continue;
    }
    if (f->parent.empty()) {
      f->ops->write_element(out, f->wire.name, member, depth + 1);
      continue;
    }
    // The child is written to a buffer of its own, since whether the parent element is needed is
    // known only afterwards. Depth grows by two because the parent occupies the level between.
    std::string inner;
    XmlOut nested{inner};
    inner += ' ';  // not empty: every element starts on its own line
    f->ops->write_element(nested, f->local, member, depth + 2);
    // Just the placeholder space is left, so the child wrote nothing and the parent is omitted as
    // well.
    if (inner.size() == 1) continue;
    s += '\n';
    Indent(s, depth + 1);
    s += '<';
    s += f->parent;
    s += '>';
    // Starts at index 1 to leave the placeholder out.
    s.append(inner, 1);
    s += '\n';
    Indent(s, depth + 1);
    s += "</";
    s += f->parent;
    s += '>';
  }
  // The end tag moves to its own line if child elements were written; an element without them
  // closes right after its text.
  if (s.size() != before) {
    s += '\n';
    Indent(s, depth);
  }
  s += "</";
  s += name;
  s += '>';
}

std::string EncodeXmlRequest(const RecordDesc& desc, const void* record) {
  // The body is built apart from the XML declaration because an empty buffer is what tells the
  // writer that the root needs no line break before it.
  std::string body;
  XmlOut out{body};
  const std::string_view root = desc.xml_name != nullptr ? desc.xml_name->wire.name : desc.name;
  WriteRecordElement(out, desc, root, record, 0);
  return R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n" + body;
}

}  // namespace quillmark::vcd_records

namespace quillmark::vcd {

core::Result<OptionalTime> OptionalTime::Parse(std::string_view text) {
  OptionalTime t;
  // Empty text is a valid absent time, not an error.
  if (text.empty()) return t;
  auto point = core::ParseRFC3339(text);
  if (!point) return std::unexpected(point.error());
  t.Time = *point;
  const char last = text.back();
  if (last != 'Z' && last != 'z') {
    // ParseRFC3339 has checked the "+hh:mm" tail.
    const std::string_view tail = text.substr(text.size() - 6);
    const int hours = (tail[1] - '0') * 10 + (tail[2] - '0');
    const int minutes = (tail[4] - '0') * 10 + (tail[5] - '0');
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800. Time holds the instant
    // itself; the offset is kept so that String can show the same local time again.
    t.OffsetSeconds = (hours * 3600 + minutes * 60) * (tail[0] == '-' ? -1 : 1);
  }
  return t;
}

std::string OptionalTime::String() const {
  if (!Time) return {};
  const std::int64_t since = Time->time_since_epoch().count();
  std::int64_t secs = since / 1'000'000'000;
  std::int64_t nanos = since % 1'000'000'000;
  // Division rounds towards zero, so times before 1970 leave a negative remainder. For -1 the
  // parts are 0 and -1, corrected to second -1 and 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  // The offset is added first and the sum split as if it were UTC, which gives the local clock
  // reading without involving the host's time zone.
  const std::time_t local = static_cast<std::time_t>(secs + OffsetSeconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones go: 120000000 becomes
    // ".12" and 5000 becomes ".000005". The trimming ends because nanos is not 0 here.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (OffsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the digits come from the absolute value: -19800 gives 5
    // hours and 330 % 60 = 30 minutes, hence "-05:30".
    const int abs = OffsetSeconds < 0 ? -OffsetSeconds : OffsetSeconds;
    out += fmt::format("{}{:02d}:{:02d}", OffsetSeconds < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  }
  return out;
}

}  // namespace quillmark::vcd
