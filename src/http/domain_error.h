#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "http/json_fields.h"

namespace quillmark::http {

struct DomainErrorDebug {
  std::string msg;
  std::optional<PeerJson> origin;
};

constexpr auto JsonMembersOf(const DomainErrorDebug*) {
  using D = DomainErrorDebug;
  return std::tuple{Member("msg", &D::msg), Member<OmitEmpty>("origin", &D::origin)};
}

// The structured error body of the maker's services. Recognised only when both
// `domain` and `code` are present. Found in an error chain with Find<DomainError>().
class DomainError final : public core::ErrorKind {
 public:
  std::string domain;
  std::string code;
  std::string message;
  std::optional<PeerJson> context;
  std::optional<PeerJson> kb_link;
  std::optional<DomainErrorDebug> debug;

  // "domain.code: message", else "domain.code: debug message", else "domain.code".
  std::string Text() const;
};

// An error carrying `e` as its kind, with e.Text() as its text.
core::Error MakeDomainError(DomainError e);

constexpr auto JsonMembersOf(const DomainError*) {
  using E = DomainError;
  return std::tuple{Member("domain", &E::domain),
                    Member("code", &E::code),
                    Member<OmitEmpty>("message", &E::message),
                    Member<OmitEmpty>("context", &E::context),
                    Member<OmitEmpty>("kb_link", &E::kb_link),
                    Member<OmitEmpty>("debug", &E::debug)};
}

}  // namespace quillmark::http
