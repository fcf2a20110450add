// The main configuration file (YAML).
#include "harness.h"
#include "startup/config.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) { (void)startup::ParseConfig(data); }

}  // namespace quillmark::fuzz
