#pragma once

#include <chrono>
#include <thread>

namespace quillmark::fakes {

// Bounded wait on a condition that another thread makes true; polls on real
// time, so a test never depends on how long something takes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quillmark::fakes
