#pragma once

#include <mutex>
#include <utility>

namespace quillmark::core {

// Data next to its lock: the value is reachable only through a guard.
template <class T, class Mutex = std::mutex>
class Synchronized {
 public:
  template <class... Args>
  explicit Synchronized(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard(Mutex& m, T& v) : lock_(m), value_(v) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<Mutex> lock_;
    T& value_;
  };

  Guard Lock() { return Guard(mutex_, value_); }

 private:
  Mutex mutex_;
  T value_;
};

}  // namespace quillmark::core
