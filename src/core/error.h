#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillmark::core {

// Marker base of the structured payloads that callers unwrap by type
// (an HTTP status, a domain error body, ...).
class ErrorKind {
 public:
  virtual ~ErrorKind() = default;
};

// Identity of an error value that callers test for by identity, never by text.
// Declare one as a namespace-scope constant and attach it with Error::Identified.
struct ErrorId {
  std::string_view name;
};

// An error value: its full text, the wrapped cause (if any), and an optional
// kind or identity. Texts follow "context: cause" and end without a full stop.
// Copies are cheap; the chain is immutable and shared.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "context: <cause text>", keeping the cause for unwrapping.
  static Error Wrap(std::string_view context, Error cause);
  // A complete text that already embeds the cause's text, e.g. "field 'x', error: <cause>".
  static Error WrapFull(std::string text, Error cause);
  // An error that carries a kind; its text is the given one.
  static Error WithKind(std::string text, std::shared_ptr<const ErrorKind> kind,
                        std::shared_ptr<const Error> cause = nullptr);
  static Error Identified(const ErrorId& id, std::string text);

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  const ErrorKind* Kind() const { return kind_.get(); }

  // First kind of type K along the chain, starting at this error.
  template <class K>
  const K* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const auto* k = dynamic_cast<const K*>(e->kind_.get())) return k;
    }
    return nullptr;
  }

  // True when this error or one of its causes is the identified value.
  bool Is(const ErrorId& id) const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorKind> kind_;
  const ErrorId* id_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Wrapf(std::string_view context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)));
}
inline Status Ok() { return {}; }

}  // namespace quillmark::core
