#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "fakes/brokers/process.h"

namespace quillmark::fakes {

// The life cycle that the test brokers share: a server process that listens on
// loopback ports chosen before its start, started until every port accepts, and
// stopped, killed, frozen and restarted on the same ports by its process id.
// Not thread-safe: one test thread drives it.
class ListeningProcess {
 public:
  // SIGKILL; the server's files stay for a restart.
  void Kill() { process_.Kill(); }
  // SIGSTOP / SIGCONT: connections stay open and nobody answers.
  void Freeze();
  void Thaw();
  // SIGTERM and wait.
  void Stop() { process_.Terminate(); }
  // Stops it, waits until its old listeners are gone, and starts it again on the
  // same ports with the same files; returns once it listens.
  core::Status Restart();
  bool Running() { return process_.Running(); }

 protected:
  struct Launch {
    std::string name;  // for errors: "<name> did not start: <end of its output>"
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string output_file;
    std::vector<int> ports;
    std::chrono::milliseconds ready_bound{20000};
  };

  ListeningProcess() = default;
  ~ListeningProcess() = default;
  ListeningProcess(const ListeningProcess&) = delete;
  ListeningProcess& operator=(const ListeningProcess&) = delete;

  // Starts the process as `launch` says (kept for restarts) and waits until every
  // port accepts or the process ends.
  core::Status Start(Launch launch);
  core::Status Start();

  ChildProcess process_;

 private:
  Launch launch_;
};

}  // namespace quillmark::fakes
