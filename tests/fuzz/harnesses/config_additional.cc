// The additional configuration file (YAML with encrypted passwords), read as the
// service reads it, with a valid key.
#include "harness.h"
#include "startup/config.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  const std::string path = WriteTempFile("config.yml", data);
  (void)startup::ReadConfig(path, "0123456789abcdef0123456789abcdef");
}

}  // namespace quillmark::fuzz
