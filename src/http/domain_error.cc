#include "http/domain_error.h"

#include <memory>
#include <utility>

namespace quillmark::http {

std::string DomainError::Text() const {
  if (!message.empty()) return domain + "." + code + ": " + message;
  if (debug && !debug->msg.empty()) return domain + "." + code + ": " + debug->msg;
  return domain + "." + code;
}

core::Error MakeDomainError(DomainError e) {
  std::string text = e.Text();
  return core::Error::WithKind(std::move(text), std::make_shared<const DomainError>(std::move(e)));
}

void from_json(const Json& j, DomainErrorDebug& d) {
  ReadMember(j, "msg", d.msg);
  ReadMember(j, "origin", d.origin);
}

void to_json(Json& j, const DomainErrorDebug& d) {
  j = Json::object();
  j["msg"] = d.msg;
  if (d.origin) j["origin"] = *d.origin;
}

void from_json(const Json& j, DomainError& e) {
  ReadMember(j, "domain", e.domain);
  ReadMember(j, "code", e.code);
  ReadMember(j, "message", e.message);
  ReadMember(j, "context", e.context);
  ReadMember(j, "kb_link", e.kb_link);
  ReadMember(j, "debug", e.debug);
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
