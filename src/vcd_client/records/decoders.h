#pragma once

// The two XML decoders behind DecodeXmlInto, apart: for the tests and the fuzz
// harness that hold them to the same results.

#include <optional>
#include <string_view>

#include "core/error.h"
#include "vcd_client/records/record_types.h"

namespace quillmark::vcd_records {

// Decodes over a tree of the whole document: the reference for which documents
// are accepted, what is read from them, and every error.
core::Status DecodeXmlTreeInto(std::string_view document, const RecordDesc& desc, void* record);

// Decodes straight from a pull reader, without a tree; false when the reader
// declines the document or decoding fails (`record` may then be partly filled).
// When it returns true, the tree decoder accepts the document and reads the same.
bool DecodeXmlStreamInto(std::string_view document, const RecordDesc& desc, void* record);

template <class T>
core::Result<T> DecodeXmlTree(std::string_view document) {
  T record{};
  if (auto st = DecodeXmlTreeInto(document, DescribeRecord(static_cast<const T*>(nullptr)), &record); !st) {
    return std::unexpected(st.error());
  }
  return record;
}

// nullopt when the streaming decoder does not decode the document.
template <class T>
std::optional<T> DecodeXmlStream(std::string_view document) {
  T record{};
  if (!DecodeXmlStreamInto(document, DescribeRecord(static_cast<const T*>(nullptr)), &record)) return std::nullopt;
  return record;
}

}  // namespace quillmark::vcd_records
