#include "management/wire_format.h"

namespace quillmark::management {

core::Result<std::string> EncodeSyncObjectsRequest(const SyncObjectsRequest& request) {
  // Raw data grows by its indentation; the rest of an object is about 256 bytes.
  std::size_t size = 512;
  for (const auto& o : request.items) size += (o.RawData ? o.RawData->size() * 5 / 4 : 0) + o.Data.size() + 256;
  return http::StreamIndented(request, size);
}

}  // namespace quillmark::management
