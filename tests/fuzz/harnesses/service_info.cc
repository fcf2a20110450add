// The agent-core service's info file, read when its socket does not answer.
#include "agent_core/agent_core_client.h"
#include "core/clock.h"
#include "harness.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  agent_core::LookupPaths paths;
  paths.SocketPath = "/nonexistent/quillmark-fuzz/vesper.sock";
  paths.InfoFile = WriteTempFile("vesper.info", data);
  (void)agent_core::LookupDefault(core::SystemClock(), paths);
}

}  // namespace quillmark::fuzz
