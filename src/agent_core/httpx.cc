/*
 * Turns this layer's transport descriptions into options for the shared HTTP engine, and wraps the
 * resulting transport in a client that adds deadlines, redirects and error prefixes. Settings flow
 * from TransportConfig through TransportConfigEx into EngineOptions, which also installs the TLS
 * hooks: one prepares the SSL_CTX, the other examines the connected peer. The hooks share
 * ownership of the TLS config, while the clock is held by reference and must outlive both client
 * and transport.
 */
#include "agent_core/httpx.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "agent_core/tls_checks.h"
#include "core/format.h"
#include "core/openssl_util.h"
#include "http/client.h"

namespace quillmark::agent_core {
namespace {

using namespace std::chrono_literals;
namespace ossl = core::ossl;

// Asks the loader anew on every call. The first certificate in the PEM has to be the one that
// belongs to the private key; any other order makes the call fail.
core::Status LoadClientCert(SSL_CTX* ctx, TLSPKLoader& loader) {
  auto cert_pem = loader.LoadCertificate();
  if (!cert_pem) return core::Fail("httpx: failed to load dynamic client certificate: " + cert_pem.error().Text());
  auto key_pem = loader.LoadPrivateKey();
  if (!key_pem) return core::Fail("httpx: failed to load dynamic client private key: " + key_pem.error().Text());
  auto cert_bio = ossl::MemBio(*cert_pem);
  // The BIO keeps its read position, so this takes the first certificate and the loop below goes
  // on with the second.
  ossl::X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  auto key_bio = ossl::MemBio(*key_pem);
  ossl::PKey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return core::Fail("httpx: failed to create dynamic x509 key pair: " + ossl::LastError("invalid certificate or key"));
  }
  // The rest of the certificate PEM is the chain towards the root.
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    // add0 hands the certificate over to ctx, hence no X509_free. It is attached to the
    // certificate set above, so the chain can only follow SSL_CTX_use_certificate.
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  // The loop ends on a failed read, which leaves an error in the thread's OpenSSL queue; a later
  // TLS call could mistake it for its own.
  ERR_clear_error();
  return core::Ok();
}

// Replaces the trust store of ctx with the loader's certificates alone. One PEM string may hold
// several: a bundle of two plus a single one give added = 3.
core::Status LoadRoots(SSL_CTX* ctx, TLSCALoader& loader) {
  auto pems = loader.LoadCAs();
  if (!pems) return core::Fail("httpx: failed to load dynamic root CAs: " + pems.error().Text());
  ossl::X509Store store(X509_STORE_new());
  int added = 0;
  for (const auto& pem : *pems) {
    auto bio = ossl::MemBio(pem);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
      // The store takes its own reference, so the reader's one is dropped whether or not the add
      // worked.
      X509_free(cert);
    }
  }
  ERR_clear_error();
  if (added == 0) return core::Fail("httpx: dynamic root CAs are empty");
  // ctx now owns the store; release() prevents a second free.
  SSL_CTX_set_cert_store(ctx, store.release());
  return core::Ok();
}

std::vector<std::string> ToDers(STACK_OF(X509) * certs) {
  std::vector<std::string> out;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) out.push_back(ossl::ToDer(sk_X509_value(certs, i), i2d_X509));
  return out;
}

// The chain from the server's certificate to a trusted root, built again from
// the session's peer certificates so that resumed sessions get one too.
std::vector<std::vector<std::string>> VerifiedChains(SSL* ssl) {
  STACK_OF(X509)* peer = SSL_get_peer_cert_chain(ssl);
  // Both the leaf and the peer chain are borrowed from ssl, so neither is freed here.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return {};
  ossl::X509StoreCtx sctx(X509_STORE_CTX_new());
  // This is the store LoadRoots installed, when it ran for this context.
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  if (!sctx || X509_STORE_CTX_init(sctx.get(), store, leaf, peer) != 1) return {};
  X509_STORE_CTX_set_default(sctx.get(), "ssl_server");
  if (X509_verify_cert(sctx.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  // The chain belongs to sctx and goes away with it, so it is copied out as DER first.
  return {ToDers(X509_STORE_CTX_get0_chain(sctx.get()))};
}

// What this layer adds to the engine: loaders, pins and revocation checks.
http::TransportOptions EngineOptions(const TransportConfigEx& config, core::Clock& clock) {
  http::TransportOptions o;
  // These two values last only when there is no TLS config; otherwise they are set again below.
  o.min_tls_version = 0;
  o.tls_session_cache = false;
  o.proxy = config.Proxy;
  o.unix_socket_path = config.DialContext.UnixSocket;
  o.keep_alive = !config.DisableKeepAlives;
  o.compression = !config.DisableCompression;
  o.http1_only = true;
  o.max_idle_handles = config.MaxIdleConns;
  o.idle_timeout = config.IdleConnTimeout;
  o.response_header_timeout = config.ResponseHeaderTimeout;
  // The config has no connect limit of its own, so ResponseHeaderTimeout serves for both phases.
  o.connect_timeout = config.ResponseHeaderTimeout;
  o.expect_continue_timeout = config.ExpectContinueTimeout;
  o.proxy_connect_header = config.ProxyConnectHeader;
  // Zero leaves the engine's own default in place.
  if (config.MaxResponseHeaderBytes > 0) o.max_response_header_bytes = config.MaxResponseHeaderBytes;
  // HttpClient::Do follows redirects and prefixes errors itself; leaving either to the engine as
  // well would do it twice.
  o.follow_redirects = false;
  o.prefix_errors = false;
  std::shared_ptr<const TLSConfig> tls = config.TLSClientConfig;
  if (!tls) return o;
  o.insecure = tls->NoVerify;
  o.server_name = tls->VerifyHost;
  o.min_tls_version = tls->MinVersion;
  o.tls_session_cache = tls->SessionCacheSize > 0;
  o.roots_from_hooks = !tls->NoVerify && tls->CACerts != nullptr;
  if (tls->PKCert || o.roots_from_hooks) {
    // The captured shared_ptr keeps the TLS config and its loaders alive for as long as the engine
    // holds the hook.
    o.tls.configure = [tls](void* ssl_ctx) -> core::Status {
      auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
      if (tls->PKCert) {
        if (auto st = LoadClientCert(ctx, *tls->PKCert); !st) return st;
      }
      if (!tls->NoVerify && tls->CACerts) return LoadRoots(ctx, *tls->CACerts);
      return core::Ok();
    };
  }
  if (!tls->NoVerify && (!tls->PubkeySha256.empty() || tls->VerifyCRL)) {
    std::shared_ptr<Logger> log = config.Log ? config.Log : StdLogger();
    o.tls.check_peer = [tls, log, &clock](void* ssl_ptr) -> core::Status {
      auto* ssl = static_cast<SSL*>(ssl_ptr);
      if (!tls->PubkeySha256.empty()) {
        if (auto st = VerifyCertPinning(ToDers(SSL_get_peer_cert_chain(ssl)), tls->PubkeySha256); !st) return st;
      }
      if (tls->VerifyCRL) return VerifyChainCRLs(VerifiedChains(ssl), tls->CRLStorage, log, clock);
      return core::Ok();
    };
  }
  return o;
}

}  // namespace

// An empty ProxyFunc would mean the environment's proxy, so a direct connection takes a function
// that returns an empty string.
ProxyFunc NoProxy() {
  return [](const http::Request&) { return std::string(); };
}

TransportConfig DefaultTransportConfig() {
  TransportConfig c;
  c.Timeout = 30s;
  c.IdleConnTimeout = 600s;
  c.MaxIdleConns = 32;
  return c;
}

HttpClient::HttpClient(std::shared_ptr<http::RoundTripper> transport, std::chrono::nanoseconds timeout,
                       CheckRedirectFunc check_redirect, core::Clock& clock)
    : transport_(std::move(transport)), timeout_(timeout), check_redirect_(std::move(check_redirect)), clock_(clock) {}

// The deadline is set once, before the first hop, so all redirects share it. The earlier limit
// wins: with a 30 s timeout at second 100, a caller's deadline of 110 stays, while one of 150
// becomes 130.
core::Result<http::Response> HttpClient::Do(http::Request request) {
  if (timeout_ > 0ns) {
    auto deadline = clock_.Now() + timeout_;
    if (!request.context.deadline || deadline < *request.context.deadline) request.context.deadline = deadline;
  }
  auto send = [this](http::Request r) -> core::Result<http::Response> {
    // Built before r is moved away, and per hop, so an error names the URL that failed, in
    // redacted form.
    const std::string op = fmt::format("{} {}", http::OpName(r.method), core::Quote(http::RedactURL(r.url)));
    auto resp = transport_->RoundTrip(std::move(r));
    if (!resp) return core::Wrapf(op, resp.error());
    return resp;
  };
  return http::FollowRedirects(send, std::move(request), check_redirect_);
}

// Zero fields are filled before EngineOptions runs, so the 30 s default also becomes the connect
// limit.
std::shared_ptr<http::RoundTripper> NewTransportEx(TransportConfigEx config, core::Clock& clock) {
  if (config.MaxIdleConns == 0) config.MaxIdleConns = 32;
  if (config.IdleConnTimeout == 0ns) config.IdleConnTimeout = 600s;
  if (config.ResponseHeaderTimeout == 0ns) config.ResponseHeaderTimeout = 30s;
  return http::NewTransport(EngineOptions(config, clock), clock);
}

// Defaults apply only when config is absent as a whole. CheckRedirect is not passed on, as
// redirects are the client's work.
core::Result<std::shared_ptr<http::RoundTripper>> NewTransport(std::optional<TransportConfig> config,
                                                               core::Clock& clock) {
  TransportConfig c = config ? std::move(*config) : DefaultTransportConfig();
  TransportConfigEx ex;
  ex.MaxIdleConns = c.MaxIdleConns;
  ex.IdleConnTimeout = c.IdleConnTimeout;
  ex.ResponseHeaderTimeout = c.Timeout;
  ex.Log = c.Log;
  // Under TLS only DialContext counts, as the TLS dialer takes no plain Dial.
  ex.DialContext = c.TLSClientConfig ? c.DialContext : (c.DialContext ? c.DialContext : c.Dial);
  ex.TLSClientConfig = c.TLSClientConfig;
  return http::NewTransport(EngineOptions(ex, clock), clock);
}

core::Result<std::shared_ptr<HttpClient>> NewClient(std::optional<TransportConfig> config, core::Clock& clock) {
  TransportConfig c = config ? std::move(*config) : DefaultTransportConfig();
  // Timeout and redirect policy are copied out before c is moved into NewTransport. The same
  // timeout then counts twice: as the transport's connect and header limit, and as the limit of
  // the whole call.
  auto timeout = c.Timeout;
  auto check = c.CheckRedirect;
  auto transport = NewTransport(std::move(c), clock);
  if (!transport) return std::unexpected(transport.error());
  return std::make_shared<HttpClient>(std::move(*transport), timeout, std::move(check), clock);
}

}  // namespace quillmark::agent_core
