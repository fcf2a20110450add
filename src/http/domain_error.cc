#include "http/domain_error.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "core/strings.h"

namespace quillmark::http {

namespace {

// from_json reports through exceptions; Unmarshal, the edge of this codec, turns them back into errors.
template <class T>
void Read(const PeerJson& j, std::string_view key, T& out) {
  if (auto st = ReadMember(j, key, out); !st) throw std::invalid_argument(st.error().Text());
}

}  // namespace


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

void from_json(const PeerJson& j, DomainErrorDebug& d) {
  Read(j, "msg", d.msg);
  Read(j, "origin", d.origin);
}

void to_json(Json& j, const DomainErrorDebug& d) {
  j = Json::object();
  j["msg"] = d.msg;
  if (d.origin) j["origin"] = *d.origin;
}

void from_json(const PeerJson& j, DomainError& e) {
  Read(j, "domain", e.domain);
  Read(j, "code", e.code);
  Read(j, "message", e.message);
  Read(j, "context", e.context);
  Read(j, "kb_link", e.kb_link);
  Read(j, "debug", e.debug);
}

void to_json(Json& j, const DomainError& e) {
  j = Json::object();
  j["domain"] = e.domain;
  j["code"] = e.code;
  if (!e.message.empty()) j["message"] = e.message;
  if (e.context) j["context"] = *e.context;
  if (e.kb_link) j["kb_link"] = *e.kb_link;
  if (e.debug) j["debug"] = *e.debug;
}

}  // namespace quillmark::http
