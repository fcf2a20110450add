/*
 * Extracts the message text from an XML error document, handing a decoding failure back to the
 * caller as the error.
 */
#include "vcd_client/record_codec.h"

#include "vcd_client/records/vcd_records.h"

namespace quillmark::vcd_client {

core::Result<std::string> DecodeTaskErrMessage(std::string_view body) {
  auto err = vcd_records::DecodeXml<vcd::TaskErr>(body);
  if (!err) return std::unexpected(std::move(err.error()));
  return std::move(err->Message);
}

}  // namespace quillmark::vcd_client
