#pragma once

// Private to the records library: the descriptor tables and the per-type value
// operations that the generic codecs call. Brings in pugixml and nlohmann/json.

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/error.h"
#include "vcd_client/records/record_types.h"
#include "vcd_client/records/xml_reader.h"

namespace quillmark::vcd_records {

using JsonValue = nlohmann::json;

// A document's list elements in all, over every list of every record: an empty
// element or object becomes a whole record, so the count bounds the memory.
inline constexpr std::size_t kMaxListElements = 100'000;
// Namespace declarations in scope at one element: resolving a prefix scans them.
inline constexpr std::size_t kMaxNamespaceDeclarations = 64;

struct NsBinding {
  std::string_view prefix;  // "" for the default namespace
  std::string_view uri;
};

// State of one XML decode: the namespace declarations in scope along the path
// of elements being decoded, and a scratch buffer for split character data.
struct XmlContext {
  std::vector<NsBinding> scope;
  std::string scratch;
  std::size_t list_elements = 0;
};

core::Status TooManyListElements();

// State of one decode by the streaming reader: as XmlContext, the reader
// standing at the start tag of the element being decoded.
struct StreamContext {
  XmlReader& reader;
  std::vector<NsBinding> scope;
  std::string scratch;
  std::size_t list_elements = 0;
};

// State of one XML request encode.
struct XmlOut {
  std::string& out;
};

struct ValueOps {
  // Scalar from attribute or element text; null for records and lists of records.
  core::Status (*from_text)(std::string_view text, void* value);
  core::Status (*from_element)(XmlContext& ctx, pugi::xml_node node, void* value);
  // The element whose start tag the reader has just given, read up to its end;
  // false when the reader fails or the value does not decode.
  bool (*from_stream)(StreamContext& ctx, void* value);
  bool (*is_zero)(const void* value);  // as value-initialised
  core::Status (*from_json)(const JsonValue& json, void* value);
  void (*store)(std::string& out, const void* value, const Wire& wire);
  // Appends the element(s) `name` at `depth`; nothing for an absent optional.
  void (*write_element)(XmlOut& out, std::string_view name, const void* value, int depth);
  // Scalar as attribute or element text.
  void (*write_text)(std::string& out, const void* value);
  bool scalar;  // scalar, optional scalar or list of scalars: its errors get the field's name
};

struct FieldDesc {
  std::string_view name;
  Wire wire;
  std::string_view local;   // element or attribute name compared while decoding
  std::string_view parent;  // "A" of an "A>B" element path
  std::string stored_key;   // ",\"Key\":", the comma left out before the first member
  void* (*member)(void* record);
  const void* (*const_member)(const void* record);
  const ValueOps* ops;
};

// Fields by the name they are looked up with while decoding, built once per
// record: a name finds its candidates without comparing it to every field.
// Candidates of one name come in table order.
class NameTable {
 public:
  void Add(std::string_view key, const FieldDesc* field);
  // The first candidate for `key`, 0 when none; Next() gives the following one.
  std::uint8_t First(std::string_view key) const { return Find(key, head_[Slot(key)]); }
  std::uint8_t Next(std::uint8_t i) const { return Find(entries_[i - 1].key, entries_[i - 1].next); }
  const FieldDesc& Field(std::uint8_t i) const { return *entries_[i - 1].field; }

 private:
  struct Entry {
    std::string_view key;
    const FieldDesc* field;
    std::uint8_t next = 0;  // the slot's next entry, in table order
  };
  static std::size_t Slot(std::string_view key) {
    if (key.empty()) return 0;
    const auto first = static_cast<unsigned char>(key.front());
    const auto last = static_cast<unsigned char>(key.back());
    return (key.size() * 7 + first * 3 + last) % kSlots;
  }
  std::uint8_t Find(std::string_view key, std::uint8_t i) const {
    for (; i != 0; i = entries_[i - 1].next) {
      if (entries_[i - 1].key == key) return i;
    }
    return 0;
  }
  static constexpr std::size_t kSlots = 64;
  std::array<std::uint8_t, kSlots> head_{};
  std::vector<Entry> entries_;
};

struct RecordDesc {
  std::string_view name;
  std::vector<FieldDesc> fields;
  std::vector<const FieldDesc*> attrs;
  std::vector<const FieldDesc*> elems;
  NameTable attr_names;  // by local name
  NameTable elem_names;  // by local name, or by the parent's for "A>B" paths
  const FieldDesc* text = nullptr;
  const FieldDesc* xml_name = nullptr;
  void (*reset)(void* record) = nullptr;  // back to value-initialised
};

RecordDesc MakeRecord(std::string_view name, std::vector<FieldDesc> fields, void (*reset)(void*));

// Generic walkers (codec.cc), used by the record value operations.
core::Status DecodeRecordXml(const RecordDesc& desc, XmlContext& ctx, pugi::xml_node node, void* record);
bool StreamRecord(const RecordDesc& desc, StreamContext& ctx, void* record);
bool RecordIsZero(const RecordDesc& desc, const void* record);
core::Status DecodeRecordJson(const RecordDesc& desc, const JsonValue& json, void* record);
void StoreRecord(std::string& out, const RecordDesc& desc, const void* record);
void WriteRecordElement(XmlOut& out, const RecordDesc& desc, std::string_view name, const void* record,
                        int depth);

// Helpers shared by the value operations.
std::string_view ElementText(XmlContext& ctx, pugi::xml_node node);
// ElementText of the element whose start tag the reader has just given; reads up to its end.
bool StreamText(StreamContext& ctx, std::string_view* text);
core::Status BadValue(std::string_view what, std::string_view text);
core::Status JsonTypeError(std::string_view want, const JsonValue& got);
void StoreString(std::string& out, std::string_view text);
// XML escaping; attribute values also escape quotes and white-space controls.
void WriteEscaped(std::string& out, std::string_view text, bool attribute = false);
void StartTag(XmlOut& out, std::string_view name, int depth);
void EndTagInline(XmlOut& out, std::string_view name);

core::Status ParseInt(std::string_view text, std::int64_t* out);
core::Status ParseUint(std::string_view text, std::uint64_t* out);
core::Status ParseBool(std::string_view text, bool* out);

// ---- value operations per C++ type ----

template <class T>
struct Codec;  // records: see the partial specialisation below

template <class T>
concept Described = requires(const T* p) { DescribeRecord(p); };

template <class T>
const ValueOps& OpsOf();

// Scalars share element handling: the element's text parsed as the scalar.
template <class Derived, class T>
struct ScalarCodec {
  static constexpr bool kScalar = true;
  static core::Status FromElement(XmlContext& ctx, pugi::xml_node node, void* v) {
    return Derived::FromText(ElementText(ctx, node), v);
  }
  static bool FromStream(StreamContext& ctx, void* v) {
    std::string_view text;
    return StreamText(ctx, &text) && Derived::FromText(text, v).has_value();
  }
  static bool IsZero(const void* v) { return *static_cast<const T*>(v) == T{}; }
  static void WriteElement(XmlOut& out, std::string_view name, const void* v, int depth) {
    StartTag(out, name, depth);
    Derived::WriteText(out.out, v);
    EndTagInline(out, name);
  }
};

template <>
struct Codec<std::string> : ScalarCodec<Codec<std::string>, std::string> {
  static core::Status FromText(std::string_view t, void* v) {
    auto& s = *static_cast<std::string*>(v);
    // Building a fresh string is cheaper than assign()'s general path.
    if (s.empty()) {
      s = std::string(t);
    } else {
      s.assign(t);
    }
    return core::Ok();
  }
  static core::Status FromJson(const JsonValue& j, void* v) {
    if (j.is_null()) return core::Ok();  // a peer's null leaves the field as it was
    if (!j.is_string()) return JsonTypeError("string", j);
    *static_cast<std::string*>(v) = j.get_ref<const std::string&>();
    return core::Ok();
  }
  static void Store(std::string& out, const void* v, const Wire&) {
    StoreString(out, *static_cast<const std::string*>(v));
  }
  static void WriteText(std::string& out, const void* v) { WriteEscaped(out, *static_cast<const std::string*>(v)); }
};

template <>
struct Codec<std::int64_t> : ScalarCodec<Codec<std::int64_t>, std::int64_t> {
  static core::Status FromText(std::string_view t, void* v) { return ParseInt(t, static_cast<std::int64_t*>(v)); }
  static core::Status FromJson(const JsonValue& j, void* v) {
    if (j.is_null()) return core::Ok();  // a peer's null leaves the field as it was
    if (j.is_number_integer()) {
      if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return JsonTypeError("integer", j);
      }
      *static_cast<std::int64_t*>(v) = j.get<std::int64_t>();
      return core::Ok();
    }
    return JsonTypeError("integer", j);
  }
  static void Store(std::string& out, const void* v, const Wire&) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, *static_cast<const std::int64_t*>(v));
    out.append(buf, r.ptr);
  }
  static void WriteText(std::string& out, const void* v) { Store(out, v, Wire{}); }
};

template <>
struct Codec<std::uint64_t> : ScalarCodec<Codec<std::uint64_t>, std::uint64_t> {
  static core::Status FromText(std::string_view t, void* v) { return ParseUint(t, static_cast<std::uint64_t*>(v)); }
  static core::Status FromJson(const JsonValue& j, void* v) {
    if (j.is_null()) return core::Ok();  // a peer's null leaves the field as it was
    if (!j.is_number_unsigned()) return JsonTypeError("unsigned integer", j);
    *static_cast<std::uint64_t*>(v) = j.get<std::uint64_t>();
    return core::Ok();
  }
  static void Store(std::string& out, const void* v, const Wire&) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, *static_cast<const std::uint64_t*>(v));
    out.append(buf, r.ptr);
  }
  static void WriteText(std::string& out, const void* v) { Store(out, v, Wire{}); }
};

template <>
struct Codec<bool> : ScalarCodec<Codec<bool>, bool> {
  static core::Status FromText(std::string_view t, void* v) { return ParseBool(t, static_cast<bool*>(v)); }
  static core::Status FromJson(const JsonValue& j, void* v) {
    if (j.is_null()) return core::Ok();  // a peer's null leaves the field as it was
    if (!j.is_boolean()) return JsonTypeError("bool", j);
    *static_cast<bool*>(v) = j.get<bool>();
    return core::Ok();
  }
  static void Store(std::string& out, const void* v, const Wire&) {
    out += *static_cast<const bool*>(v) ? "true" : "false";
  }
  static void WriteText(std::string& out, const void* v) { Store(out, v, Wire{}); }
};

template <>
struct Codec<core::Uuid> : ScalarCodec<Codec<core::Uuid>, core::Uuid> {
  static core::Status FromText(std::string_view t, void* v);
  static core::Status FromJson(const JsonValue& j, void* v) {
    if (j.is_null()) return core::Ok();  // a peer's null leaves the field as it was
    if (!j.is_string()) return JsonTypeError("UUID", j);
    return FromText(j.get_ref<const std::string&>(), v);
  }
  static void Store(std::string& out, const void* v, const Wire&) {
    out += '"';
    out += static_cast<const core::Uuid*>(v)->String();
    out += '"';
  }
  static void WriteText(std::string& out, const void* v) { out += static_cast<const core::Uuid*>(v)->String(); }
};

template <>
struct Codec<vcd::OptionalTime> : ScalarCodec<Codec<vcd::OptionalTime>, vcd::OptionalTime> {
  static core::Status FromText(std::string_view t, void* v);
  static core::Status FromJson(const JsonValue& j, void* v) {
    if (j.is_null()) return core::Ok();  // a peer's null leaves the field as it was
    if (!j.is_string()) return JsonTypeError("time", j);
    return FromText(j.get_ref<const std::string&>(), v);
  }
  static void Store(std::string& out, const void* v, const Wire&) {
    out += '"';
    out += static_cast<const vcd::OptionalTime*>(v)->String();
    out += '"';
  }
  static void WriteText(std::string& out, const void* v) {
    out += static_cast<const vcd::OptionalTime*>(v)->String();
  }
};

// Filled by the record walker itself; never read from text or written as an element.
template <>
struct Codec<vcd::XMLName> {
  static constexpr bool kScalar = false;
  static constexpr auto FromText = nullptr;
  static core::Status FromElement(XmlContext&, pugi::xml_node, void*) { return core::Ok(); }
  static bool FromStream(StreamContext& ctx, void*) { return ctx.reader.SkipElement(); }
  static bool IsZero(const void* v) { return *static_cast<const vcd::XMLName*>(v) == vcd::XMLName{}; }
  static core::Status FromJson(const JsonValue& j, void* v);
  static void Store(std::string& out, const void* v, const Wire&);
  static void WriteElement(XmlOut&, std::string_view, const void*, int) {}
  static constexpr auto WriteText = nullptr;
};

template <Described R>
struct Codec<R> {
  static constexpr bool kScalar = false;
  static constexpr auto FromText = nullptr;
  static const RecordDesc& Desc() { return DescribeRecord(static_cast<const R*>(nullptr)); }
  static core::Status FromElement(XmlContext& ctx, pugi::xml_node node, void* v) {
    return DecodeRecordXml(Desc(), ctx, node, v);
  }
  static bool FromStream(StreamContext& ctx, void* v) { return StreamRecord(Desc(), ctx, v); }
  static bool IsZero(const void* v) { return RecordIsZero(Desc(), v); }
  static core::Status FromJson(const JsonValue& j, void* v) {
    if (j.is_null()) return core::Ok();
    return DecodeRecordJson(Desc(), j, v);
  }
  static void Store(std::string& out, const void* v, const Wire&) { StoreRecord(out, Desc(), v); }
  static void WriteElement(XmlOut& out, std::string_view name, const void* v, int depth) {
    WriteRecordElement(out, Desc(), name, v, depth);
  }
  static constexpr auto WriteText = nullptr;
};

template <class T>
struct Codec<std::optional<T>> {
  using Inner = Codec<T>;
  static constexpr bool kScalar = Inner::kScalar;
  static core::Status FromText(std::string_view t, void* v) {
    if constexpr (Inner::kScalar) {
      auto& o = *static_cast<std::optional<T>*>(v);
      if (!o) o.emplace();
      return Inner::FromText(t, &*o);
    } else {
      return core::Ok();
    }
  }
  static core::Status FromElement(XmlContext& ctx, pugi::xml_node node, void* v) {
    auto& o = *static_cast<std::optional<T>*>(v);
    if (!o) o.emplace();
    return Inner::FromElement(ctx, node, &*o);
  }
  static bool FromStream(StreamContext& ctx, void* v) {
    auto& o = *static_cast<std::optional<T>*>(v);
    if (!o) o.emplace();
    return Inner::FromStream(ctx, &*o);
  }
  static bool IsZero(const void* v) { return !static_cast<const std::optional<T>*>(v)->has_value(); }
  static core::Status FromJson(const JsonValue& j, void* v) {
    auto& o = *static_cast<std::optional<T>*>(v);
    if (j.is_null()) {
      o.reset();
      return core::Ok();
    }
    if (!o) o.emplace();
    return Inner::FromJson(j, &*o);
  }
  static void Store(std::string& out, const void* v, const Wire& w) {
    const auto& o = *static_cast<const std::optional<T>*>(v);
    if (o) {
      Inner::Store(out, &*o, w);
    } else {
      out += "null";
    }
  }
  static void WriteElement(XmlOut& out, std::string_view name, const void* v, int depth) {
    const auto& o = *static_cast<const std::optional<T>*>(v);
    if (o) Inner::WriteElement(out, name, &*o, depth);
  }
  static void WriteText(std::string& out, const void* v) {
    if constexpr (Inner::kScalar) {
      const auto& o = *static_cast<const std::optional<T>*>(v);
      if (o) Inner::WriteText(out, &*o);
    }
  }
};

template <class L, class T>
struct ListCodec {
  using Inner = Codec<T>;
  static constexpr bool kScalar = Inner::kScalar;
  static constexpr auto FromText = nullptr;
  static constexpr auto WriteText = nullptr;
  static core::Status FromElement(XmlContext& ctx, pugi::xml_node node, void* v) {
    auto& list = *static_cast<L*>(v);
    if (++ctx.list_elements > kMaxListElements) return TooManyListElements();
    list.emplace_back();
    return Inner::FromElement(ctx, node, &list.back());
  }
  static bool FromStream(StreamContext& ctx, void* v) {
    auto& list = *static_cast<L*>(v);
    if (++ctx.list_elements > kMaxListElements) return false;
    list.emplace_back();
    return Inner::FromStream(ctx, &list.back());
  }
  static bool IsZero(const void* v) {
    const auto& list = *static_cast<const L*>(v);
    if constexpr (requires { list.FromArray(); }) {
      if (list.FromArray()) return false;
    }
    return list.empty();
  }
  static core::Status FromJson(const JsonValue& j, void* v) {
    auto& list = *static_cast<L*>(v);
    if (j.is_null()) {
      if constexpr (requires { list.ResetToNull(); }) {
        list.ResetToNull();
      } else {
        list.clear();
      }
      return core::Ok();
    }
    if (!j.is_array()) return JsonTypeError("array", j);
    list.clear();
    if constexpr (requires { list.MarkFromArray(); }) list.MarkFromArray();
    for (const auto& item : j) {
      list.emplace_back();
      if (auto st = Inner::FromJson(item, &list.back()); !st) return st;
    }
    return core::Ok();
  }
  static void Store(std::string& out, const void* v, const Wire& w) {
    const auto& list = *static_cast<const L*>(v);
    if (list.empty()) {
      bool as_array = w.empty_as_array;
      if constexpr (requires { list.FromArray(); }) as_array = as_array || list.FromArray();
      out += as_array ? "[]" : "null";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : list) {
      if (!first) out += ',';
      first = false;
      Inner::Store(out, &item, w);
    }
    out += ']';
  }
  static void WriteElement(XmlOut& out, std::string_view name, const void* v, int depth) {
    for (const auto& item : *static_cast<const L*>(v)) Inner::WriteElement(out, name, &item, depth);
  }
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<std::vector<T>, T> {};
template <class T>
struct Codec<vcd_json::List<T>> : ListCodec<vcd_json::List<T>, T> {};

template <class T>
const ValueOps& OpsOf() {
  using C = Codec<T>;
  static constexpr ValueOps kOps{
      C::FromText, &C::FromElement, &C::FromStream, &C::IsZero, &C::FromJson,
      &C::Store,   &C::WriteElement, C::WriteText,    C::kScalar,
  };
  return kOps;
}

template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Type = T;
  static void* Get(void* r) { return &(static_cast<R*>(r)->*M); }
  static const void* CGet(const void* r) { return &(static_cast<const R*>(r)->*M); }
};

template <auto M>
FieldDesc MakeField(std::string_view name, const Wire& wire) {
  using Mem = MemberOf<M>;
  FieldDesc f;
  f.name = name;
  f.wire = wire;
  f.member = &Mem::Get;
  f.const_member = &Mem::CGet;
  f.ops = &OpsOf<typename Mem::Type>();
  return f;
}

}  // namespace quillmark::vcd_records

#define QM_DESCRIBE_ROW(Type, Name, Where) ::quillmark::vcd_records::MakeField<&Self::Name>(#Name, Where),

// Defines the descriptor of `Rec` from its field list; use inside the record's namespace.
#define QM_DESCRIBE(Prefix, Rec)                                                                      \
  const ::quillmark::vcd_records::RecordDesc& DescribeRecord(const Rec*) {                         \
    using Self = Rec;                                                                                \
    using namespace ::quillmark::vcd_records::wire;                                                 \
    static const ::quillmark::vcd_records::RecordDesc desc =                                         \
        ::quillmark::vcd_records::MakeRecord(#Rec, {Prefix##Rec(QM_DESCRIBE_ROW)},                   \
                                             [](void* r) { *static_cast<Rec*>(r) = Rec{}; });        \
    return desc;                                                                                     \
  }
