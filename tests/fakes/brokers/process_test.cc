#include "fakes/brokers/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/temp_dir/temp_dir.h"

namespace quillmark::fakes {
namespace {

using namespace std::chrono_literals;

// A peer that closes a connection while a broker it started runs: the other end
// must see the close. A child that kept a copy of the descriptor would hold the
// connection open, and a client would wait on it until its own time-out.
TEST(ChildProcessTest, HoldsNoneOfTheParentsDescriptors) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);  // inheritable, as sockets often are
  TempDir dir;
  ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sleep", "30"}, {}, dir.File("out")).has_value());
  ::close(ends[0]);

  pollfd p{ends[1], POLLIN, 0};
  const bool closed = WaitUntil([&] { return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0; }, 5s);
  EXPECT_TRUE(closed) << "the child holds the closed end open";
  if (closed) {
    char byte = 0;
    EXPECT_EQ(::read(ends[1], &byte, 1), 0) << "end of stream";
  }
  EXPECT_TRUE(child.Running());
  child.Kill();
  ::close(ends[1]);
}

}  // namespace
}  // namespace quillmark::fakes
