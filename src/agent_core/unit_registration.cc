/*
 * Connects the agent to its gateway, announces the agent's port there, and blocks while the agent
 * waits to be registered. InitVesperAndRegisterUnit runs the steps in order: check the settings,
 * connect, register the unit, then poll until the description carries a tenant ID. The resulting
 * VesperClient uses one AgentCoreClient in two ways, calling it directly for descriptions and
 * registration and sending the requests of Do through a retrying transport on top of it. A failed
 * step ends the start with a wrapped error, whereas a failed poll is logged and tried again.
 */
#include "agent_core/unit_registration.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/http_error.h"
#include "core/logger.h"
#include "http/retry_round_tripper.h"
#include "http/transport.h"

namespace quillmark::agent_core {
namespace {

// Bodies of exchanges marked secret (a sign-on link is a bearer credential).
constexpr std::string_view kHiddenBody = "[REDACTED]";

using namespace std::chrono_literals;

constexpr core::Duration kAttemptTimeout = 60s;

// Go's JSON form of a header map; credentials never reach a log line, and a
// value that is not valid UTF-8 gets U+FFFD instead of ending the process.
core::RawJson HeaderJson(const http::Header& header) {
  nlohmann::json j = nlohmann::json::object();
  // A key seen for the first time starts as null, and push_back turns it into an array. Two Accept
  // entries "a" and "b" therefore give {"Accept":["a","b"]}, and a single value is an array as
  // well.
  for (const auto& [k, v] : header.Entries()) j[k].push_back(http::IsCredentialHeader(k) ? "[REDACTED]" : v);
  return core::RawJson{j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

class VesperClient final : public Vesper {
 public:
  VesperClient(std::shared_ptr<AgentCoreClient> client, std::string location, std::string user_agent,
               std::shared_ptr<http::RoundTripper> transport)
      : client_(std::move(client)),
        location_(std::move(location)),
        user_agent_(std::move(user_agent)),
        transport_(std::move(transport)) {}

  core::Result<AgentDescription> DescribeAgent() override {
    auto d = client_->Describe();
    if (!d) return core::Wrapf("failed to describe agent", d.error());
    // The two IDs come from different parts of the description. An empty tenant ID is what
    // Registered takes as "not registered yet".
    return AgentDescription{d->Server.ID, d->Registration.TenantID};
  }

  // Sends a copy of the request, with the gateway's location put in front of its URL and the user
  // agent added, and returns the response with its body fully read. The status code is not
  // examined: an HTTP error status comes back as a normal response, and only a failed exchange or
  // a failed read is an error.
  core::Result<http::Response> Do(http::Request request) override {
    http::Request req;
    req.context = request.context;
    req.method = request.method;
    req.url = location_ + request.url;
    req.body = request.body;
    req.header = request.header;
    req.header.Add("User-Agent", user_agent_);
    // Asked once, so request and response are either both logged or both left out, and the header
    // JSON is built only when it is needed.
    bool trace = core::DefaultLogger().Enabled(core::Level::kTrace);
    if (trace) {
      core::LogTrace("vesper HTTP request", {{"method", req.method},
                                             {"url", request.url},
                                             {"body", request.secret_bodies ? std::string(kHiddenBody) : req.body},
                                             {"size", req.body.size()},
                                             {"header", HeaderJson(req.header)}});
    }
    // `req` is moved from here on, so the response log below takes its method and URL from
    // `request`.
    auto resp = transport_->RoundTrip(std::move(req));
    if (!resp) return resp;
    if (resp->body_stream) {
      auto body = http::ReadAll(*resp->body_stream);
      // Closed before the read result is looked at, so a failed read closes the response as well.
      resp->Close();
      if (!body) return core::Wrapf("reading vesper response body failed", body.error());
      resp->body = std::move(*body);
    }
    if (trace) {
      core::LogTrace("vesper HTTP response", {{"method", request.method},
                                              {"url", request.url},
                                              {"status", http::StatusText(resp->status_code)},
                                              {"body", request.secret_bodies ? std::string(kHiddenBody) : resp->body},
                                              {"size", resp->body.size()},
                                              {"header", HeaderJson(resp->header)}});
    }
    return resp;
  }

  core::Status RegisterUnit(const std::string& host, std::int64_t port) override {
    if (auto st = client_->NotifyReady(host, port); !st) return core::Wrapf("failed to register vesper unit", st.error());
    return core::Ok();
  }

 private:
  std::shared_ptr<AgentCoreClient> client_;
  std::string location_;
  std::string user_agent_;
  std::shared_ptr<http::RoundTripper> transport_;
};

// The agent's own "current unit": the gateway and the port it announces.
class CurrentUnit {
 public:
  // The constructor is private, so a unit can only be made here, where a zero port is refused
  // before Register could announce it.
  static core::Result<CurrentUnit> Make(std::shared_ptr<Vesper> vesper, std::int64_t port) {
    if (port == 0) return core::Fail("invalid current unit config: empty registration port");
    return CurrentUnit(std::move(vesper), port);
  }

  core::Status Register() {
    if (auto st = vesper_->RegisterUnit("localhost", port_); !st) {
      return core::Wrapf("failed to register vesper unit", st.error());
    }
    return core::Ok();
  }

 private:
  CurrentUnit(std::shared_ptr<Vesper> vesper, std::int64_t port) : vesper_(std::move(vesper)), port_(port) {}
  std::shared_ptr<Vesper> vesper_;
  std::int64_t port_;
};

// Runs before any connection is made. The messages name the settings group and not the field: a
// bad RequestTimeout is reported as "empty vesper" and a zero Port as "empty current unit".
core::Status CheckSettings(const VesperSettings& s) {
  // A period or limit that is not above zero would make the wait spin.
  if (s.WaitForAgentRegistrationDelay <= 0ns) return core::Fail("invalid config: empty wait for agent registration delay");
  if (s.RequestTimeout <= 0ns) return core::Fail("invalid config: empty vesper");
  if (s.Port == 0) return core::Fail("invalid config: empty current unit");
  return core::Ok();
}

core::Result<std::shared_ptr<Vesper>> NewVesper(const VesperSettings& s, std::string_view app_name,
                                                std::string user_agent, core::Clock& clock, VesperDeps& deps) {
  if (s.RequestTimeout <= 0ns) return core::Fail("failed to init vesper: invalid vesper config: empty request timeout");
  SetUnitName(std::string(app_name));
  std::vector<ClientOption> options{ClientRequestTimeout(s.RequestTimeout)};
  options.insert(options.end(), deps.ClientOptions.begin(), deps.ClientOptions.end());
  // Used when deps brings no lookup of its own. The default captures the clock by reference, so
  // the clock must outlive the client that receives this function.
  LookupFunc lookup = deps.Lookup ? deps.Lookup : LookupFunc([&clock] { return LookupDefault(clock); });
  auto client = AgentCoreClient::Connect(std::move(lookup), deps.Auth ? deps.Auth : AuthSharedKeypair(), clock, options);
  if (!client) return core::Wrapf("unable to connect to vesper", client.error());
  // The description supplies Server.Location, which becomes the URL prefix of every request sent
  // through Do. It is copied once, so the VesperClient keeps this location for its whole life.
  auto d = (*client)->Describe();
  if (!d) return core::Wrapf("unable to connect to vesper", d.error());
  const auto& r = d->Registration;
  nlohmann::json reg = {{"Location", r.Location},   {"IsCloud", r.IsCloud},   {"ClusterID", r.ClusterID},
                        {"TenantID", r.TenantID}, {"TenantUUID", r.TenantUUID}};
  core::LogInfo("vesper unit registered", {{"registration", core::RawJson{reg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}}});
  // The client is itself the innermost round tripper; the retrying layer, from deps or the default
  // one, wraps it and receives the time limit of one attempt.
  std::shared_ptr<http::RoundTripper> next = *client;
  auto transport = deps.Retry ? deps.Retry(next, kAttemptTimeout) : http::NewRetryRoundTripper(next, kAttemptTimeout, clock);
  return std::shared_ptr<Vesper>(
      std::make_shared<VesperClient>(*client, d->Server.Location, std::move(user_agent), std::move(transport)));
}

// An error while describing the agent counts as "not registered yet", so a gateway that is briefly
// out of reach does not end the wait.
bool Registered(Vesper& vesper) {
  auto d = vesper.DescribeAgent();
  if (!d) {
    core::LogError("agent registration check failed", {{"error", d.error()}});
    return false;
  }
  if (!d->TenantID.empty()) {
    core::LogDebug("agent registered", {{"tenantID", d->TenantID}});
    return true;
  }
  core::LogDebug("agent is not registered", {{"tenantID", d->TenantID}, {"agentID", d->AgentID}});
  return false;
}

void WaitForRegistration(Vesper& vesper, core::Clock& clock, core::Duration delay) {
  core::LogDebug("waiting for registration");
  // The first check comes before the ticker, so an agent that is already registered does not wait
  // at all. With a delay of 5 s the checks fall at about 0, 5 and 10 s.
  if (Registered(vesper)) return;
  auto ticker = clock.NewTicker(delay);
  // The loop also ends when the ticker's Wait returns false. The function does not report which
  // way it ended, and the caller returns the gateway in both cases.
  while (ticker->Wait()) {
    if (Registered(vesper)) return;
  }
}

}  // namespace

core::Result<std::shared_ptr<Vesper>> InitVesperAndRegisterUnit(const VesperSettings& settings,
                                                                std::string_view app_name, std::string user_agent,
                                                                core::Clock& clock, VesperDeps deps) {
  if (auto st = CheckSettings(settings); !st) return core::Wrapf("registration unit failed on config validation", st.error());
  auto vesper = NewVesper(settings, app_name, std::move(user_agent), clock, deps);
  if (!vesper) return core::Wrapf("registration unit failed on initializing vesper", vesper.error());
  auto unit = CurrentUnit::Make(*vesper, settings.Port);
  if (!unit) {
    return core::Wrapf("registration unit failed on initializing current unit",
                       core::Error::Wrap("failed to init current unit", unit.error()));
  }
  // The unit is announced before the wait begins, so the port is already known to the gateway
  // while the agent is still unregistered.
  if (auto st = unit->Register(); !st) return core::Wrapf("failed to register current unit", st.error());
  WaitForRegistration(**vesper, clock, settings.WaitForAgentRegistrationDelay);
  return vesper;
}

}  // namespace quillmark::agent_core
