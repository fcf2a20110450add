// The error document of a failed Cloud Director call.
#include "harness.h"
#include "vcd_client/record_codec.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) { (void)vcd_client::DecodeTaskErrMessage(data); }

}  // namespace quillmark::fuzz
