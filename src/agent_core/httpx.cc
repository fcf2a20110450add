#include "agent_core/httpx.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "agent_core/memory_body.h"
#include "agent_core/openssl_util.h"
#include "agent_core/tls_checks.h"
#include "agent_core/url.h"
#include "http/curl_errors.h"
#include "http/transport_error.h"
#include "core/format.h"

namespace quillmark::agent_core {
namespace {

using namespace std::chrono_literals;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Marks an SSL connection whose peer checks have passed, so a connection that
// is reused is not checked again while a new or resumed one always is.
int CheckedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

struct Exchange {
  const TransportConfigEx* config = nullptr;
  http::Request* request = nullptr;
  http::Response response;
  bool headers_done = false;
  long header_bytes = 0;
  std::chrono::steady_clock::time_point start;
  std::string failure;  // our own reason for aborting, preferred over curl's
  http::TransportErrorClass failure_class = http::TransportErrorClass::kOther;
  std::size_t body_pos = 0;
};

struct Handle {
  CURL* curl = nullptr;
  Exchange* ex = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Handle() : curl(curl_easy_init()) {}
  ~Handle() { curl_easy_cleanup(curl); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handle*>(user);
  Exchange& ex = *h->ex;
  std::string_view line(data, size * n);
  ex.header_bytes += static_cast<long>(line.size());
  if (ex.config->MaxResponseHeaderBytes > 0 && ex.header_bytes > ex.config->MaxResponseHeaderBytes) {
    ex.failure = "server response headers exceeded the limit";
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    ex.response.header = http::Header();
    auto sp = line.find(' ');
    ex.response.status_code = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  std::string trimmed = Trim(line);
  if (trimmed.empty()) {
    if (ex.response.status_code >= 200) ex.headers_done = true;
    return line.size();
  }
  auto colon = trimmed.find(':');
  if (colon != std::string::npos) {
    ex.response.header.Add(Trim(std::string_view(trimmed).substr(0, colon)),
                           Trim(std::string_view(trimmed).substr(colon + 1)));
  }
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Handle*>(user)->ex->response.body.append(data, size * n);
  return size * n;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  Exchange& ex = *static_cast<Handle*>(user)->ex;
  auto& stream = ex.request->body_stream;
  if (!stream) {
    const std::string& body = ex.request->body;
    std::size_t k = std::min(size * n, body.size() - ex.body_pos);
    std::memcpy(buffer, body.data() + ex.body_pos, k);
    ex.body_pos += k;
    return k;
  }
  auto r = stream->Read(buffer, size * n);
  if (!r) {
    ex.failure = r.error().Text();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Exchange& ex = *static_cast<Handle*>(user)->ex;
  if (ex.request->context.Cancelled()) {
    ex.failure = "context canceled";
    ex.failure_class = http::TransportErrorClass::kCanceled;
    return 1;
  }
  auto limit = ex.config->ResponseHeaderTimeout;
  if (!ex.headers_done && limit > 0ns && std::chrono::steady_clock::now() - ex.start > limit) {
    ex.failure = "timeout awaiting response headers";
    ex.failure_class = http::TransportErrorClass::kTimeout;
    return 1;
  }
  return 0;
}

core::Status LoadClientCert(SSL_CTX* ctx, TLSPKLoader& loader) {
  auto cert_pem = loader.LoadCertificate();
  if (!cert_pem) return core::Fail("httpx: failed to load dynamic client certificate: " + cert_pem.error().Text());
  auto key_pem = loader.LoadPrivateKey();
  if (!key_pem) return core::Fail("httpx: failed to load dynamic client private key: " + key_pem.error().Text());
  auto cert_bio = ossl::MemBio(*cert_pem);
  ossl::X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  auto key_bio = ossl::MemBio(*key_pem);
  ossl::PKey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return core::Fail("httpx: failed to create dynamic x509 key pair: " + ossl::LastError("invalid certificate or key"));
  }
  // The rest of the certificate PEM is the chain towards the root.
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  ERR_clear_error();
  return core::Ok();
}

core::Status LoadRoots(SSL_CTX* ctx, TLSCALoader& loader) {
  auto pems = loader.LoadCAs();
  if (!pems) return core::Fail("httpx: failed to load dynamic root CAs: " + pems.error().Text());
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  for (const auto& pem : *pems) {
    auto bio = ossl::MemBio(pem);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
  }
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    return core::Fail("httpx: dynamic root CAs are empty");
  }
  SSL_CTX_set_cert_store(ctx, store);
  return core::Ok();
}

// Runs for every new connection, before its handshake: the loaders are asked
// here so that rotated roots and client certificates take effect at once.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* user) {
  Exchange& ex = *static_cast<Handle*>(user)->ex;
  const TLSConfig& tls = *ex.config->TLSClientConfig;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (tls.MinVersion != 0) SSL_CTX_set_min_proto_version(ctx, tls.MinVersion);
  if (tls.PKCert) {
    if (auto st = LoadClientCert(ctx, *tls.PKCert); !st) {
      ex.failure = st.error().Text();
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  if (!tls.NoVerify && tls.CACerts) {
    if (auto st = LoadRoots(ctx, *tls.CACerts); !st) {
      ex.failure = st.error().Text();
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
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
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return {};
  ossl::X509StoreCtx sctx(X509_STORE_CTX_new());
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  if (!sctx || X509_STORE_CTX_init(sctx.get(), store, leaf, peer) != 1) return {};
  X509_STORE_CTX_set_default(sctx.get(), "ssl_server");
  if (X509_verify_cert(sctx.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  return {ToDers(X509_STORE_CTX_get0_chain(sctx.get()))};
}

core::Status PeerChecks(SSL* ssl, const TLSConfig& tls, const std::shared_ptr<Logger>& log) {
  if (!tls.PubkeySha256.empty()) {
    if (auto st = VerifyCertPinning(ToDers(SSL_get_peer_cert_chain(ssl)), tls.PubkeySha256); !st) return st;
  }
  if (tls.VerifyCRL) return VerifyChainCRLs(VerifiedChains(ssl), tls.CRLStorage, log ? log : StdLogger());
  return core::Ok();
}

// Runs once the connection is up (handshake done, resumed or not) and before
// the request goes out.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* h = static_cast<Handle*>(user);
  Exchange& ex = *h->ex;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(h->curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return CURL_PREREQFUNC_OK;
  }
  auto* ssl = static_cast<SSL*>(info->internals);
  if (SSL_get_ex_data(ssl, CheckedIndex()) != nullptr) return CURL_PREREQFUNC_OK;
  if (auto st = PeerChecks(ssl, *ex.config->TLSClientConfig, ex.config->Log); !st) {
    ex.failure = st.error().Text();
    ex.failure_class = http::TransportErrorClass::kCertificate;
    return CURL_PREREQFUNC_ABORT;
  }
  static char mark;
  SSL_set_ex_data(ssl, CheckedIndex(), &mark);
  return CURL_PREREQFUNC_OK;
}

core::Error CurlFailure(CURLcode code, const Handle& h) {
  if (!h.ex->failure.empty()) {
    return core::Error::WithKind(h.ex->failure, std::make_shared<http::TransportError>(h.ex->failure_class, code));
  }
  std::string detail = h.errbuf[0] != '\0' ? std::string(h.errbuf.data()) : std::string(curl_easy_strerror(code));
  return core::Error::WithKind(detail, std::make_shared<http::TransportError>(http::ClassifyCurlError(code, detail), code));
}

class CurlTransport final : public http::RoundTripper {
 public:
  explicit CurlTransport(TransportConfigEx config) : config_(std::move(config)) {
    GlobalInit();
    if (config_.TLSClientConfig && config_.TLSClientConfig->SessionCacheSize > 0) {
      share_ = curl_share_init();
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::ShareLock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::ShareUnlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    }
  }

  ~CurlTransport() override {
    pool_.clear();
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  core::Result<http::Response> RoundTrip(http::Request request) override {
    if (request.context.Cancelled()) return core::Fail(http::ContextError(request.context, core::SystemClock()));
    std::unique_ptr<Handle> h = Take();
    Exchange ex;
    ex.config = &config_;
    ex.request = &request;
    ex.start = std::chrono::steady_clock::now();
    h->ex = &ex;
    h->errbuf[0] = '\0';
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    curl_slist* proxy_headers = nullptr;
    auto cleanup = [&] {
      curl_slist_free_all(headers);
      curl_slist_free_all(connect_to);
      curl_slist_free_all(proxy_headers);
      h->ex = nullptr;
    };
    auto setup = Setup(*h, request, headers, connect_to, proxy_headers);
    if (!setup) {
      cleanup();
      Give(std::move(h));
      return std::unexpected(setup.error());
    }
    CURLcode rc = curl_easy_perform(h->curl);
    std::optional<core::Error> failure;
    if (rc != CURLE_OK) failure = CurlFailure(rc, *h);
    cleanup();
    Give(std::move(h));
    if (failure) return core::Fail(*failure);
    http::Response resp = std::move(ex.response);
    if (request.stream) resp.body_stream = std::make_unique<MemoryBody>(std::move(resp.body));
    return resp;
  }

 private:
  static void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->share_locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void ShareUnlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->share_locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!pool_.empty()) {
        auto h = std::move(pool_.back());
        pool_.pop_back();
        return h;
      }
    }
    return std::make_unique<Handle>();
  }

  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(pool_mutex_);
    if (pool_.size() < static_cast<std::size_t>(std::max(config_.MaxIdleConns, 1))) pool_.push_back(std::move(h));
  }

  core::Status Setup(Handle& h, http::Request& req, curl_slist*& headers, curl_slist*& connect_to,
                     curl_slist*& proxy_headers) {
    CURL* c = h.curl;
    curl_easy_reset(c);
    auto url = ParseUrl(req.url);
    if (!url) return core::Fail(fmt::format("parse {}: {}", core::Quote(req.url), url.error().Text()));
    std::string port = url->port;
    if (port.empty()) port = url->scheme == "https" ? "443" : "80";
    std::string target = req.url;
    const TLSConfig* tls = config_.TLSClientConfig.get();
    bool https = url->scheme == "https";
    if (https && tls != nullptr && !tls->VerifyHost.empty() && tls->VerifyHost != url->host) {
      // Send and verify another server name while connecting to the real host.
      Url renamed = *url;
      renamed.host = tls->VerifyHost;
      target = renamed.String();
      connect_to = curl_slist_append(connect_to, fmt::format("{}:{}:{}:{}", tls->VerifyHost, port, url->host, port).c_str());
      curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);
      if (!req.header.Has("Host")) headers = curl_slist_append(headers, ("Host: " + url->HostPort()).c_str());
    }
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf.data());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &h);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &h);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, static_cast<long>(config_.MaxIdleConns));
    if (config_.IdleConnTimeout >= 1s) {
      curl_easy_setopt(c, CURLOPT_MAXAGE_CONN,
                       static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(config_.IdleConnTimeout).count()));
    }
    if (config_.DisableKeepAlives) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    if (!config_.DisableCompression) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    auto connect_limit = config_.ResponseHeaderTimeout > 0ns ? config_.ResponseHeaderTimeout : std::chrono::nanoseconds(30s);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(connect_limit).count()));
    if (req.context.deadline) {
      core::Clock& clock = config_.Clock != nullptr ? *config_.Clock : core::SystemClock();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.context.deadline - clock.Now());
      if (left <= 0ms) return core::Fail(http::ContextError(req.context, clock));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (config_.Proxy) {
      std::string proxy = config_.Proxy(req);
      curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    }
    if (!config_.ProxyConnectHeader.Empty()) {
      for (const auto& [k, v] : config_.ProxyConnectHeader.Entries()) {
        proxy_headers = curl_slist_append(proxy_headers, (k + ": " + v).c_str());
      }
      curl_easy_setopt(c, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
      curl_easy_setopt(c, CURLOPT_PROXYHEADER, proxy_headers);
    }
    if (config_.DialContext) {
      curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, config_.DialContext.UnixSocket.c_str());
    }
    // Without TLS settings: platform defaults, no session resumption.
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (https && tls != nullptr) {
      if (tls->NoVerify) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      }
      if (tls->SessionCacheSize > 0) {
        curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 1L);
        curl_easy_setopt(c, CURLOPT_SHARE, share_);
      }
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslCtx);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &h);
      if (!tls->NoVerify && (!tls->PubkeySha256.empty() || tls->VerifyCRL)) {
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &OnPrereq);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &h);
      }
    }
    // Method and body.
    const std::string& method = req.method.empty() ? std::string("GET") : req.method;
    bool has_body = !req.body.empty() || req.body_stream != nullptr;
    long length = -1;
    if (!req.body_stream) length = static_cast<long>(req.body.size());
    if (auto cl = req.header.Get("Content-Length"); !cl.empty() && req.body_stream) length = std::atol(cl.c_str());
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &h);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    for (const auto& [k, v] : req.header.Entries()) {
      if (http::Header::NameEquals(k, "Content-Length")) continue;
      headers = curl_slist_append(headers, v.empty() ? (k + ";").c_str() : (k + ": " + v).c_str());
    }
    // libcurl adds these on its own; a request sends only what its caller set.
    if (!req.header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
    if (!req.header.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
    if (config_.ExpectContinueTimeout > 0ns) {
      curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS,
                       static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(config_.ExpectContinueTimeout).count()));
    } else if (!req.header.Has("Expect")) {
      headers = curl_slist_append(headers, "Expect:");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    return core::Ok();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  TransportConfigEx config_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> share_locks_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Handle>> pool_;
};

std::string GoMethod(std::string_view method) {
  std::string m(method.empty() ? "GET" : method);
  for (std::size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

}  // namespace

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

core::Result<http::Response> HttpClient::Do(http::Request request) {
  if (timeout_ > 0ns) {
    auto deadline = clock_.Now() + timeout_;
    if (!request.context.deadline || deadline < *request.context.deadline) request.context.deadline = deadline;
  }
  std::vector<http::Request> via;
  while (true) {
    std::string method = request.method;
    std::string url = request.url;
    auto resp = transport_->RoundTrip(request);
    if (!resp) return core::Wrapf(fmt::format("{} {}", GoMethod(method), core::Quote(url)), resp.error());
    int code = resp->status_code;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = resp->header.Get("Location");
    if (!redirect || location.empty()) return resp;
    auto next_url = ResolveUrl(url, location);
    if (!next_url) return resp;
    http::Request next = request;
    next.url = *next_url;
    if (code == 307 || code == 308) {
      if (request.body_stream) {
        if (!request.get_body) return resp;
        auto body = request.get_body();
        if (!body) return core::Fail(fmt::format("{} {}: {}", GoMethod(method), core::Quote(url), body.error().Text()));
        next.body_stream = *body;
      }
    } else {
      if (next.method != "HEAD") next.method = "GET";
      next.body.clear();
      next.body_stream.reset();
      next.get_body = nullptr;
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    auto from = ParseUrl(url);
    auto to = ParseUrl(next.url);
    if (!from || !to || from->HostPort() != to->HostPort()) {
      // Credentials never follow a redirect to another host.
      next.header.Del("Authorization");
      next.header.Del("Cookie");
    }
    via.push_back(std::move(request));
    core::Status allowed = core::Ok();
    if (check_redirect_) {
      allowed = check_redirect_(next, via);
    } else if (via.size() >= 10) {
      allowed = core::Fail("stopped after 10 redirects");
    }
    if (!allowed) return core::Fail(fmt::format("{} {}: {}", GoMethod(next.method), core::Quote(next.url), allowed.error().Text()));
    resp->Close();
    request = std::move(next);
  }
}

std::shared_ptr<http::RoundTripper> NewTransportEx(TransportConfigEx config) {
  if (config.MaxIdleConns == 0) config.MaxIdleConns = 32;
  if (config.IdleConnTimeout == 0ns) config.IdleConnTimeout = 600s;
  if (config.ResponseHeaderTimeout == 0ns) config.ResponseHeaderTimeout = 30s;
  return std::make_shared<CurlTransport>(std::move(config));
}

core::Result<std::shared_ptr<http::RoundTripper>> NewTransport(std::optional<TransportConfig> config) {
  TransportConfig c = config ? std::move(*config) : DefaultTransportConfig();
  TransportConfigEx ex;
  ex.MaxIdleConns = c.MaxIdleConns;
  ex.IdleConnTimeout = c.IdleConnTimeout;
  ex.ResponseHeaderTimeout = c.Timeout;
  ex.Log = c.Log;
  // Under TLS only DialContext counts, as the TLS dialer takes no plain Dial.
  ex.DialContext = c.TLSClientConfig ? c.DialContext : (c.DialContext ? c.DialContext : c.Dial);
  ex.TLSClientConfig = c.TLSClientConfig;
  auto t = std::make_shared<CurlTransport>(std::move(ex));
  return std::shared_ptr<http::RoundTripper>(std::move(t));
}

core::Result<std::shared_ptr<HttpClient>> NewClient(std::optional<TransportConfig> config) {
  TransportConfig c = config ? std::move(*config) : DefaultTransportConfig();
  auto timeout = c.Timeout;
  auto check = c.CheckRedirect;
  auto transport = NewTransport(std::move(c));
  if (!transport) return std::unexpected(transport.error());
  return std::make_shared<HttpClient>(std::move(*transport), timeout, std::move(check), core::SystemClock());
}

}  // namespace quillmark::agent_core
