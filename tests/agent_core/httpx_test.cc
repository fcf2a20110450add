#include "agent_core/httpx.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/logger.h"
#include "fakes/tls_certs/tls_certs.h"
#include "http/transport_error.h"
#include "test_pki.h"

namespace quillmark::agent_core {
namespace {

using testing::CertSpec;
using testing::TestCA;
using testing::TestCert;

class StaticCAs final : public TLSCALoader {
 public:
  explicit StaticCAs(core::Result<std::vector<std::string>> pems) : pems_(std::move(pems)) {}
  core::Result<std::vector<std::string>> LoadCAs() override {
    ++calls;
    return pems_;
  }
  std::atomic<int> calls{0};

 private:
  core::Result<std::vector<std::string>> pems_;
};

class StaticPK final : public TLSPKLoader {
 public:
  StaticPK(core::Result<std::string> cert, core::Result<std::string> key) : cert_(std::move(cert)), key_(std::move(key)) {}
  core::Result<std::string> LoadCertificate() override { return cert_; }
  core::Result<std::string> LoadPrivateKey() override { return key_; }

 private:
  core::Result<std::string> cert_, key_;
};

class MemoryStorage final : public CRLStorage {
 public:
  core::Result<std::string> Load(const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = files.find(name);
    return it == files.end() ? std::string() : it->second;
  }
  core::Status Save(const std::string& name, std::string_view data) override {
    std::lock_guard lock(mu);
    files[name] = std::string(data);
    ++saves;
    return core::Ok();
  }
  std::mutex mu;
  std::map<std::string, std::string> files;
  int saves = 0;
};

class RecordingLog final : public Logger {
 public:
  void Debug(std::string_view t) override { Add("debug", t); }
  void Info(std::string_view t) override { Add("info", t); }
  void Warn(std::string_view t) override { Add("warn", t); }
  void Error(std::string_view t) override { Add("error", t); }
  bool Has(std::string_view level, std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& [l, t] : lines_) {
      if (l == level && t.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Add(std::string level, std::string_view t) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(std::move(level), std::string(t));
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

// Serves CRLs over plain HTTP on a loopback port.
class CrlServer {
 public:
  CrlServer() {
    server_.Get("/ca.crl", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++downloads_;
      res.set_content(crl_, "application/pkix-crl");
    });
    server_.Get("/gone.crl", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CrlServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Set(std::string crl) {
    std::lock_guard lock(mu_);
    crl_ = std::move(crl);
  }
  int Downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string crl_;
  int downloads_ = 0;
};

// An HTTPS server presenting `cert` (and the chain in `chain_pem`).
class TlsServer {
 public:
  TlsServer(const std::string& dir, const TestCert& cert, const std::string& chain_pem)
      : server_(testing::WriteTempFile(dir, "server.crt", cert.pem + chain_pem).c_str(),
                testing::WriteTempFile(dir, "server.key", cert.key_pem).c_str()) {
    server_.set_keep_alive_timeout(1);
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/hello"; }
  long Resumed() const { return SSL_CTX_sess_hits(server_.ssl_context()); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

// Success with the server's greeting, or an error starting with `want_error`.
void ExpectHelloOrError(const core::Result<http::Response>& r, const std::string& want_error, const std::string& name) {
  if (want_error.empty()) {
    ASSERT_TRUE(r) << name << ": " << r.error().Text();
    EXPECT_EQ(r->body, "hi") << name;
  } else {
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Text().starts_with(want_error)) << name << ": " << r.error().Text();
  }
}

class HttpxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fakes::MakeTempDir("httpx-test");
    crl_.Set(ca_.Crl({}, 3600));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  TestCert Leaf(std::int64_t serial, std::vector<std::string> crl_urls = {}) {
    return ca_.Issue(CertSpec{"localhost", serial, {"localhost"}, {"127.0.0.1"}, std::move(crl_urls)});
  }

  std::shared_ptr<TLSConfig> Tls() {
    auto tls = std::make_shared<TLSConfig>();
    tls->CACerts = std::make_shared<StaticCAs>(std::vector<std::string>{ca_.Cert().pem});
    return tls;
  }

  core::Result<http::Response> Get(const std::string& url, std::shared_ptr<const TLSConfig> tls,
                                   bool keep_alive = true) {
    TransportConfigEx config;
    config.TLSClientConfig = std::move(tls);
    config.Log = log_;
    config.DisableKeepAlives = !keep_alive;
    config.Proxy = NoProxy();
    http::Request req;
    req.url = url;
    return NewTransportEx(std::move(config), core::SystemClock())->RoundTrip(std::move(req));
  }

  std::string dir_;
  TestCA ca_;
  CrlServer crl_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
};

TEST_F(HttpxTest, PinsMustEachMatchACertificateTheServerSent) {
  TestCert leaf = Leaf(10);
  TlsServer server(dir_, leaf, ca_.Cert().pem);
  const std::string missing(64, 'b');
  struct Case {
    std::string name;
    std::string pins;
    bool no_verify;
    std::string want_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"leaf key", leaf.spki_sha256, false, ""},
      {"leaf and authority keys", leaf.spki_sha256 + "+" + ca_.Cert().spki_sha256, false, ""},
      {"one pin matches nothing", leaf.spki_sha256 + "+" + missing, false,
       "peer public key mismatch, missing cert SHA: " + missing},
      {"trailing plus never matches", leaf.spki_sha256 + "+", false, "peer public key mismatch, missing cert SHA: "},
      {"no verification skips pins", missing, true, ""},
  };
  for (const auto& c : cases) {
    auto tls = Tls();
    tls->PubkeySha256 = c.pins;
    tls->NoVerify = c.no_verify;
    auto r = Get(server.Url(), tls);
    ExpectHelloOrError(r, c.want_error, c.name);
    if (!r) {
      EXPECT_EQ(r.error().Text(), c.want_error) << c.name;
      const auto* kind = r.error().Find<http::TransportError>();
      ASSERT_NE(kind, nullptr) << c.name;
      EXPECT_EQ(kind->Class(), http::TransportErrorClass::kCertificate) << c.name;
    }
  }
}

TEST_F(HttpxTest, RevocationIsCheckedAgainstTheCertificatesCRL) {
  struct Case {
    std::string name;
    TestCert cert;
    std::string roots;  // PEM the client trusts
    std::string want_error;
    int want_downloads;
  };
  const std::vector<Case> cases = {
      {"not revoked", Leaf(20, {crl_.Url("/ca.crl")}), ca_.Cert().pem, "", 1},
      {"revoked", Leaf(21, {crl_.Url("/ca.crl")}), ca_.Cert().pem,
       "certificate with serial number 21 is revoked (CRL: " + crl_.Url("/ca.crl") + ")", 1},
      {"first point unreachable, second decides", Leaf(22, {crl_.Url("/gone.crl"), crl_.Url("/ca.crl")}),
       ca_.Cert().pem, "", 1},
      {"no distribution point", Leaf(23), ca_.Cert().pem, "certificate does not contain CRL distribution points", 0},
  };
  crl_.Set(ca_.Crl({21}, 3600));
  for (const auto& c : cases) {
    int before = crl_.Downloads();
    TlsServer server(dir_, c.cert, "");
    auto tls = Tls();
    tls->VerifyCRL = true;
    auto r = Get(server.Url(), tls);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want_error) << c.name;
    }
    EXPECT_EQ(crl_.Downloads() - before, c.want_downloads) << c.name;
  }
  EXPECT_TRUE(log_->Has("warn", "failed to obtain CRL: failed to download from '" + crl_.Url("/gone.crl") + "', status: 404"));
}

TEST_F(HttpxTest, SelfSignedLeafSkipsTheRevocationCheck) {
  TestCert self = TestCA::SelfSigned(CertSpec{"localhost", 77, {"localhost"}, {"127.0.0.1"}, {crl_.Url("/gone.crl")}});
  TlsServer server(dir_, self, "");
  auto tls = std::make_shared<TLSConfig>();
  tls->CACerts = std::make_shared<StaticCAs>(std::vector<std::string>{self.pem});
  tls->VerifyCRL = true;
  auto r = Get(server.Url(), tls);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(log_->Has("info", "omit CRL verification error for the self signed certificate '77'"));
  EXPECT_EQ(crl_.Downloads(), 0);
}

TEST_F(HttpxTest, ChecksRunOnResumedSessionsToo) {
  TestCert leaf = Leaf(30, {crl_.Url("/ca.crl")});
  TlsServer server(dir_, leaf, "");
  auto tls = Tls();
  tls->VerifyCRL = true;
  tls->SessionCacheSize = 8;
  TransportConfigEx config;
  config.TLSClientConfig = tls;
  config.Log = log_;
  config.DisableKeepAlives = true;
  config.Proxy = NoProxy();
  auto transport = NewTransportEx(std::move(config), core::SystemClock());
  for (int i = 0; i < 3; ++i) {
    http::Request req;
    req.url = server.Url();
    auto r = transport->RoundTrip(std::move(req));
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_GE(server.Resumed(), 1) << "sessions should have been resumed";
  // No storage: every new connection, resumed or not, downloads the list again.
  EXPECT_EQ(crl_.Downloads(), 3);
  // Roots are asked for again on every new connection.
  EXPECT_EQ(dynamic_cast<StaticCAs&>(*tls->CACerts).calls.load(), 3);
}

TEST_F(HttpxTest, StoredListsAreUsedUntilTheyExpire) {
  TestCert leaf = Leaf(40, {crl_.Url("/ca.crl")});
  auto storage = std::make_shared<MemoryStorage>();
  auto name = CRLFileName(crl_.Url("/ca.crl"));
  ASSERT_TRUE(name);
  struct Case {
    std::string name;
    std::string stored;      // empty: nothing stored
    std::string served;
    bool want_ok;
    int want_downloads;
    bool want_replaced;
  };
  const std::string fresh = ca_.Crl({}, 3600);
  const std::string expired = ca_.Crl({}, -60);
  const std::vector<Case> cases = {
      {"nothing stored: downloaded and stored", "", fresh, true, 1, true},
      {"fresh copy is used", fresh, fresh, true, 0, false},
      {"expired copy is downloaded again", expired, fresh, true, 1, true},
      {"downloaded list expired too: fails, not stored", expired, expired, false, 1, false},
      {"garbage copy is downloaded again", "not a crl", fresh, true, 1, true},
  };
  for (const auto& c : cases) {
    storage->files.clear();
    if (!c.stored.empty()) storage->files[*name] = c.stored;
    crl_.Set(c.served);
    int before = crl_.Downloads();
    auto st = VerifyCertAgainstCRL(leaf.der, ca_.Cert().der, storage, log_, core::SystemClock());
    EXPECT_EQ(st.has_value(), c.want_ok) << c.name << ": " << (st ? "" : st.error().Text());
    if (!c.want_ok) {
      EXPECT_EQ(st.error().Text(), "could not verify revocation status for certificate with serial number 40") << c.name;
    }
    EXPECT_EQ(crl_.Downloads() - before, c.want_downloads) << c.name;
    bool replaced = storage->files.count(*name) && storage->files[*name] == c.served && c.stored != c.served;
    EXPECT_EQ(replaced, c.want_replaced) << c.name;
  }
  EXPECT_TRUE(log_->Has("warn", "failed to obtain CRL: CRL has expired"));
}

TEST_F(HttpxTest, ConcurrentChecksOfOneListDownloadItOnce) {
  TestCert leaf = Leaf(50, {crl_.Url("/ca.crl")});
  auto storage = std::make_shared<MemoryStorage>();
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        if (VerifyCertAgainstCRL(leaf.der, ca_.Cert().der, storage, log_, core::SystemClock())) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(crl_.Downloads(), 1);
  EXPECT_EQ(storage->saves, 1);
}

TEST_F(HttpxTest, ListSignedByAnotherAuthorityIsRefused) {
  TestCert leaf = Leaf(60, {crl_.Url("/ca.crl")});
  TestCA other;
  crl_.Set(other.Crl({}, 3600));
  auto st = VerifyCertAgainstCRL(leaf.der, ca_.Cert().der, nullptr, log_, core::SystemClock());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "could not verify revocation status for certificate with serial number 60");
  EXPECT_TRUE(log_->Has("warn", "failed to check CRL signature: "));
}

TEST_F(HttpxTest, ListIssuerMustBeAnAuthorityThatMaySignLists) {
  TestCert leaf = Leaf(61, {crl_.Url("/ca.crl")});
  struct Case {
    std::string name;
    TestCert issuer;  // same key as the authority that signed the list
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"authority with cRLSign", ca_.SameKey(true, "critical,keyCertSign,cRLSign"), true},
      {"authority without key usage", ca_.SameKey(true, ""), true},
      {"not an authority", ca_.SameKey(false, "critical,digitalSignature,cRLSign"), false},
      {"authority without cRLSign", ca_.SameKey(true, "critical,keyCertSign"), false},
  };
  for (const auto& c : cases) {
    auto st = VerifyCertAgainstCRL(leaf.der, c.issuer.der, nullptr, log_, core::SystemClock());
    EXPECT_EQ(st.has_value(), c.want_ok) << c.name << ": " << (st ? "" : st.error().Text());
  }
}

TEST_F(HttpxTest, RequestsAreCheckedAndBodilessPostsSayContentLengthZero) {
  httplib::Server server;
  std::mutex mu;
  std::string length = "<none>";
  server.Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    length = req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "<none>";
    res.set_content("ok", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::jthread thread([&] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TransportConfigEx config;
  auto transport = NewTransportEx(config, core::SystemClock());
  http::Request post;
  post.method = "POST";
  post.url = "http://127.0.0.1:" + std::to_string(port) + "/p";
  auto resp = transport->RoundTrip(post);
  ASSERT_TRUE(resp) << resp.error().Text();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(length, "0");
  }
  http::Request injected = post;
  injected.header.Add("X-A", "1\r\nX-B: 2");
  auto refused = transport->RoundTrip(injected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "building HTTP request failed: net/http: invalid header field \"X-A\"");
  server.stop();
}

TEST_F(HttpxTest, LoadersAreAskedForEveryConnection) {
  TestCert leaf = Leaf(70);
  TlsServer server(dir_, leaf, "");
  struct Case {
    std::string name;
    TLSCALoaderPtr cas;
    TLSPKLoaderPtr pk;
    std::string verify_host;
    std::string want_error;  // prefix; empty: success
  };
  TestCert client = Leaf(71);
  const std::vector<Case> cases = {
      {"roots from the loader", std::make_shared<StaticCAs>(std::vector<std::string>{ca_.Cert().pem}), nullptr, "", ""},
      {"root loader fails", std::make_shared<StaticCAs>(core::Fail("vault sealed")), nullptr, "",
       "httpx: failed to load dynamic root CAs: vault sealed"},
      {"no roots at all", std::make_shared<StaticCAs>(std::vector<std::string>{"junk"}), nullptr, "",
       "httpx: dynamic root CAs are empty"},
      {"unknown authority", std::make_shared<StaticCAs>(std::vector<std::string>{TestCA("Stranger CA").Cert().pem}), nullptr, "",
       "SSL certificate problem"},
      {"client certificate", std::make_shared<StaticCAs>(std::vector<std::string>{ca_.Cert().pem}),
       std::make_shared<StaticPK>(client.pem, client.key_pem), "", ""},
      {"client certificate fails", nullptr, std::make_shared<StaticPK>(core::Fail("gone"), client.key_pem), "",
       "httpx: failed to load dynamic client certificate: gone"},
      {"client key fails", nullptr, std::make_shared<StaticPK>(client.pem, core::Fail("gone")), "",
       "httpx: failed to load dynamic client private key: gone"},
      {"key of another certificate", nullptr, std::make_shared<StaticPK>(client.pem, leaf.key_pem), "",
       "httpx: failed to create dynamic x509 key pair: "},
      {"server name given", std::make_shared<StaticCAs>(std::vector<std::string>{ca_.Cert().pem}), nullptr,
       "localhost", ""},
      {"server name that the certificate lacks", std::make_shared<StaticCAs>(std::vector<std::string>{ca_.Cert().pem}),
       nullptr, "other.example", "SSL: no alternative certificate subject name matches"},
  };
  for (const auto& c : cases) {
    auto tls = std::make_shared<TLSConfig>();
    tls->CACerts = c.cas;
    tls->PKCert = c.pk;
    tls->VerifyHost = c.verify_host;
    ExpectHelloOrError(Get(server.Url(), tls), c.want_error, c.name);
  }
}

TEST(HttpxNamesTest, ServerNamesAndStorageFileNames) {
  struct Case {
    std::string address;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"host:443", "host"}, {"[::1]:443", "::1"}, {"host", "host"}}) {
    auto got = ServerNameOf(c.address);
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(*got, c.want) << c.address;
  }
  EXPECT_FALSE(ServerNameOf("a:b:443"));
  for (const auto& c : std::vector<Case>{{"http://crl.example/ca/root.crl", "http+crl.example-ca-root.crl"},
                                         {"http://crl.example:8080/root.crl", "http+crl.example:8080-root.crl"}}) {
    auto got = CRLFileName(c.address);
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(*got, c.want) << c.address;
  }
  auto bad = CRLFileName("::not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("convert CRL distribution point url ::not a url to filename: "));
}

}  // namespace
}  // namespace quillmark::agent_core
