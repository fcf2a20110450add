/*
 * Keeps a table of trusted issuers by name and fetches an issuer's key set over HTTP when asked.
 * NewParser builds one client, which the loaders of all issuers share, and registers the issuers
 * without fetching their keys. Key sets are neither parsed nor cached here, so every LoadKeySet
 * call sends a request.
 */
#include "agent_core/idp_token.h"

#include <fmt/format.h>

#include "agent_core/httpx.h"

namespace quillmark::agent_core {
namespace {

using namespace std::chrono_literals;

class StdJwksLoader final : public JwksLoader {
 public:
  StdJwksLoader(std::shared_ptr<http::Doer> client, std::string address)
      : client_(std::move(client)), address_(std::move(address)) {}

  const std::string& Address() const override { return address_; }

  // Only status 200 counts as success; the body is returned as received.
  core::Result<std::string> LoadKeySet() override {
    http::Request req;
    req.url = address_ + "/.well-known/jwks.json";
    auto resp = client_->Do(std::move(req));
    if (!resp) return core::Wrapf("cannot load key set", resp.error());
    if (resp->status_code != 200) return core::Fail(fmt::format("cannot load key set: status {}", resp->status_code));
    return std::move(resp->body);
  }

 private:
  std::shared_ptr<http::Doer> client_;
  std::string address_;
};

class TokenParser final : public Parser {
 public:
  explicit TokenParser(std::shared_ptr<http::Doer> client) : client_(std::move(client)) {}

  void SetStdTrustedIssuer(const TrustedIssuer& issuer) override {
    // Built before locking, so the mutex covers just the map update.
    auto loader = std::make_shared<StdJwksLoader>(client_, issuer.Address);
    std::lock_guard lock(mutex_);
    loaders_[issuer.Name] = std::move(loader);
  }

  std::shared_ptr<JwksLoader> Loader(const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = loaders_.find(name);
    // The caller gets shared ownership, so a loader in use survives its replacement in the map.
    return it == loaders_.end() ? nullptr : it->second;
  }

 private:
  std::shared_ptr<http::Doer> client_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<JwksLoader>> loaders_;
};

}  // namespace

core::Result<std::shared_ptr<Parser>> NewParser(const std::vector<TrustedIssuer>& issuers,
                                                std::chrono::nanoseconds http_timeout,
                                                std::chrono::nanoseconds idle_timeout,
                                                std::shared_ptr<http::RoundTripper> transport, core::Clock& clock) {
  // This limits the whole fetch. A transport built below gets a 30 s header limit, so by default
  // the 2 s deadline comes first.
  if (http_timeout == 0ns) http_timeout = 2s;
  if (idle_timeout == 0ns) idle_timeout = 60s;
  if (!transport) {
    TransportConfigEx config;
    config.TLSClientConfig = std::make_shared<TLSConfig>();
    // idle_timeout matters only here; a transport passed in keeps its own setting.
    config.IdleConnTimeout = idle_timeout;
    transport = NewTransportEx(std::move(config), clock);
  }
  auto client = std::make_shared<HttpClient>(std::move(transport), http_timeout, nullptr, clock);
  auto parser = std::make_shared<TokenParser>(std::move(client));
  for (const auto& issuer : issuers) parser->SetStdTrustedIssuer(issuer);
  return std::shared_ptr<Parser>(std::move(parser));
}

}  // namespace quillmark::agent_core
