/*
 * Runs an HTTP agent inside the test process, on a Unix socket and on a loopback TCP port, with
 * coroutines on two io threads. A client proves that it holds the shared key, gets an id and
 * secret, trades them for a bearer token, and uses the token for the remaining paths and the
 * forward handler. Sessions read requests and pass them to Handle, which answers from state under
 * one mutex. The public methods change or read that same state from the test's thread, while
 * closing an acceptor is posted to the io threads.
 */
#include <utility>

#include "fakes/vesper/fake_vesper.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "core/base64.h"
#include "core/format.h"

namespace quillmark::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using local = asio::local::stream_protocol;
using nlohmann::json;

constexpr std::string_view kProofPrefix = "Bearer qkp.";

// The argument counts random bytes, not characters of the resulting text.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return core::HexBytes(raw);
}

struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};

// Gives both halves as PEM text, the private one unencrypted since no cipher is passed.
KeyPair GenerateKeyPair() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  KeyPair out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory inside the BIO, so the text is copied before the BIO is
  // freed.
  out.private_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  n = BIO_get_mem_data(bio, &data);
  out.public_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

// Checks an RSA signature over the SHA-256 digest of the message. A public key that cannot be
// parsed counts as a failed check.
bool VerifySignature(const std::string& public_pem, const std::string& message, const std::string& sig) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL reports a mismatch as 0 and some errors as negative numbers, so only a result of
  // exactly 1 is a match.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

FakeVesper::Response Json(int status, const json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump()};
}

}  // namespace

// Compares names without regard to case and gives the first match. An absent header and an empty
// one look the same to the caller.
std::string FakeVesper::Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

class FakeVesper::Impl {
 public:
  // The key files and both listeners are ready before the io threads start, so a client can
  // connect as soon as the constructor returns. The work guard keeps run from returning while
  // nothing is pending.
  Impl() : work_(asio::make_work_guard(io_)) {
    // The random part lets several fakes live side by side, each with its own keys and socket.
    dir_ = std::filesystem::temp_directory_path() / ("fake-vesper-" + RandomHex(6));
    std::filesystem::create_directories(dir_ / "tmp");
    keys_ = GenerateKeyPair();
    // The env path reports this tmp directory, which is how a client finds the private key to sign
    // its proof with. The temporary stream is closed at the end of the statement, so the file is
    // complete by then.
    std::ofstream(dir_ / "tmp" / "shared.prv") << keys_.private_pem;
    std::ofstream(dir_ / "tmp" / "shared.pub") << keys_.public_pem;
    socket_path_ = (dir_ / "vesper.sock").string();
    unix_acceptor_ = std::make_unique<local::acceptor>(io_, local::endpoint(socket_path_));
    OpenTcp();
    asio::co_spawn(io_, AcceptLoop(*unix_acceptor_, false), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The threads are joined before the directory is removed and the members are destroyed, so no
  // handler runs during either. The error code keeps a failed removal from throwing out of the
  // destructor.
  ~Impl() {
    work_.reset();
    asio::post(io_, [this] {
      if (unix_acceptor_) unix_acceptor_->close();
      for (auto& a : tcp_acceptors_) a->close();
    });
    io_.stop();
    for (auto& t : threads_) t.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Port 0 lets the kernel choose a free port, which is then published as the location. The
  // constructor and MoveLocation both come through here.
  void OpenTcp() {
    auto acceptor = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int generation = 0;
    {
      // The generation is read together with the new address and passed on to the connections
      // accepted there, so they can later tell that they are outdated.
      std::lock_guard lock(mutex_);
      location_ = fmt::format("http://127.0.0.1:{}", acceptor->local_endpoint().port());
      generation = tcp_generation_;
    }
    asio::co_spawn(io_, AcceptLoop(*acceptor, true, generation), asio::detached);
    std::lock_guard lock(mutex_);
    tcp_acceptors_.push_back(std::move(acceptor));
  }

  // Serves both acceptor types and ends on the first accept error, which is also how closing the
  // acceptor stops it. It holds only a reference, so the acceptor must stay in place while the
  // loop runs.
  template <class Acceptor>
  asio::awaitable<void> AcceptLoop(Acceptor& acceptor, bool tcp_side, int generation = 0) {
    while (true) {
      boost::system::error_code ec;
      auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, Session(std::move(sock), tcp_side, generation), asio::detached);
    }
  }

  template <class Socket>
  asio::awaitable<void> Session(Socket sock, bool tcp_side, int generation) {
    // Lives as long as the connection, because one read may already take in the start of the next
    // request.
    beast::flat_buffer buffer;
    int fd = sock.native_handle();
    if (tcp_side) {
      std::lock_guard lock(mutex_);
      tcp_sessions_.insert(fd);
    }
    // Removes the descriptor however the coroutine ends, even when the io_context destroys it
    // while suspended, so that MoveLocation does not shut down a descriptor number that has since
    // been reused.
    struct Forget {
      Impl* impl;
      int fd;
      bool tcp_side;
      ~Forget() {
        if (!tcp_side) return;
        std::lock_guard lock(impl->mutex_);
        impl->tcp_sessions_.erase(fd);
      }
    } forget{this, fd, tcp_side};
    while (true) {
      // A Beast parser handles a single message, so each request gets a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      // Raises Beast's default limit of 1 MiB for request bodies to 64 MiB.
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      co_await bhttp::async_read(sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto req = parser.release();
      // A request that reaches a connection of the old address after a move (the
      // kernel may still deliver bytes after a shutdown) is never served.
      if (tcp_side && (Moved(generation) || TakeDrop(std::string(req[bhttp::field::authorization])))) {
        boost::system::error_code ignored;
        sock.close(ignored);
        co_return;
      }
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      // Runs synchronously, so a slow forward handler occupies one of the two io threads.
      Response out = Handle(r);
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), req.version()};
      for (const auto& [k, v] : out.headers) res.set(k, v);
      res.body() = out.body;
      res.keep_alive(req.keep_alive());
      // Sets the Content-Length from the body, without which a client on a kept connection could
      // not tell where the answer ends.
      res.prepare_payload();
      co_await bhttp::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  bool Moved(int generation) {
    std::lock_guard lock(mutex_);
    return generation != tcp_generation_;
  }

  // A token marked for dropping is refused each time and leaves the counter alone; other requests
  // use it up one by one. Only TCP sessions ask, so the Unix socket is unaffected.
  bool TakeDrop(const std::string& authorization) {
    std::lock_guard lock(mutex_);
    if (authorization.starts_with("Bearer ") && dropped_tokens_.contains(authorization.substr(7))) return true;
    if (drops_ == 0) return false;
    --drops_;
    return true;
  }

  // Gives the token's owner, or empty when the request carries no valid token.
  bool Authorized(const Request& r) {
    std::string auth = r.Header("Authorization");
    if (!auth.starts_with("Bearer ")) return false;
    return tokens_.contains(auth.substr(7));
  }

  // Records the request, then tries the built-in paths in order. The mutex is held throughout that
  // part and is not recursive, so the helpers called from here must not lock it.
  Response Handle(const Request& r) {
    Handler forward;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
      // The query is cut off for matching only: "/api/agent/v1/id?x=1" matches as
      // "/api/agent/v1/id". Without a question mark, find gives npos and the whole target is used.
      std::string path = r.target.substr(0, r.target.find('?'));
      if (path == "/api/agent/v1/status") {
        return Json(200, {{"location", location_}, {"pid", ::getpid()}, {"version", "2.4.1"}, {"build", "311"}});
      }
      if (path == "/api/agent/v1/env") return Json(200, {{"tempDirectory", (dir_ / "tmp").string()}});
      if (path == "/.well-known/openid-configuration") return Json(200, {{"issuer", "vesper-idp"}});
      if (path == "/idp/clients" && r.method == "POST") return RegisterClient(r);
      if (path == "/idp/token" && r.method == "POST") return IssueToken(r);
      // The paths above answer without a token; those below, and the forward handler, need one
      // that IssueToken gave out.
      if (!Authorized(r)) return {401, {}, "invalid token"};
      // Reached only with a valid token, so requests for login or status do not consume these
      // refusals.
      if (answer401_ > 0) {
        --answer401_;
        return {401, {}, "token refused"};
      }
      if (path == "/api/agent/v1/id") return Json(200, {{"id", "agent-7"}});
      if (path == "/api/agent/v1/registration") {
        if (registration_fails_) return {500, {}, "registration store unavailable"};
        return Json(200, {{"cloud", true}, {"server", "https://cloud.example"}, {"clusterId", "cluster-1"},
                          {"tenantId", tenant_}, {"tenantUUID", tenant_.empty() ? "" : "uuid-" + tenant_}});
      }
      const std::string units = "/api/agent/v1/units/";
      if (path.starts_with(units) && r.method == "PUT") {
        // The key is the rest of the path, so a PUT to ".../units/web" is stored under "web". A
        // repeated PUT replaces the earlier body.
        units_[path.substr(units.size())] = r.body;
        return {204, {}, ""};
      }
      forward = forward_;
    }
    // Called on a copy after the mutex is released, so the handler may itself use the fake's
    // setters and getters.
    if (forward) return forward(r);
    return {404, {}, "no such path"};
  }

  // Expects the prefix followed by the message and its signature, each in Base64 and joined by a
  // dot: "Bearer qkp.bXNn.c2ln" carries the message "msg" and the signature bytes "sig". A header
  // without the prefix is refused but not counted as a rejected proof.
  Response RegisterClient(const Request& r) {
    std::string auth = r.Header("Authorization");
    if (!auth.starts_with(kProofPrefix)) return {401, {}, "missing key proof"};
    std::string proof = auth.substr(kProofPrefix.size());
    auto dot = proof.find('.');
    auto message = core::Base64Decode(proof.substr(0, dot));
    // Without a dot the message stands in for its own signature, which then fails verification.
    auto sig = dot == std::string::npos ? message : core::Base64Decode(proof.substr(dot + 1));
    std::string unit = r.Header("X-Unit-Name");
    // When the request names a unit, the signed message must begin with it: for "web" it has to
    // start with "web:". This keeps a proof made for one unit from registering another.
    if (!message || !sig || !VerifySignature(keys_.public_pem, *message, *sig) ||
        (!unit.empty() && !message->starts_with(unit + ":"))) {
      ++proofs_rejected_;
      return {401, {}, "key proof rejected"};
    }
    // The counter is never reset, so an id is not used twice, even after ForgetClients.
    std::string id = fmt::format("client-{}", ++clients_);
    std::string secret = RandomHex(16);
    secrets_[id] = secret;
    return Json(200, {{"client_id", id}, {"client_secret", secret}});
  }

  // The client's credentials are checked before the form of the grant, so a wrong secret gives 401
  // even when the body is wrong as well.
  Response IssueToken(const Request& r) {
    std::string auth = r.Header("Authorization");
    if (!auth.starts_with("Basic ")) return {401, {}, "basic authentication required"};
    auto decoded = core::Base64Decode(auth.substr(6));
    if (!decoded) return {401, {}, "bad basic authentication"};
    // Splits at the first colon. With no colon the whole text becomes the id and the secret stays
    // empty, which matches no stored secret.
    auto colon = decoded->find(':');
    std::string id = decoded->substr(0, colon);
    std::string secret = colon == std::string::npos ? "" : decoded->substr(colon + 1);
    auto it = secrets_.find(id);
    if (it == secrets_.end() || it->second != secret) return {401, {}, "bad client credentials"};
    if (r.body != "grant_type=client_credentials" ||
        r.Header("Content-Type") != "application/x-www-form-urlencoded") {
      return {400, {}, "unsupported grant"};
    }
    std::string token = RandomHex(16);
    tokens_.insert(token);
    ++tokens_issued_;
    // The lifetime is only reported. The fake does not expire tokens; they stay valid until
    // RevokeTokens or ForgetClients clears them.
    return Json(200, {{"access_token", token}, {"token_type", "bearer"}, {"expires_in", expires_in_}});
  }

  // Declared before the io_context: pending sessions still touch it while
  // the io_context destroys them.
  mutable std::mutex mutex_;
  std::string location_;
  Handler forward_;
  std::int64_t expires_in_ = 3600;
  std::string tenant_ = "tenant-42";
  bool registration_fails_ = false;
  int answer401_ = 0;
  int drops_ = 0;
  int clients_ = 0;
  int tokens_issued_ = 0;
  int proofs_rejected_ = 0;
  std::map<std::string, std::string> secrets_;
  std::set<std::string> tokens_;
  std::set<std::string> dropped_tokens_;
  std::map<std::string, std::string> units_;
  std::vector<Request> requests_;
  std::set<int> tcp_sessions_;
  int tcp_generation_ = 0;  // raised by each move; older connections serve nothing

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::filesystem::path dir_;
  std::string socket_path_;
  KeyPair keys_;
  std::unique_ptr<local::acceptor> unix_acceptor_;
  // Acceptors closed by a move stay in this list, since their accept loops may still hold
  // references to them. The pointers keep each one at a fixed address as the list grows.
  std::vector<std::unique_ptr<tcp::acceptor>> tcp_acceptors_;
  std::vector<std::thread> threads_;

};

FakeVesper::FakeVesper() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
FakeVesper::~FakeVesper() = default;

std::string FakeVesper::DataHome() const { return impl_->dir_.string(); }
std::string FakeVesper::SocketPath() const { return impl_->socket_path_; }
std::string FakeVesper::Location() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->location_;
}

// Writes the address as it is now. After MoveLocation the file still names the old one until this
// is called again.
void FakeVesper::WriteInfoFile() const {
  auto folder = impl_->dir_ / "var" / "run" / "vesper";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "vesper.info") << fmt::format(
      "location: {0}\nipcPath: {1}\nhttpUrl: {0}\nhttpsUrl: \"\"\npid: {2}\n", Location(), impl_->socket_path_,
      ::getpid());
}

// Closes the acceptor on an io thread and waits, so no new connection is accepted once this
// returns. Connections already open go on. The wait needs an io thread that is free to run the
// close.
void FakeVesper::CloseSocket() {
  std::promise<void> done;
  asio::post(impl_->io_, [&] {
    impl_->unix_acceptor_->close();
    done.set_value();
  });
  done.get_future().wait();
  std::error_code ec;
  // Closing a Unix socket leaves its file behind, so the path is removed separately.
  std::filesystem::remove(impl_->socket_path_, ec);
}

void FakeVesper::SetForwardHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->forward_ = std::move(handler);
}
void FakeVesper::SetExpiresIn(std::int64_t seconds) {
  std::lock_guard lock(impl_->mutex_);
  impl_->expires_in_ = seconds;
}
void FakeVesper::SetTenant(std::string tenant) {
  std::lock_guard lock(impl_->mutex_);
  impl_->tenant_ = std::move(tenant);
}
void FakeVesper::SetRegistrationFails(bool fails) {
  std::lock_guard lock(impl_->mutex_);
  impl_->registration_fails_ = fails;
}
// Sets the number of refusals still to come; it does not add to those left.
void FakeVesper::Answer401(int n) {
  std::lock_guard lock(impl_->mutex_);
  impl_->answer401_ = n;
}
void FakeVesper::DropRequestsWithTokensSoFar() {
  std::lock_guard lock(impl_->mutex_);
  // A copy of the tokens known now, so tokens issued later pass. They also remain valid in
  // tokens_, and the same token still works over the Unix socket.
  impl_->dropped_tokens_ = impl_->tokens_;
}

void FakeVesper::DropConnections(int n) {
  std::lock_guard lock(impl_->mutex_);
  impl_->drops_ = n;
}
// Client secrets survive, so a client can get a new token without registering again.
void FakeVesper::RevokeTokens() {
  std::lock_guard lock(impl_->mutex_);
  impl_->tokens_.clear();
}
// Clears the secrets too, so a client has to register again before it can get a token.
void FakeVesper::ForgetClients() {
  std::lock_guard lock(impl_->mutex_);
  impl_->tokens_.clear();
  impl_->secrets_.clear();
}

// Closes the old listener, cuts its connections, then opens a new port. Until the last step
// Location still gives the old address.
void FakeVesper::MoveLocation() {
  std::promise<void> done;
  asio::post(impl_->io_, [&] {
    for (auto& a : impl_->tcp_acceptors_) a->close();
    done.set_value();
  });
  done.get_future().wait();
  {
    // A service that moved drops the connections it had.
    std::lock_guard lock(impl_->mutex_);
    // Raised before the shutdowns and before OpenTcp: a connection too new to be in the list is
    // still recognized as outdated, and the new listener starts with the new number.
    ++impl_->tcp_generation_;
    // Shuts down without closing, because each session owns its descriptor; its pending read ends
    // and the session closes the socket itself.
    for (int fd : impl_->tcp_sessions_) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->OpenTcp();
}

int FakeVesper::TokensIssued() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->tokens_issued_;
}
// Counts registrations over the fake's lifetime, including clients forgotten since.
int FakeVesper::ClientsRegistered() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->clients_;
}
int FakeVesper::ProofsRejected() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->proofs_rejected_;
}
std::map<std::string, std::string> FakeVesper::Units() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->units_;
}
// Gives a copy, in the order the requests reached Handle, including those answered with 401.
std::vector<FakeVesper::Request> FakeVesper::Requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->requests_;
}

}  // namespace quillmark::fakes
