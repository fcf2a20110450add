/*
 * Turns a libcurl result code and its detail text into an error that carries a failure class.
 * CurlError builds the message and attaches the class from ClassifyCurlError along with the raw
 * code, so callers can decide by class without parsing text. The detail matters to the class only
 * for a failed TLS connect, which one code reports for several different causes.
 */
#include "http/curl_errors.h"
#include "core/strings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>

#include <curl/curl.h>

namespace quillmark::http {
namespace {

// OpenSSL's words for a handshake that failed on the protocol itself, as opposed
// to a connection that broke half-way (which is worth another try).
constexpr std::array kTlsProtocolMarks = {
    "alert",                   // any alert sent by the peer
    "wrong version number",    // the peer does not speak TLS (malformed record header)
    "record layer failure",    //
    "bad record",              //
    "record_overflow",         //
    "unsupported protocol",    //
    "protocol version",        //
    "no protocols available",  //
    "version too low",         //
    "packet length too long",  //
};

bool LooksLikeTlsProtocolFailure(std::string_view detail) {
  return std::any_of(kTlsProtocolMarks.begin(), kTlsProtocolMarks.end(),
                     [&](const char* mark) { return core::ContainsFold(detail, mark); });
}

}  // namespace

TransportErrorClass ClassifyCurlError(int code, std::string_view detail) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportErrorClass::kCertificate;
    case CURLE_SSL_CONNECT_ERROR:
      // Tested before the protocol marks, so a text that holds both this phrase and a mark such as
      // "alert" counts as a certificate failure.
      if (core::ContainsFold(detail, "certificate verify failed")) return TransportErrorClass::kCertificate;
      // A detail with "wrong version number" gives kTlsProtocol, while one that only tells of a
      // reset connection matches no mark and gives kOther.
      return LooksLikeTlsProtocolFailure(detail) ? TransportErrorClass::kTlsProtocol : TransportErrorClass::kOther;
    case CURLE_SSL_CIPHER:
      return TransportErrorClass::kTlsProtocol;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportErrorClass::kHostNotFound;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorClass::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportErrorClass::kCanceled;
    default:
      return TransportErrorClass::kOther;
  }
}

core::Error CurlError(int code, std::string_view detail, std::string_view prefix) {
  std::string text(prefix);
  if (!text.empty()) text += ": ";
  // libcurl's general text for the code stands in when there is no detail. With prefix "fetch" and
  // detail "timed out" the message is "fetch: timed out".
  if (detail.empty()) {
    text += curl_easy_strerror(static_cast<CURLcode>(code));
  } else {
    text += detail;
  }
  return core::Error::WithKind(std::move(text),
                               std::make_shared<TransportError>(ClassifyCurlError(code, detail), code));
}

}  // namespace quillmark::http
