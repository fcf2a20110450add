#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace quillmark::http {

// What a failed exchange means to a caller that decides whether to try again.
enum class TransportErrorClass {
  kCertificate,  // invalid certificate, unknown authority, host-name mismatch, pin mismatch
  kTlsProtocol,  // malformed record, alert from the peer, no common protocol version
  kHostNotFound,  // the name lookup found no such host
  kTimeout,
  kCanceled,  // the caller's context was cancelled
  kOther,
};

std::string_view TransportErrorClassName(TransportErrorClass c);

// Kind attached to every transport failure of the HTTP stack (and of any other
// transport that translates its library's failures the same way).
class TransportError final : public core::ErrorKind {
 public:
  TransportError(TransportErrorClass cls, int code) : class_(cls), code_(code) {}
  TransportErrorClass Class() const { return class_; }
  // The library's own code (libcurl's CURLcode), 0 when none.
  int Code() const { return code_; }

 private:
  TransportErrorClass class_;
  int code_;
};

// Class of `error`: its TransportError kind when it has one, else kOther.
TransportErrorClass ClassOf(const core::Error& error);

// True for failures that a new attempt cannot cure: certificate and TLS protocol
// errors and a host that does not exist. Also looks at the text, so errors that
// arrive without a kind (another library's TLS stack) are judged the same way.
bool IsPermanentTransportError(const core::Error& error);

// Errors of an ended context, with the usual texts "context canceled" and
// "context deadline exceeded".
extern const core::ErrorId kContextCanceled;
extern const core::ErrorId kContextDeadlineExceeded;

// True when the context was cancelled or its deadline has passed on `clock`.
bool ContextDone(const core::Context& ctx, const core::Clock& clock);
// The error of an ended context (cancellation wins over the deadline).
// REQUIRES: ContextDone(ctx, clock).
core::Error ContextError(const core::Context& ctx, const core::Clock& clock);

}  // namespace quillmark::http
