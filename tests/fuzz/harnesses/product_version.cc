// The product version file.
#include "harness.h"
#include "startup/product_version.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  auto [version, status] = startup::DetectProductVersion(WriteTempFile("ProductVersion.conf", data));
  (void)version.String();
}

}  // namespace quillmark::fuzz
