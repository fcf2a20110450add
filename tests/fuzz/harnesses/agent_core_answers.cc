// The agent-core service's answers (identity provider configuration, tokens,
// status, identity, registration, unit notification, forwarded calls) through
// its client over a peer that answers with the input's pieces in turn.
#include <memory>

#include "agent_core/agent_core_client.h"
#include "agent_core/httpx.h"
#include "agent_core/idp_token.h"
#include "core/clock.h"
#include "harness.h"
#include "scripted_peer.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  static const bool once = [] {
    agent_core::SetPrintFunc([](std::string_view) {});
    agent_core::SetUnitName("quillmark");
    return true;
  }();
  (void)once;
  core::Clock& clock = core::SystemClock();
  auto peer = std::make_shared<ScriptedPeer>(data);
  auto http = std::make_shared<agent_core::HttpClient>(peer, std::chrono::seconds(30), nullptr, clock);
  auto parser = agent_core::NewParser({}, std::chrono::seconds(2), {}, peer, clock);
  if (!parser) return;
  auto lookup = []() -> core::Result<agent_core::Instance> {
    agent_core::Instance instance;
    instance.Location = "http://127.0.0.1:9797/";
    return instance;
  };
  auto auth = [](http::Doer&, const std::string&) -> core::Result<agent_core::ClientCredentials> {
    return agent_core::ClientCredentials{"client", "secret"};
  };
  agent_core::AgentCoreClient client(lookup, auth, {}, clock, http, *parser);
  (void)client.Describe();
  (void)client.NotifyReady("127.0.0.1", 8443);
  http::Request request;
  request.url = "/api/vmware_cloud_director/v1/sync_config";
  (void)client.RoundTrip(std::move(request));
}

}  // namespace quillmark::fuzz
