#pragma once

// The generic codecs of the Cloud Director entity records. Every record is
// described once (see record_macros.h); these functions walk that description:
//
//   DecodeXml / DecodeXmlInto     reply documents of the XML variant (records of `vcd`)
//   DecodeJson / DecodeJsonInto   reply documents of the JSON variant (records of `vcd_json`)
//   EncodeStored / AppendStored   the compact JSON kept in the store and pushed to the
//                                 management service (any record)
//   EncodeXmlRequest              the body of an XML request (records that are sent)
//
// All functions are thread-safe; none throws.

#include <string>
#include <string_view>

#include "core/error.h"
#include "vcd_client/records/record_types.h"

namespace quillmark::vcd_records {

// Documents larger than this are refused before parsing.
inline constexpr std::size_t kMaxDocumentBytes = 64u << 20;

// Type-erased entry points; prefer the typed templates below.
core::Status DecodeXmlInto(std::string_view document, const RecordDesc& desc, void* record);
core::Status DecodeJsonInto(std::string_view document, const RecordDesc& desc, void* record);
void AppendStored(std::string& out, const RecordDesc& desc, const void* record);
std::string EncodeXmlRequest(const RecordDesc& desc, const void* record);

// Decodes an XML document into `record`. Elements and attributes not present
// leave their fields as they were, so decode into a fresh record (DecodeXml) to
// get the zero value for them. On failure `record` may be partly filled.
// Errors: XML syntax ("XML syntax error: ... at offset N"), a document type
// declaration, invalid UTF-8, oversize documents, a wrong root element for
// records with an element-name field, and values that do not parse
// ("Vm.Status: invalid integer \"x\"", naming record, field and text).
template <class T>
core::Status DecodeXmlInto(std::string_view document, T& record) {
  return DecodeXmlInto(document, DescribeRecord(static_cast<const T*>(nullptr)), &record);
}

template <class T>
core::Result<T> DecodeXml(std::string_view document) {
  T record{};
  if (auto st = DecodeXmlInto(document, record); !st) return std::unexpected(st.error());
  return record;
}

// Decodes a JSON document into `record`: keys match without regard to ASCII
// case, unknown keys are skipped, a missing key (or null for a non-optional
// field) leaves the field as it was. A type mismatch fails the whole document.
template <class T>
core::Status DecodeJsonInto(std::string_view document, T& record) {
  return DecodeJsonInto(document, DescribeRecord(static_cast<const T*>(nullptr)), &record);
}

template <class T>
core::Result<T> DecodeJson(std::string_view document) {
  T record{};
  if (auto st = DecodeJsonInto(document, record); !st) return std::unexpected(st.error());
  return record;
}

// Appends the stored JSON form of `record`: one compact object, members in
// table order, null for absent optionals and empty lists (unless the table or
// the list says otherwise), canonical UUIDs, {"Space","Local"} element names,
// OptionalTime as RFC 3339 text or "".
template <class T>
void AppendStored(std::string& out, const T& record) {
  AppendStored(out, DescribeRecord(static_cast<const T*>(nullptr)), &record);
}

template <class T>
std::string EncodeStored(const T& record) {
  std::string out;
  AppendStored(out, record);
  return out;
}

// The XML request body: the declaration line, then the record indented with
// three spaces per level, start and end tags also for empty elements, names
// written as the table gives them (a "vmext:Service" stays literal).
template <class T>
std::string EncodeXmlRequest(const T& record) {
  return EncodeXmlRequest(DescribeRecord(static_cast<const T*>(nullptr)), &record);
}

}  // namespace quillmark::vcd_records
