#include "startup/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fakes/eventually/eventually.h"

namespace quillmark::startup {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process (signals and process settings stay out of the
// test program) and gives its exit status, or -1 when it does not end in time.
int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  const bool ended = fakes::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HardenProcessTest, NoCoreDumpsAndFilesForTheOwnerOnly) {
  EXPECT_EQ(InChild([] {
              HardenProcess();
              rlimit core{};
              ::getrlimit(RLIMIT_CORE, &core);
              const mode_t mask = ::umask(0);
              if (core.rlim_cur != 0 || core.rlim_max != 0) return 1;
              if (::prctl(PR_GET_DUMPABLE) != 0) return 2;
              if (mask != 077) return 3;
              return 0;
            }),
            0);
}

// Blocks until the process ends; the watcher is what ends it.
[[noreturn]] void WaitForTheEnd() {
  while (true) ::pause();
}

TEST(StopOnSignalTest, FirstSignalRequestsTheStopAndTheBoundEndsTheProcess) {
  struct Case {
    const char* name;
    int signals;
    core::Duration bound;
    bool end_in_order;  // the service ends before the bound
    int want_status;
  };
  const Case cases[] = {
      {"orderly end", 1, 1h, true, 0},
      {"bound passes", 1, 50ms, false, 1},
      {"second signal", 2, 1h, false, 1},
  };
  for (const auto& c : cases) {
    const int status = InChild([&] {
      StopOnSignal stop;
      stop.SetBound(c.bound);
      ::kill(::getpid(), c.signals == 2 ? SIGINT : SIGTERM);
      if (!fakes::Eventually([&] { return stop.Token().stop_requested(); }, 5s)) return 10;
      if (c.end_in_order) return 0;  // the destructor must not wait for the bound
      if (c.signals == 2) ::kill(::getpid(), SIGTERM);
      WaitForTheEnd();
    });
    EXPECT_EQ(status, c.want_status) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::startup
