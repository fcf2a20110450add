#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quillmark::http {

// Header fields in arrival order. Names compare without regard to case; a name
// may carry several values.
class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every value of `name` by this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // First value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool Empty() const { return entries_.empty(); }
  const std::vector<Entry>& Entries() const { return entries_; }

  static bool NameEquals(std::string_view a, std::string_view b);

 private:
  std::vector<Entry> entries_;
};

// An open response or request body read piece by piece. Read gives 0 at the end.
// Not thread-safe; the holder closes it.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual core::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  virtual void Close() = 0;
};

// A body that can move to an offset (whence as for lseek: SEEK_SET, SEEK_CUR,
// SEEK_END), so it can be sent again without buffering. Gives the new offset.
class SeekableBodyStream : public BodyStream {
 public:
  virtual core::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
};

// Reads a stream to its end.
core::Result<std::string> ReadAll(BodyStream& stream);

struct Request {
  core::Context context;
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;  // empty: no body
  // Streamed request body, when the caller has one instead of `body`. A transport
  // that must send it again asks `get_body` for a fresh copy; without one it buffers.
  std::shared_ptr<BodyStream> body_stream;
  std::function<core::Result<std::shared_ptr<BodyStream>>()> get_body;
  // Hand the response body over unread in Response::body_stream.
  bool stream = false;
  // The request or response body holds a credential: logs show "[REDACTED]" for both.
  bool secret_bodies = false;
};

struct Response {
  int status_code = 0;
  Header header;
  std::string body;                          // when not streamed
  std::unique_ptr<BodyStream> body_stream;  // when streamed; the caller closes it

  // Closes a streamed body; does nothing otherwise.
  void Close();
};

// The request/response contract shared by the plain HTTP client and the
// agent-core client; the JSON and REST layers run on top of either.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual core::Result<Response> Do(Request request) = 0;
};

// The transport level under a client (what a retrying wrapper wraps).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual core::Result<Response> RoundTrip(Request request) = 0;
};

}  // namespace quillmark::http
