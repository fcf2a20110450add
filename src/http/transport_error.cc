/*
 * Sorts transport failures into classes and turns an ended context into an error of the same kind.
 * ClassOf reads the class attached to an error, and IsPermanentTransportError builds on it to tell
 * which failures are pointless to repeat. ContextDone and ContextError belong together: the first
 * decides whether the context has ended, the second only names the reason and must be called once
 * that is known.
 */
#include "http/transport_error.h"

#include <algorithm>
#include <array>

namespace quillmark::http {

const core::ErrorId kContextCanceled{"context canceled"};
const core::ErrorId kContextDeadlineExceeded{"context deadline exceeded"};

std::string_view TransportErrorClassName(TransportErrorClass c) {
  switch (c) {
    case TransportErrorClass::kCertificate: return "certificate";
    case TransportErrorClass::kTlsProtocol: return "tls protocol";
    case TransportErrorClass::kHostNotFound: return "host not found";
    case TransportErrorClass::kTimeout: return "timeout";
    case TransportErrorClass::kCanceled: return "canceled";
    case TransportErrorClass::kOther: return "other";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new class is not handled above.
  return "other";
}

TransportErrorClass ClassOf(const core::Error& error) {
  if (const auto* kind = error.Find<TransportError>()) return kind->Class();
  // An error without a TransportError inside is "other", which leaves it retryable unless its text
  // says otherwise.
  return TransportErrorClass::kOther;
}

bool IsPermanentTransportError(const core::Error& error) {
  switch (ClassOf(error)) {
    case TransportErrorClass::kCertificate:
    case TransportErrorClass::kTlsProtocol:
    case TransportErrorClass::kHostNotFound:
      return true;
    default:
      break;
  }
  // Version mismatches may arrive without a TLS class, so the text is searched for classes not
  // settled above.
  static constexpr std::array kVersionTexts = {"protocol version not supported",
                                               "no supported versions satisfy MinVersion and MaxVersion",
                                               "unsupported protocol version"};
  const std::string& text = error.Text();
  return std::any_of(kVersionTexts.begin(), kVersionTexts.end(),
                     [&](const char* t) { return text.find(t) != std::string::npos; });
}

bool ContextDone(const core::Context& ctx, const core::Clock& clock) {
  // The deadline itself already counts as over; a context without one ends only by cancellation.
  return ctx.Cancelled() || (ctx.deadline && clock.Now() >= *ctx.deadline);
}

core::Error ContextError(const core::Context& ctx, const core::Clock&) {
  // Cancellation wins when the deadline has passed as well. Otherwise the deadline is reported
  // without asking the clock, so a wait cut short at the deadline gets the right error too.
  if (ctx.Cancelled()) {
    return core::Error::WithKind("context canceled",
                                 std::make_shared<TransportError>(TransportErrorClass::kCanceled, 0),
                                 std::make_shared<const core::Error>(core::Error::Identified(kContextCanceled,
                                                                                             "context canceled")));
  }
  return core::Error::WithKind(
      "context deadline exceeded", std::make_shared<TransportError>(TransportErrorClass::kTimeout, 0),
      std::make_shared<const core::Error>(core::Error::Identified(kContextDeadlineExceeded,
                                                                  "context deadline exceeded")));
}

}  // namespace quillmark::http
