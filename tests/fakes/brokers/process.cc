/*
 * Runs child processes and supplies the polling and port checks used around them. Start forks and
 * executes a program, after which the process id is the only handle on it. Running is where the
 * child is reaped: it records the exit status and clears the id. Terminate and Kill send signals
 * and then poll Running, and they do nothing once the id is cleared.
 */
#include "fakes/brokers/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/files.h"

extern char** environ;

namespace quillmark::fakes {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, which getsockname reads back. Closing the socket
  // gives the port up again, so it is not reserved for the caller.
  sockaddr_in addr = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the deadline, so `done` runs at least once even with a bound of
  // zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

core::Status ChildProcess::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                 const std::string& output_file) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Splits at the first '=', so "A=b=c" gives the key A and the value b=c.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  // These pointers refer to the strings in env_text, which must stay unchanged until execve. All
  // of it is built before the fork, because a child of a multithreaded program should not allocate
  // memory.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return core::Fail("open " + output_file + ": " + core::SystemErrorText(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return core::Fail("fork: " + core::SystemErrorText(errno));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come; a
    // changed parent id reveals this.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Sockets of the parent's servers are inheritable: a copy kept here would hold
    // a connection open that the server closes (a reset would never reach its peer).
    if (::close_range(3, ~0U, 0) != 0) {
      // Fallback for kernels without close_range.
      for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    ::setpgid(0, 0);
    // A parent that takes its signals with sigwait has them blocked; the child must not.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  pid_ = pid;
  exit_status_ = -1;
  return core::Ok();
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // A child ended by SIGKILL (9) gives 128 + 9 = 137. Clearing the id afterwards keeps later
    // signals from hitting an unrelated process that reuses it.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return true;
}

bool ChildProcess::Reap(std::chrono::milliseconds bound) {
  return WaitUntil([this] { return !Running(); }, bound);
}

void ChildProcess::Signal(int sig) {
  // The guard matters: kill with -1 would signal every process the caller is permitted to reach.
  if (pid_ > 0) ::kill(pid_, sig);
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
  // SIGCONT goes out first below, since a frozen child would not act on SIGTERM.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  if (!Reap(grace)) Kill();
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  Reap(std::chrono::seconds(30));
}

}  // namespace quillmark::fakes
