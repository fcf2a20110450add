#include "http/domain_error.h"

#include <memory>
#include <utility>

#include "core/strings.h"

namespace quillmark::http {

std::string DomainError::Text() const {
  if (!message.empty()) return domain + "." + code + ": " + message;
  if (debug && !debug->msg.empty()) return domain + "." + code + ": " + debug->msg;
  return domain + "." + code;
}

core::Error MakeDomainError(DomainError e) {
  // The peer chooses the message: only its head reaches error texts and logs.
  std::string text = core::Excerpt(e.Text(), 2 * core::kExcerptBytes);
  return core::Error::WithKind(std::move(text), std::make_shared<const DomainError>(std::move(e)));
}

}  // namespace quillmark::http
