#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "http/http_types.h"

namespace quillmark::agent_core {

// An identity provider whose tokens are trusted, and where it publishes its keys.
struct TrustedIssuer {
  std::string Name;
  std::string Address;
};

// Gives the key set of one issuer.
class JwksLoader {
 public:
  virtual ~JwksLoader() = default;
  virtual const std::string& Address() const = 0;
  // The issuer's JSON web key set document.
  virtual core::Result<std::string> LoadKeySet() = 0;
};

// Keeps the trusted issuers by name. Thread-safe.
class Parser {
 public:
  virtual ~Parser() = default;
  // Registers a standard loader for the issuer, replacing one of the same name.
  virtual void SetStdTrustedIssuer(const TrustedIssuer& issuer) = 0;
  // The loader registered under `name`, or null.
  virtual std::shared_ptr<JwksLoader> Loader(const std::string& name) = 0;
};

// A zero `http_timeout` means 2 s and a zero `idle_timeout` 60 s. Without a
// transport one with full standard verification is built. A later issuer of
// the same name replaces an earlier one.
core::Result<std::shared_ptr<Parser>> NewParser(const std::vector<TrustedIssuer>& issuers,
                                                std::chrono::nanoseconds http_timeout,
                                                std::chrono::nanoseconds idle_timeout,
                                                std::shared_ptr<http::RoundTripper> transport, core::Clock& clock);

}  // namespace quillmark::agent_core
