#pragma once

#include <memory>

#include "fakes/vcd/internal.h"

namespace quillmark::fakes {

namespace vcd {
class Server;
}

// The state lives here; the server (fake_vcd.cc) keeps Boost out of the other files.
struct FakeVcd::Impl {
  explicit Impl(Options options);
  ~Impl();

  vcd::Shared shared;
  std::unique_ptr<vcd::Server> server;
};

}  // namespace quillmark::fakes
