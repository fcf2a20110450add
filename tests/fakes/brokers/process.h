#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace quillmark::fakes {

// A free TCP port on 127.0.0.1 at the time of the call.
int FreeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);

// Polls `done` every few milliseconds until it holds or `bound` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);

// A child process started with its own environment and output file. It dies with
// the thread that started it (so a crashed test leaves no broker behind).
// Stopped by its process id only.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // `env` is added to the current environment (and overrides it).
  core::Status Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& output_file);
  pid_t Pid() const { return pid_; }
  bool Running();
  // The exit status once Running has seen the end (128 + signal for a killed
  // child); -1 before.
  int ExitStatus() const { return exit_status_; }
  // SIGTERM, then SIGKILL if it has not ended within `grace`; reaps it.
  void Terminate(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // SIGKILL and reap.
  void Kill();
  void Signal(int sig);

 private:
  bool Reap(std::chrono::milliseconds bound);
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

}  // namespace quillmark::fakes
