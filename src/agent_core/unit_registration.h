#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/agent_core_client.h"
#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "http/http_types.h"

namespace quillmark::agent_core {

// The gateways.vesper settings.
struct VesperSettings {
  core::Duration RequestTimeout{};
  std::int64_t Port = 0;  // the health-check server's port, announced as the unit's
  core::Duration WaitForAgentRegistrationDelay{};
};

struct AgentDescription {
  std::string AgentID;
  std::string TenantID;
};

// The agent-core gateway the rest of the program holds. Every management-service
// call goes through Do. Thread-safe; read-only after construction.
class Vesper : public http::Doer {
 public:
  virtual core::Result<AgentDescription> DescribeAgent() = 0;
  // Sends to the service's location followed by request.url (a path); the body
  // is always read in full.
  core::Result<http::Response> Do(http::Request request) override = 0;
  virtual core::Status RegisterUnit(const std::string& host, std::int64_t port) = 0;
};

// Builds the transport that Do sends through, around the agent-core client.
using RetryWrapper =
    std::function<std::shared_ptr<http::RoundTripper>(std::shared_ptr<http::RoundTripper> next, core::Duration attempt_timeout)>;

// What the gateway is built on; the defaults are the production ones.
struct VesperDeps {
  LookupFunc Lookup;   // none: LookupDefault(clock)
  AuthMethod Auth;     // none: AuthSharedKeypair()
  RetryWrapper Retry;  // none: the retrying transport
  // Added after the request time-out.
  std::vector<ClientOption> ClientOptions;
};

// Connects to the agent-core service as the unit `app_name`, announces the unit
// on "localhost" and the settings' port, then blocks until the service itself
// is registered with the cloud (no bound, no cancel). `user_agent` is the
// application's text form, sent with every Do. `clock` paces the wait and
// judges tokens and deadlines.
core::Result<std::shared_ptr<Vesper>> InitVesperAndRegisterUnit(const VesperSettings& settings,
                                                                std::string_view app_name, std::string user_agent,
                                                                core::Clock& clock, VesperDeps deps = {});

}  // namespace quillmark::agent_core
