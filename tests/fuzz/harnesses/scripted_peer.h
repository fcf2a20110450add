#pragma once

// A peer that answers each request with the next answer cut from the input, so
// one input drives a whole exchange (pages, retries, renewals).
#include <cstddef>
#include <string_view>
#include <vector>

#include "harness.h"
#include "http/http_types.h"

namespace quillmark::fuzz {

// One answer: an optional first line of three digits (the status, else 200),
// then, when that line was there, "Name: value" lines up to an empty line, then
// the body.
http::Response AnswerFrom(std::string_view text);

class ScriptedPeer final : public http::Doer, public http::RoundTripper {
 public:
  explicit ScriptedPeer(std::string_view data) : answers_(SplitAnswers(data)) {}

  core::Result<http::Response> Do(http::Request request) override { return Next(request); }
  core::Result<http::Response> RoundTrip(http::Request request) override { return Next(request); }

  std::size_t Calls() const { return next_; }

 private:
  core::Result<http::Response> Next(const http::Request& request);

  std::vector<std::string_view> answers_;
  std::size_t next_ = 0;
};

}  // namespace quillmark::fuzz
