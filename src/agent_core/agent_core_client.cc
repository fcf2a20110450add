/*
 * Client for a service on the same host: it finds the service, registers with a signed message to
 * get client credentials, trades these for a bearer token and sends the caller's requests with
 * that token. Connect hands out a client only after ConnectOnce has filled the location, the
 * credentials and the token, which later calls share under mutex_. RoundTrip carries every
 * authenticated call and sends at most twice, the second time after a transport failure or a 401.
 * Describe and NotifyReady are built on it. The unit name and the print function belong to the
 * whole process, each behind its own mutex.
 */
#include "agent_core/agent_core_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <yaml-cpp/yaml.h>

#include "http/http_error.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/peer_json.h"
#include "core/strings.h"
#include "core/time_format.h"
#include "http/memory_body.h"

namespace quillmark::agent_core {
namespace {

using namespace std::chrono_literals;
using json = core::PeerJson;
using http::MemoryBody;
using core::ReadFile;
using http::ParseUrl;

// The token endpoint refused the client's credentials: the service no longer
// knows this client.
const core::ErrorId kCredentialsRefused{"credentials refused"};

// 10485760 bytes. A stream that cannot seek is held in memory up to and including this size so
// that it can be sent again; a longer one can be sent only once.
constexpr std::size_t kMaxBufferedBody = 10 * 1024 * 1024;

// Printing takes this lock shared and replacing the function takes it exclusively. Several threads
// can therefore be inside the print function at once, and it must not call SetPrintFunc, which
// would wait for its own caller to finish.
std::shared_mutex print_mutex;
// Callers hold print_mutex while they use the reference. The default function flushes after each
// line, so output shows up at once even when stdout is a pipe or a file.
PrintFunc& PrintSlot() {
  static PrintFunc print = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  return print;
}

// The newline joins the text before the call, so the function gets a whole line in one piece and
// lines of two threads are not split between text and newline.
void Print(std::string_view text) {
  std::shared_lock lock(print_mutex);
  PrintSlot()(std::string(text) + "\n");
}

std::mutex unit_mutex;
// The reference is used only with unit_mutex held; UnitName returns a copy for that reason.
std::string& UnitSlot() {
  static std::string name;
  return name;
}

core::Result<json> ParseJSON(std::string_view body) { return core::ParsePeerJson(body); }

// A decoded answer: 200 gives the JSON body; any other status an error with
// the status text and the body.
core::Result<json> ReadAnswer(core::Result<http::Response> resp) {
  if (!resp) return std::unexpected(resp.error());
  // The body arrives either as a stream or as a string. A stream that fails while being read
  // counts as an empty body.
  std::string body = resp->body_stream ? http::ReadAll(*resp->body_stream).value_or("") : std::move(resp->body);
  // The body has been taken out by now, so closing here releases the response for all the returns
  // below.
  resp->Close();
  // Other success codes such as 204 are errors here too, which is why NotifyReady checks the
  // status itself.
  if (resp->status_code != 200) {
    std::string status = http::StatusText(resp->status_code);
    if (body.empty()) return core::Fail("http error: " + status);
    return core::Fail(fmt::format("http error: {}, data: {}", status, core::Excerpt(body)));
  }
  return ParseJSON(body);
}

// Go-style decoding of one field: absent or null leaves the zero value, a
// value of the wrong type fails.
template <class T>
core::Status Field(const json& j, const char* key, T& out) {
  // An array, a string or a number at the top level is an error, not an object whose fields are
  // absent.
  if (!j.is_object()) return core::Fail("json: cannot unmarshal non-object value");
  auto it = j.find(key);
  // Nothing is written to the output here, so the zero value is the one the caller initialized it
  // with.
  if (it == j.end() || it->is_null()) return core::Ok();
  try {
    // Integers take their own path because get would turn 3.7 into 3 without an error. In C++ bool
    // counts as an integral type, so it has to be excluded to be read as a JSON boolean.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (auto st = core::GetJsonInteger(*it, out); !st) {
        return core::Fail(fmt::format("json: cannot unmarshal {} into field {}", core::Excerpt(it->dump(), 32), key));
      }
    } else {
      out = it->get<T>();
    }
  } catch (const json::exception&) {
    return core::Fail(fmt::format("json: cannot unmarshal {} into field {}", it->type_name(), key));
  }
  return core::Ok();
}

std::uint64_t Random63() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v)) != 1) {
    v = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Clears the top bit, which leaves a value from 0 to 2^63 - 1: all 64 bits set becomes
  // 7fffffffffffffff.
  return v & 0x7fffffffffffffffULL;
}

// Passes reads on but ignores Close. The HTTP client may close the body after an attempt, and the
// caller's stream has to stay open for a second one; RoundTrip closes the real stream at its end.
class NonClosingBody final : public http::BodyStream {
 public:
  explicit NonClosingBody(std::shared_ptr<http::BodyStream> inner) : inner_(std::move(inner)) {}
  core::Result<std::size_t> Read(char* buffer, std::size_t size) override { return inner_->Read(buffer, size); }
  void Close() override {}

 private:
  std::shared_ptr<http::BodyStream> inner_;
};

// Reads to the end and throws the data away. A read error ends the loop just as the end of the
// stream does, and Close follows in both cases.
void DrainAndClose(http::BodyStream& body) {
  char buf[4096];
  while (true) {
    auto n = body.Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
  }
  body.Close();
}

// Gives the request a body it can send again where possible. `original` is
// what the caller handed in; it is closed when the call ends.
core::Status MakeReplayable(http::Request& req, std::shared_ptr<http::BodyStream>& original) {
  // A request without a stream, or with a way of its own to produce the body again, stays as it
  // is. The original is then left null, so RoundTrip has no stream to close.
  if (!req.body_stream || req.get_body) return core::Ok();
  // Set before the first step that can fail, because RoundTrip drains and closes this stream when
  // an error comes back.
  original = req.body_stream;
  if (auto seekable = std::dynamic_pointer_cast<SeekableBodyStream>(original)) {
    // Two seeks measure what is left: at position 100 of 1000 bytes the length is 900. The third
    // returns to the old position; without it the first send would start at the end and find
    // nothing.
    auto pos = seekable->Seek(0, SEEK_CUR);
    if (!pos) return std::unexpected(pos.error());
    auto end = seekable->Seek(0, SEEK_END);
    if (!end) return std::unexpected(end.error());
    if (auto back = seekable->Seek(*pos, SEEK_SET); !back) return std::unexpected(back.error());
    req.header.Set("Content-Length", std::to_string(*end - *pos));
    req.body_stream = std::make_shared<NonClosingBody>(seekable);
    req.get_body = [seekable]() -> core::Result<std::shared_ptr<http::BodyStream>> {
      if (auto st = seekable->Seek(0, SEEK_SET); !st) return std::unexpected(st.error());
      return std::make_shared<NonClosingBody>(seekable);
    };
    return core::Ok();
  }
  auto buffer = std::make_shared<std::string>();
  buffer->reserve(512);
  char chunk[16384];
  while (buffer->size() <= kMaxBufferedBody) {
    // Asks for at most one byte past the limit. With exactly 10485760 bytes buffered it still asks
    // for one more: if none comes the body fits, and if one comes the size passes the limit and
    // the loop ends.
    auto n = original->Read(chunk, std::min(sizeof(chunk), kMaxBufferedBody + 1 - buffer->size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    buffer->append(chunk, *n);
  }
  // Every copy of the body shares these bytes, and the pointer captured in get_body keeps them
  // alive as long as the request may need them.
  std::shared_ptr<const std::string> data = buffer;
  if (data->size() <= kMaxBufferedBody) {
    req.header.Set("Content-Length", std::to_string(data->size()));
    req.body_stream = std::make_shared<MemoryBody>(data, nullptr);
    req.get_body = [data]() -> core::Result<std::shared_ptr<http::BodyStream>> {
      return std::make_shared<MemoryBody>(data, nullptr);
    };
  } else {
    // Too long to keep: the bytes read so far are sent first, with the rest of the original stream
    // behind them. The total is unknown, so no Content-Length is set, and without get_body
    // RewindBody will answer false.
    req.body_stream = std::make_shared<MemoryBody>(data, std::make_shared<NonClosingBody>(original));
  }
  return core::Ok();
}

// For the paths that give up on a request whose stream will not be sent. A body held as a string
// needs nothing.
void DrainRequestBody(http::Request& req) {
  if (req.body_stream) DrainAndClose(*req.body_stream);
}

// Starts the request's body again from its beginning; false when it cannot.
core::Result<bool> RewindBody(http::Request& req) {
  // A body held as a string is still complete in the request, so there is nothing to rewind.
  if (!req.body_stream) return true;
  // False is not an error: the stream is used up, and the callers then return the answer or
  // failure they already have.
  if (!req.get_body) return false;
  auto body = req.get_body();
  if (!body) return std::unexpected(body.error());
  req.body_stream = *body;
  return true;
}

// A User-Agent set by the caller stays, but X-Unit-Name is overwritten whenever a unit name is
// known.
void SetUnitHeaders(http::Request& req) {
  std::string unit = UnitName();
  if (!req.header.Has("User-Agent")) req.header.Set("User-Agent", UserAgent());
  if (!unit.empty()) req.header.Set("X-Unit-Name", unit);
}

// The caller gives a path (or a URL whose path counts); the host is ours.
core::Result<std::string> PathAndQuery(const std::string& url) {
  // A path is taken as it stands, with its query.
  if (url.starts_with("/")) return url;
  auto u = ParseUrl(url);
  if (!u) return core::Fail(fmt::format("parse {}: {}", url, u.error().Text()));
  // Scheme and host are dropped, so a full URL ending in /a?b=c becomes just /a?b=c. SendTo puts
  // the address of the connected service in front.
  return u->query.empty() ? u->path : u->path + "?" + u->query;
}

}  // namespace

// ---- unit name, printing, layout, lookup ----

void SetUnitName(std::string name) {
  std::lock_guard lock(unit_mutex);
  UnitSlot() = std::move(name);
}

// The environment variable wins over the name from SetUnitName and is read anew on each call; an
// empty value counts as not set.
std::string UnitName() {
  if (const char* env = std::getenv("AGENT_UNIT_NAME"); env != nullptr && *env != '\0') return env;
  std::lock_guard lock(unit_mutex);
  return UnitSlot();
}

std::string UserAgent() {
  std::string name = UnitName();
  return name.empty() ? "qelkit/1.0" : name;
}

// Returns the former function so that the caller can restore it. The exclusive lock waits for
// running prints to end, so the former function is no longer in use by Print once this returns.
PrintFunc SetPrintFunc(PrintFunc print) {
  std::unique_lock lock(print_mutex);
  return std::exchange(PrintSlot(), std::move(print));
}

// The result is DataHome/var/run/Token/name. The name should be relative, because joining an
// absolute path would replace everything before it.
std::string Layout::RunFile(std::string_view name) const {
  return (std::filesystem::path(DataHome) / "var" / "run" / Token / name).string();
}

// Works on the text of the path only: /srv/a/../b becomes /srv/b, links are not resolved and the
// directory need not exist. A relative path is taken from the current directory at the time of the
// call.
core::Result<Layout> MakeLayout(std::string_view data_home) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(data_home), ec);
  if (ec || data_home.empty()) {
    return core::Fail("failed to get data home: " + (ec ? ec.message() : std::string("empty data home")));
  }
  Layout layout;
  layout.DataHome = abs.lexically_normal().string();
  return layout;
}

// Asks the service through its Unix socket first and falls back to the info file. A failure of the
// first way is not reported, since a socket that does not answer is no error while the file can
// still tell the location.
core::Result<Instance> LookupDefault(core::Clock& clock, const LookupPaths& paths) {
  TransportConfig tc;
  tc.Timeout = 2s;
  tc.Dial = DialUnix(paths.SocketPath);
  if (auto client = NewClient(std::move(tc), clock)) {
    http::Request req;
    // The host in this URL does not choose the destination; the Dial function leads to the socket.
    req.url = "http://localhost/api/agent/v1/status";
    if (auto answer = ReadAnswer((*client)->Do(std::move(req)))) {
      Instance inst;
      std::string location;
      if (Field(*answer, "location", location) && Field(*answer, "pid", inst.Pid)) {
        inst.Location = location;
        inst.IpcPath = paths.SocketPath;
        return inst;
      }
    }
  }
  // A file named by the caller wins; only without one is the path derived from the data home.
  std::string info_file = paths.InfoFile;
  if (info_file.empty()) {
    auto layout = MakeLayout(paths.DataHome);
    if (!layout) return core::Wrapf("cannot get layout", layout.error());
    info_file = layout->ServiceInfoFile();
  }
  auto text = ReadFile(info_file);
  if (!text) return core::Wrapf("cannot read service info", text.error());
  Instance inst;
  try {
    YAML::Node node = YAML::Load(*text);
    // Each key is optional, and one that is absent leaves its default. A value that does not
    // convert, such as a word for pid, throws and becomes the parse error below.
    if (node["pid"]) inst.Pid = node["pid"].as<std::int64_t>();
    if (node["httpUrl"]) inst.Location = node["httpUrl"].as<std::string>();
    if (node["ipcPath"]) inst.IpcPath = node["ipcPath"].as<std::string>();
  } catch (const YAML::Exception& e) {
    return core::Fail("cannot parse service info: " + std::string(e.what()));
  }
  return inst;
}

// ---- authentication ----

AuthMethod AuthKeypair(Keys keys) {
  // The returned function owns the keys and runs anew at every ConnectOnce, so each registration
  // signs a fresh message. The url must not end in a slash, since paths are appended to it;
  // ConnectOnce removes it.
  return [keys = std::move(keys)](http::Doer& client, const std::string& url) -> core::Result<ClientCredentials> {
    if (keys.PrivatePEM.empty()) return core::Fail("qel: invalid keypair");
    auto signer = CreateSigner(keys.PrivatePEM);
    if (!signer) return std::unexpected(signer.error());
    std::string unit = UnitName();
    // Unit name, colon and a random number in hex: for the unit billing and the number 255 it is
    // billing:ff.
    std::string message = fmt::format("{}:{:x}", unit, Random63());
    auto sig = (*signer)->Sign(message);
    if (!sig) return std::unexpected(sig.error());
    http::Request req;
    req.method = "POST";
    req.url = url + "/idp/clients";
    // The signature covers the plain message, not its Base64 form. A dot can separate the two
    // parts because it does not occur in Base64.
    req.header.Set("Authorization", fmt::format("Bearer {}{}.{}", kKeyProofMarker, core::Base64Encode(message),
                                                core::Base64Encode(*sig)));
    if (!unit.empty()) req.header.Set("X-Unit-Name", unit);
    req.header.Set("User-Agent", UserAgent());
    auto answer = ReadAnswer(client.Do(std::move(req)));
    if (!answer) return std::unexpected(answer.error());
    ClientCredentials creds;
    if (auto st = Field(*answer, "client_id", creds.ID); !st) return std::unexpected(st.error());
    if (auto st = Field(*answer, "client_secret", creds.Secret); !st) return std::unexpected(st.error());
    return creds;
  };
}

// Learns from the service which directory holds the shared keys, reads them from the local disk
// and goes on as AuthKeypair. This needs a common file system with the service. The files are read
// at every registration, so keys that were replaced in the meantime are picked up.
AuthMethod AuthSharedKeypair() {
  return [](http::Doer& client, const std::string& url) -> core::Result<ClientCredentials> {
    auto load = [&]() -> core::Result<Keys> {
      http::Request req;
      req.url = url + "/api/agent/v1/env";
      auto resp = client.Do(std::move(req));
      if (!resp) return core::Fail("cannot get the server environment: " + resp.error().Text());
      auto env = ParseJSON(resp->body);
      std::string dir;
      if (env) {
        // A field error is moved into env, so that bad JSON and a wrong field type end in the same
        // message below.
        if (auto st = Field(*env, "tempDirectory", dir); !st) env = std::unexpected(st.error());
      }
      if (!env) return core::Fail("cannot parse the server response: " + env.error().Text());
      if (dir.empty()) return core::Fail("cannot get the server environment: empty response");
      auto prv = ReadFile((std::filesystem::path(dir) / "shared.prv").string());
      if (!prv) return core::Fail("qel: open private key file: " + prv.error().Text());
      auto pub = ReadFile((std::filesystem::path(dir) / "shared.pub").string());
      if (!pub) return core::Fail("qel: open public key file: " + pub.error().Text());
      // Signing needs the private key only, yet both files have to exist and hold something.
      if (prv->empty() || pub->empty()) return core::Fail("qel: invalid key bytes");
      return Keys{std::move(*prv), std::move(*pub)};
    };
    auto keys = load();
    if (!keys) return core::Fail("qel: cannot load shared keys: " + keys.error().Text());
    return AuthKeypair(std::move(*keys))(client, url);
  };
}

// ---- client ----

ClientOption ClientRequestTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](ClientOptions& o) { o.RequestTimeout = timeout; };
}
ClientOption ClientSkipTLSVerify(bool skip) {
  return [skip](ClientOptions& o) { o.SkipTLSVerify = skip; };
}
// A custom dial also lifts the loopback check in ConnectOnce, because the connection then goes
// where the dial leads and not to the host in the location.
ClientOption ClientDial(DialFunc dial) {
  return [dial = std::move(dial)](ClientOptions& o) { o.Dial = dial; };
}

AgentCoreClient::AgentCoreClient(LookupFunc lookup, AuthMethod auth, ClientOptions options, core::Clock& clock,
                                 std::shared_ptr<HttpClient> http, std::shared_ptr<Parser> parser)
    : lookup_(std::move(lookup)),
      auth_(std::move(auth)),
      options_(std::move(options)),
      clock_(clock),
      http_(std::move(http)),
      parser_(std::move(parser)) {}

core::Result<std::shared_ptr<AgentCoreClient>> AgentCoreClient::Connect(LookupFunc lookup, AuthMethod auth,
                                                                        core::Clock& clock,
                                                                        const std::vector<ClientOption>& options) {
  if (!auth) return core::Fail("no auth method provided");
  ClientOptions opts;
  // Applied in the given order, so the last of two options that set the same value wins. This has
  // to come before the transport settings are filled from the result.
  for (const auto& apply : options) apply(opts);
  TransportConfig tc;
  tc.Timeout = opts.RequestTimeout;
  tc.IdleConnTimeout = 600s;
  tc.MaxIdleConns = 32;
  if (opts.SkipTLSVerify) {
    auto tls = std::make_shared<TLSConfig>();
    tls->NoVerify = true;
    tc.TLSClientConfig = tls;
  }
  tc.Dial = opts.Dial;
  tc.DialContext = opts.Dial;
  auto http = NewClient(std::move(tc), clock);
  if (!http) return core::Wrapf("failed to create http httpClient", http.error());
  // The token parser shares the client's transport, so its own requests follow the same dial and
  // TLS settings.
  auto parser = NewParser({}, opts.RequestTimeout, 0ns, (*http)->Transport(), clock);
  if (!parser) return core::Wrapf("failed to create token parser", parser.error());
  auto client = std::make_shared<AgentCoreClient>(std::move(lookup), std::move(auth), std::move(opts), clock,
                                                  std::move(*http), std::move(*parser));
  // The first connection is part of Connect: if it fails, the caller gets an error and no client.
  if (auto st = client->ConnectOnce(); !st) return core::Wrapf("failed to connect", st.error());
  return client;
}

// Finds the service, registers and fetches a token; used by Connect, after a transport failure and
// when the credentials were refused. It takes mutex_ itself, so callers must not hold it.
core::Status AgentCoreClient::ConnectOnce() {
  Print("connecting to vesper");
  std::string location;
  // The steps sit in a lambda so that each of its many exits leads to the one place that prints
  // the outcome.
  auto run = [&]() -> core::Status {
    auto inst = lookup_();
    if (!inst) return core::Wrapf("lookup failed", inst.error());
    // The lookup runs without the lock, everything after it with the lock, network calls included.
    // Other threads wait in CurrentToken or SendTo meanwhile and cannot see a new location with
    // the old token.
    std::lock_guard lock(mutex_);
    auto url = ParseUrl(inst->Location);
    if (!url) return core::Wrapf(fmt::format("invalid location {}", inst->Location), url.error());
    // The key proof and the client secret travel in clear: only this host may see them.
    if (!options_.Dial && !http::IsLoopbackHost(url->host)) {
      return core::Fail(fmt::format("location {} is not on this host (loopback or the Unix socket only)", inst->Location));
    }
    // Trailing slashes are removed because paths such as /idp/token are appended to this string
    // and would otherwise start with two slashes.
    location = inst->Location;
    while (!location.empty() && location.back() == '/') location.pop_back();
    location_ = location;
    location_url_ = *url;
    auto creds = auth_(*http_, location);
    if (!creds) return core::Wrapf("failed to obtain httpClient credentials", creds.error());
    http::Request req;
    req.url = location + "/.well-known/openid-configuration";
    auto answer = ReadAnswer(http_->Do(std::move(req)));
    std::string issuer;
    if (answer) {
      if (auto st = Field(*answer, "issuer", issuer); !st) answer = std::unexpected(st.error());
    }
    if (!answer) return core::Wrapf("failed to get IDP name", answer.error());
    auto token = FetchToken(location, *creds);
    if (!token) return core::Fail("failed to get bearer token: " + token.error().Text());
    // Stored only after every request has succeeded; a failure above leaves the former credentials
    // and token in place.
    creds_ = std::move(*creds);
    last_ = std::move(*token);
    parser_->SetStdTrustedIssuer(TrustedIssuer{issuer, location});
    return core::Ok();
  };
  auto st = run();
  if (st) {
    Print("connected to vesper at " + location);
  } else {
    Print("failed to connect to vesper: " + st.error().Text());
  }
  return st;
}

// Works on its arguments and stores nothing. Both callers hold mutex_ during the call, so it must
// not lock it.
core::Result<AgentCoreClient::Token> AgentCoreClient::FetchToken(const std::string& location,
                                                                 const ClientCredentials& creds) {
  http::Request req;
  req.method = "POST";
  req.url = location + "/idp/token";
  req.body = "grant_type=client_credentials";
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // HTTP Basic form: the ID a and the secret b are joined to a:b and sent as YTpi. The receiver
  // splits at the first colon, so the ID must not contain one.
  req.header.Set("Authorization", "Basic " + core::Base64Encode(creds.ID + ":" + creds.Secret));
  auto resp = http_->Do(std::move(req));
  if (!resp) return std::unexpected(resp.error());
  // This error carries an identity, by which TokenForCall tells refused credentials from other
  // failures and registers again.
  if (resp->status_code == 401) {
    return core::Fail(core::Error::Identified(kCredentialsRefused, fmt::format("invalid response status: {}", resp->status_code)));
  }
  if (resp->status_code != 200) return core::Fail(fmt::format("invalid response status: {}", resp->status_code));
  Token token;
  // An empty answer gives an empty token and no error. SendTo then sets no Authorization header,
  // and CurrentToken asks again on the next call.
  if (resp->body.empty()) return token;
  auto j = ParseJSON(resp->body);
  std::string access;
  std::int64_t expires_in = 0;
  if (j) {
    if (auto st = Field(*j, "access_token", access); !st) j = std::unexpected(st.error());
  }
  if (j) {
    if (auto st = Field(*j, "expires_in", expires_in); !st) j = std::unexpected(st.error());
  }
  if (!j) return std::unexpected(j.error());
  // The scheme is stored with the token, so the value goes into the header unchanged.
  if (!access.empty()) token.Value = "Bearer " + access;
  if (expires_in > 0) {
    // A lifetime past what a time point holds is no expiry worth keeping apart.
    constexpr std::int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
    // The cap is 9223372036 seconds, the most that 64-bit nanoseconds can hold. With an absent or
    // zero lifetime this is skipped, and the default Expiry means that the token does not expire.
    token.Expiry = core::AddSaturated(clock_.Now(), std::chrono::seconds(std::min(expires_in, kMaxSeconds)));
  }
  return token;
}

core::Result<std::string> AgentCoreClient::CurrentToken() {
  // Held during the fetch as well, so threads that find the token expired together wait for one
  // request and then share its result.
  std::lock_guard lock(mutex_);
  // Renews 30 seconds early so that a token does not run out on its way: one that expires at
  // 12:00:00 is replaced after 11:59:30.
  bool expired = last_.Expiry != core::TimePoint{} && last_.Expiry - 30s < clock_.Now();
  if (!last_.Value.empty() && !expired) return last_.Value;
  auto token = FetchToken(location_, creds_);
  if (!token) return std::unexpected(token.error());
  Print("got new bearer token");
  last_ = std::move(*token);
  return last_.Value;
}

core::Result<std::string> AgentCoreClient::TokenForCall(bool& registered_again) {
  auto token = CurrentToken();
  // Success and every other error go straight back. The flag belongs to RoundTrip, which passes
  // the same one before the first send and after a 401, so both together register at most once.
  if (token || registered_again || !token.error().Is(kCredentialsRefused)) return token;
  // A service that lost its registered clients refuses our credentials for
  // good: register again with a fresh key proof, once per call.
  registered_again = true;
  if (auto st = ConnectOnce(); !st) return std::unexpected(st.error());
  std::lock_guard lock(mutex_);
  return last_.Value;
}

core::Result<http::Response> AgentCoreClient::RoundTrip(http::Request req) {
  std::shared_ptr<http::BodyStream> original;
  // Closes the caller's stream on every return. It holds a reference, not a copy, because
  // MakeReplayable fills the pointer only afterwards.
  struct CloseOriginal {
    std::shared_ptr<http::BodyStream>& body;
    ~CloseOriginal() {
      if (body) body->Close();
    }
  } close_original{original};

  if (auto st = MakeReplayable(req, original); !st) {
    if (original) DrainAndClose(*original);
    // The stream was closed just above; the reset keeps the guard from closing it a second time.
    original.reset();
    return std::unexpected(st.error());
  }
  bool registered_again = false;
  auto token = TokenForCall(registered_again);
  if (!token) {
    DrainRequestBody(req);
    return core::Wrapf("getting bearer token", token.error());
  }
  SetUnitHeaders(req);
  auto path_query = PathAndQuery(req.url);
  if (!path_query) return core::Fail(path_query.error());

  auto resp = SendTo(req, *path_query, *token);
  auto ended = resp ? AfterAnswer(req, resp, *token, registered_again)
                    : AfterTransportFailure(req, resp, *token);
  // A value here is the final result. Without one, the helper has renewed the token and rewound
  // the body, and the request goes out again.
  if (ended) return std::move(*ended);
  // The second answer is returned whatever it is, another 401 included, so there is never a third
  // send.
  return SendTo(req, *path_query, *token);
}

core::Result<http::Response> AgentCoreClient::SendTo(http::Request& req, const std::string& path_query,
                                                     const std::string& token) {
  {
    // The address is read at each send, so after a reconnect the second attempt goes to the new
    // location. The lock ends before the request starts, which lets calls run in parallel.
    std::lock_guard lock(mutex_);
    req.url = location_url_.scheme + "://" + location_url_.HostPort() + path_query;
  }
  if (!token.empty()) req.header.Set("Authorization", token);
  Print(fmt::format("requesting {} {}", req.method, req.url));
  // Passed without a move, since RoundTrip may need the request for a second send.
  return http_->Do(req);
}

AgentCoreClient::CallEnd AgentCoreClient::AfterTransportFailure(http::Request& req,
                                                                core::Result<http::Response>& resp,
                                                                std::string& token) {
  // When the reconnect fails too, the caller gets the error of its own request, not that of the
  // reconnect.
  if (auto st = ConnectOnce(); !st) return std::move(resp);
  // A restarted service knows only the token of the new connection, and the
  // body must start again from its beginning.
  {
    std::lock_guard lock(mutex_);
    token = last_.Value;
  }
  auto rewound = RewindBody(req);
  if (!rewound) return core::Result<http::Response>(std::unexpected(rewound.error()));
  if (!*rewound) return std::move(resp);
  return std::nullopt;
}

AgentCoreClient::CallEnd AgentCoreClient::AfterAnswer(http::Request& req, core::Result<http::Response>& resp,
                                                      std::string& token, bool& registered_again) {
  // Any status but 401 is final, server errors included. A 401 to a request sent without a token
  // is returned as well.
  if (resp->status_code != 401 || token.empty()) return std::move(resp);
  Print("refreshing auth after 401");
  {
    std::lock_guard lock(mutex_);
    // Without this CurrentToken would return the refused token again until it expired. It comes
    // before the rewind, so even if this request cannot be repeated, the next one starts with a
    // new token.
    last_ = Token{};
  }
  auto rewound = RewindBody(req);
  if (!rewound) return core::Result<http::Response>(std::unexpected(rewound.error()));
  if (!*rewound) return std::move(resp);
  auto renewed = TokenForCall(registered_again);
  if (!renewed || renewed->empty()) {
    // The body has been rewound for a send that will not happen, so it is drained here.
    DrainRequestBody(req);
    if (!renewed) return core::Result<http::Response>(core::Wrapf("getting bearer token", renewed.error()));
    return std::move(resp);
  }
  token = *renewed;
  // Closed only now that a second send is certain, because the returns above still hand this
  // response to the caller.
  resp->Close();
  return std::nullopt;
}

// Three requests in a row, each through RoundTrip with its token handling. The first error ends
// the call, and no partly filled descriptor is returned.
core::Result<Descriptor> AgentCoreClient::Describe() {
  auto get = [&](const char* path) {
    http::Request req;
    req.url = path;
    return ReadAnswer(RoundTrip(std::move(req)));
  };
  Descriptor d;
  auto status = get("/api/agent/v1/status");
  if (!status) return std::unexpected(status.error());
  // The braces decode all three fields, in order, before the loop looks at the first result; the
  // error returned is the first in that order.
  for (auto st : {Field(*status, "version", d.Server.Version), Field(*status, "build", d.Server.Build),
                  Field(*status, "location", d.Server.Location)}) {
    if (!st) return std::unexpected(st.error());
  }
  auto id = get("/api/agent/v1/id");
  if (!id) return std::unexpected(id.error());
  if (auto st = Field(*id, "id", d.Server.ID); !st) return std::unexpected(st.error());
  auto reg = get("/api/agent/v1/registration");
  if (!reg) return std::unexpected(reg.error());
  for (auto st : {Field(*reg, "cloud", d.Registration.IsCloud), Field(*reg, "server", d.Registration.Location),
                  Field(*reg, "clusterId", d.Registration.ClusterID), Field(*reg, "tenantId", d.Registration.TenantID),
                  Field(*reg, "tenantUUID", d.Registration.TenantUUID)}) {
    if (!st) return std::unexpected(st.error());
  }
  return d;
}

core::Status AgentCoreClient::NotifyReady(const std::string& host, std::int64_t port) {
  std::string unit = UnitName();
  if (unit.empty()) return core::Fail("unit name is not set");
  if (port > 65535 || port < 0) return core::Fail("invalid port number");
  // Zero asks the system to choose a port, so it cannot tell the service where to reach the unit;
  // valid ports are 1 to 65535.
  if (port == 0) return core::Fail("dynamic port is not allowed");
  http::Request req;
  req.method = "PUT";
  req.url = "/api/agent/v1/units/" + unit;
  req.body = fmt::format("{{\"location\":\"http://{}:{}\"}}", host, port);
  auto resp = RoundTrip(std::move(req));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status_code == 200 || resp->status_code == 204) {
    resp->Close();
    return core::Ok();
  }
  resp->Close();
  return core::Fail(http::StatusText(resp->status_code));
}

}  // namespace quillmark::agent_core
