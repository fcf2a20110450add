#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "http/json_codec.h"

namespace quillmark::http {

struct DomainErrorDebug {
  std::string msg;               // "msg"
  std::optional<PeerJson> origin;  // "origin", left out when absent
};

// The structured error body of the maker's services. Recognised only when both
// `domain` and `code` are present. Found in an error chain with Find<DomainError>().
class DomainError final : public core::ErrorKind {
 public:
  std::string domain;                    // "domain"
  std::string code;                      // "code"
  std::string message;                   // "message", left out when empty
  std::optional<PeerJson> context;       // "context", left out when absent
  std::optional<PeerJson> kb_link;       // "kb_link", left out when absent
  std::optional<DomainErrorDebug> debug;  // "debug", left out when absent

  // "domain.code: message", else "domain.code: debug message", else "domain.code".
  std::string Text() const;
};

// An error carrying `e` as its kind, with e.Text() as its text.
core::Error MakeDomainError(DomainError e);

void from_json(const PeerJson& j, DomainErrorDebug& d);
void to_json(Json& j, const DomainErrorDebug& d);
void from_json(const PeerJson& j, DomainError& e);
void to_json(Json& j, const DomainError& e);

}  // namespace quillmark::http
