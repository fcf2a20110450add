/*
 * Stands in for the HTTP sender in tests: a request is recorded, then answered by the handler, one
 * at a time under a mutex. Requests() returns a copy of the record for later checks.
 */
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_types.h"

namespace quillmark::vcd_client::testing {

// A Doer that answers from a handler and records every request it was given.
class ScriptedDoer final : public http::Doer {
 public:
  using Handler = std::function<core::Result<http::Response>(const http::Request&)>;

  explicit ScriptedDoer(Handler handler) : handler_(std::move(handler)) {}

  core::Result<http::Response> Do(http::Request request) override {
    // Held while the handler runs, so a handler must not call back into this object: std::mutex is
    // not recursive.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return handler_(requests_.back());
  }

  std::vector<http::Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  Handler handler_;
  std::vector<http::Request> requests_;
};

inline http::Response Reply(int status, std::string body = {}, http::Header header = {}) {
  http::Response r;
  r.status_code = status;
  r.body = std::move(body);
  r.header = std::move(header);
  return r;
}

}  // namespace quillmark::vcd_client::testing
