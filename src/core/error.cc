/*
 * Builds error values and searches their cause chains. Each factory makes a plain error from the
 * text and then fills in the cause, kind or identity.
 */
#include "core/error.h"

namespace quillmark::core {

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text_.size());
  // Must copy the cause's text before the cause is moved from below.
  text.append(context).append(": ").append(cause.text_);
  return WrapFull(std::move(text), std::move(cause));
}

Error Error::WrapFull(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithKind(std::string text, std::shared_ptr<const ErrorKind> kind,
                      std::shared_ptr<const Error> cause) {
  Error e(std::move(text));
  e.kind_ = std::move(kind);
  e.cause_ = std::move(cause);
  return e;
}

Error Error::Identified(const ErrorId& id, std::string text) {
  Error e(std::move(text));
  // Keeps just the address, so the id must outlive the error. Is compares addresses: two ids with
  // equal names stay different.
  e.id_ = &id;
  return e;
}

bool Error::Is(const ErrorId& id) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->id_ == &id) return true;
  }
  return false;
}

}  // namespace quillmark::core
