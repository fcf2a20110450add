#pragma once

// Value types of the entity records and the vocabulary of their one-line field
// descriptions. A record is written once as a field list macro:
//
//   #define QM_VCD_Owner(F) F(std::string, Name, Attr("name")) F(std::string, Id, Attr("id"))
//   QM_RECORD(QM_VCD_, Owner)
//
// which declares the struct (members in that order) and its descriptor; the
// catalogue source turns the same list into the descriptor table with
// QM_DESCRIBE(QM_VCD_, Owner). Adding a field is one line in the list.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_format.h"
#include "core/uuid.h"

namespace quillmark::vcd_records {

// The description of one record; opaque outside the codecs.
struct RecordDesc;

// Namespace URIs that fields may require (matched by URI, never by prefix).
inline constexpr std::string_view kCoreNs = "http://www.vmware.com/vcloud/v1.5";
inline constexpr std::string_view kExtNs = "http://www.vmware.com/vcloud/extension/v1.5";
inline constexpr std::string_view kOvfNs = "http://schemas.dmtf.org/ovf/envelope/1";
inline constexpr std::string_view kRasdNs =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData";
inline constexpr std::string_view kVssdNs =
    "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData";

enum class WireKind : std::uint8_t {
  kAttr,     // XML attribute
  kElem,     // XML child element(s); "A>B" reaches B inside A
  kText,     // the element's own character data
  kXmlName,  // the element's namespace and local name; checked against `name`
  kJson,     // JSON-only record member
};

// Where a field lives on the wire and how it is stored.
struct Wire {
  WireKind kind = WireKind::kElem;
  std::string_view name;   // XML name or JSON key
  std::string_view ns;     // required namespace URI, empty for "match by local name"
  std::string_view fixed;  // value written by the XML request encoder whatever the field holds
  bool empty_as_array = false;  // stored form of an empty list is [] instead of null

  constexpr Wire Fixed(std::string_view value) const {
    Wire w = *this;
    w.fixed = value;
    return w;
  }
  constexpr Wire EmptyAsArray() const {
    Wire w = *this;
    w.empty_as_array = true;
    return w;
  }
};

namespace wire {
constexpr Wire Make(WireKind kind, std::string_view name, std::string_view ns = {}) {
  Wire w;
  w.kind = kind;
  w.name = name;
  w.ns = ns;
  return w;
}
constexpr Wire Attr(std::string_view name, std::string_view ns = {}) { return Make(WireKind::kAttr, name, ns); }
constexpr Wire Elem(std::string_view name, std::string_view ns = {}) { return Make(WireKind::kElem, name, ns); }
constexpr Wire Text() { return Make(WireKind::kText, {}); }
constexpr Wire XmlName(std::string_view name) { return Make(WireKind::kXmlName, name); }
constexpr Wire Json(std::string_view key) { return Make(WireKind::kJson, key); }
}  // namespace wire

}  // namespace quillmark::vcd_records

namespace quillmark::vcd {

// Namespace and local name of the element a record was read from.
struct XMLName {
  std::string Space;
  std::string Local;
  bool operator==(const XMLName&) const = default;
};

// A point in time that may be absent, keeping the zone offset it was read with.
struct OptionalTime {
  std::optional<core::TimePoint> Time;
  std::int32_t OffsetSeconds = 0;  // east of UTC

  bool IsSet() const { return Time.has_value(); }
  // RFC 3339 with the offset as read ("Z" for zero) and the fraction without
  // trailing zeros; "" when absent.
  std::string String() const;
  // Empty text gives an absent time; otherwise RFC 3339 with a zone offset.
  static core::Result<OptionalTime> Parse(std::string_view text);
  bool operator==(const OptionalTime&) const = default;
};

}  // namespace quillmark::vcd

namespace quillmark::vcd_json {

// A list that remembers whether it was read from a JSON array: stored as []
// when it was and is empty, as null when it never held one. Assigning {} (or
// clear() followed by ResetToNull()) makes it null again.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  bool FromArray() const { return from_array_; }
  void MarkFromArray() { from_array_ = true; }
  void ResetToNull() {
    this->clear();
    from_array_ = false;
  }

 private:
  bool from_array_ = false;
};

}  // namespace quillmark::vcd_json

// ---- record declaration macros ----

#define QM_RECORD_MEMBER(Type, Name, Where) Type Name{};

// Declares struct `Rec` from the field list macro `Prefix##Rec`, and the
// descriptor lookup found by argument-dependent lookup.
#define QM_RECORD(Prefix, Rec)                                        \
  struct Rec {                                                        \
    Prefix##Rec(QM_RECORD_MEMBER)                                     \
  };                                                                  \
  const ::quillmark::vcd_records::RecordDesc& DescribeRecord(const Rec*);
