/*
 * Starts a server from a stored launch description and polls its ports until all of them accept.
 * Restart reuses that description, so a first Start(Launch) has to come before it.
 */
#include "fakes/brokers/listening_process.h"

#include <signal.h>

#include <algorithm>

#include "core/files.h"

namespace quillmark::fakes {
namespace {

bool AllAccept(const std::vector<int>& ports) {
  return std::all_of(ports.begin(), ports.end(), [](int port) { return PortAccepts(port); });
}

bool NoneAccepts(const std::vector<int>& ports) {
  return std::none_of(ports.begin(), ports.end(), [](int port) { return PortAccepts(port); });
}

}  // namespace

void ListeningProcess::Freeze() { process_.Signal(SIGSTOP); }
void ListeningProcess::Thaw() { process_.Signal(SIGCONT); }

core::Status ListeningProcess::Restart() {
  process_.Terminate();
  // The old listeners must be gone before the new process binds them.
  WaitUntil([&] { return NoneAccepts(launch_.ports); }, std::chrono::seconds(10));
  return Start();
}

core::Status ListeningProcess::Start(Launch launch) {
  launch_ = std::move(launch);
  return Start();
}

core::Status ListeningProcess::Start() {
  if (auto st = process_.Start(launch_.argv, launch_.env, launch_.output_file); !st) return st;
  // The wait also ends when the process dies, so a server that exits at once is reported without
  // using up ready_bound; the second Running check then tells the two outcomes apart.
  const bool ready =
      WaitUntil([&] { return !process_.Running() || AllAccept(launch_.ports); }, launch_.ready_bound);
  if (ready && process_.Running()) return core::Ok();
  auto out = core::ReadFile(launch_.output_file);
  // Keeps the last 2000 bytes: of a 5000-byte log, the text from offset 3000.
  const std::string tail = out ? out->substr(out->size() > 2000 ? out->size() - 2000 : 0) : "";
  return core::Fail(launch_.name + " did not start: " + tail);
}

}  // namespace quillmark::fakes
