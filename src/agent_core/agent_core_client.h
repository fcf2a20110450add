#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/httpx.h"
#include "agent_core/idp_token.h"
#include "agent_core/rsax.h"
#include "core/clock.h"
#include "core/error.h"
#include "http/http_types.h"
#include "http/url.h"

namespace quillmark::agent_core {

inline constexpr std::string_view kDefaultDataHome = "/opt/corvane";
inline constexpr std::string_view kCorePathToken = "vesper";
inline constexpr std::string_view kDefaultSocketPath = "/opt/corvane/var/run/vesper/vesper.sock";
// Marks a signed key proof in the Authorization header of a client registration;
// the agent-core service expects exactly this.
inline constexpr std::string_view kKeyProofMarker = "qkp.";

// Where the agent-core service runs.
struct Instance {
  std::int64_t Pid = 0;
  std::string Location;  // base URL
  std::string IpcPath;
  std::string ExePath;
};

// Where the agent-core service keeps its run-time files.
struct Layout {
  std::string DataHome;  // absolute
  std::string Token{kCorePathToken};

  // DataHome/var/run/<token>/<name>
  std::string RunFile(std::string_view name) const;
  std::string ServiceInfoFile() const { return RunFile(Token + ".info"); }
};

// Error: "failed to get data home: <cause>".
core::Result<Layout> MakeLayout(std::string_view data_home = kDefaultDataHome);

struct LookupPaths {
  std::string SocketPath{kDefaultSocketPath};
  std::string DataHome{kDefaultDataHome};
  // The service info file; empty: the one of DataHome's layout.
  std::string InfoFile;
};

using LookupFunc = std::function<core::Result<Instance>()>;

// Asks the service over its local socket (2 s limit on `clock`); any failure
// there is silent and the service info file is read instead.
core::Result<Instance> LookupDefault(core::Clock& clock, const LookupPaths& paths = {});

struct ServerInfo {
  std::string ID, Location, Version, Build;
};
struct RegistrationInfo {
  std::string Location;
  bool IsCloud = false;
  std::string ClusterID, TenantID, TenantUUID;
};
struct Descriptor {
  ServerInfo Server;
  RegistrationInfo Registration;
};

struct ClientCredentials {
  std::string ID;
  std::string Secret;
};

// Obtains client credentials from the service at `url` with a plain client.
using AuthMethod = std::function<core::Result<ClientCredentials>(http::Doer& client, const std::string& url)>;
// Registers with a signed proof of the key pair.
AuthMethod AuthKeypair(Keys keys);
// Reads the key pair the service shares in its temporary folder, then AuthKeypair.
AuthMethod AuthSharedKeypair();

// The unit name: AGENT_UNIT_NAME when set and not empty, else the one set here.
// Thread-safe.
void SetUnitName(std::string name);
std::string UnitName();
// The unit name, or "qelkit/1.0" when there is none.
std::string UserAgent();

// Progress lines of this library go through one replaceable function
// (standard output by default). Gives the previous one.
using PrintFunc = std::function<void(std::string_view line)>;
PrintFunc SetPrintFunc(PrintFunc print);

struct ClientOptions {
  std::chrono::nanoseconds RequestTimeout = std::chrono::seconds(30);
  bool SkipTLSVerify = false;
  DialFunc Dial;
};
using ClientOption = std::function<void(ClientOptions&)>;
ClientOption ClientRequestTimeout(std::chrono::nanoseconds timeout);
ClientOption ClientSkipTLSVerify(bool skip);
ClientOption ClientDial(DialFunc dial);

// A request body that can move to an offset, so it can be sent again without buffering.
using SeekableBodyStream = http::SeekableBodyStream;

// The client of the local agent-core service. One client serves all threads;
// one lock guards its location and bearer token, so concurrent requests wait
// for a single renewal. It reconnects by itself after a transport failure.
class AgentCoreClient final : public http::RoundTripper {
 public:
  struct Token {
    std::string Value;  // "Bearer ..." or empty
    core::TimePoint Expiry{};  // zero: never expires
  };

  // `clock` judges token expiry and request deadlines.
  static core::Result<std::shared_ptr<AgentCoreClient>> Connect(LookupFunc lookup, AuthMethod auth, core::Clock& clock,
                                                                const std::vector<ClientOption>& options = {});

  core::Result<Descriptor> Describe();
  core::Status NotifyReady(const std::string& host, std::int64_t port);
  // Sends through the service: the location's scheme and host replace the
  // request's; the path and query stay. The caller's request is not changed.
  core::Result<http::Response> RoundTrip(http::Request request) override;

  AgentCoreClient(LookupFunc lookup, AuthMethod auth, ClientOptions options, core::Clock& clock,
                  std::shared_ptr<HttpClient> http, std::shared_ptr<Parser> parser);

 private:
  core::Status ConnectOnce();
  core::Result<std::string> CurrentToken();
  // CurrentToken; when the token endpoint refuses the credentials and this call
  // has not registered yet, registers again first.
  core::Result<std::string> TokenForCall(bool& registered_again);
  core::Result<Token> FetchToken(const std::string& location, const ClientCredentials& creds);

  // One attempt of a call: to the current location, with `token` when not empty.
  core::Result<http::Response> SendTo(http::Request& req, const std::string& path_query, const std::string& token);
  // What follows a call's first attempt: nothing when the request and token are
  // ready for the second and last attempt, else what the call gives.
  using CallEnd = std::optional<core::Result<http::Response>>;
  // Connects again (the token of the new connection replaces `token`).
  CallEnd AfterTransportFailure(http::Request& req, core::Result<http::Response>& resp, std::string& token);
  // A 401 renews the token once.
  CallEnd AfterAnswer(http::Request& req, core::Result<http::Response>& resp, std::string& token,
                      bool& registered_again);

  LookupFunc lookup_;
  AuthMethod auth_;
  ClientOptions options_;
  core::Clock& clock_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Parser> parser_;

  std::mutex mutex_;
  std::string location_;  // as the service gave it
  http::Url location_url_;
  ClientCredentials creds_;
  Token last_;
};

}  // namespace quillmark::agent_core
