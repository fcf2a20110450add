// Cloud API listings and replies through a transport that answers with the
// input's pieces in turn (see scripted_peer.h); the first byte picks the call.
#include <memory>

#include "harness.h"
#include "http/rest_client.h"
#include "scripted_peer.h"
#include "vcd_client/open_api.h"
#include "vcd_client/transport.h"
#include "vcd_client/xml_client.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  // The first byte is taken modulo 9, so 12 gives 12 % 9 = 3, the placement policies. The count
  // has to grow with the cases, or a new one is not reached. Empty input selects case 0 with an
  // empty script, which still yields one answer: status 200 with an empty body.
  const auto [call, script] = Select(data, 9);
  auto peer = std::make_shared<ScriptedPeer>(script);
  vcd_client::OpenAPIConfig config;
  config.dc_address = "https://vcd.example";
  // The REST and XML clients share one peer and therefore one position in the script: answers are
  // used up in request order, whichever client asks.
  config.rest = std::make_shared<const http::RestClient>(peer);
  config.xml = std::make_shared<const vcd_client::Transport>(
      std::make_shared<const vcd_client::XmlClient>(peer, vcd_client::XmlConfig{}), "37.1");
  config.version = "39.0";
  auto api = vcd_client::NewOpenAPI(config);
  const std::string_view id = "urn:vcloud:extension:3f0d3a61-3a8b-4a4f-b1f8-2c5b2a0a6c11";
  switch (call) {
    case 0: (void)api->GetUIPluginTenants(id); break;
    case 1: (void)api->GetUIPlugins(); break;
    case 2: (void)api->GetVdcSizingPolicies(id); break;
    case 3: (void)api->GetVdcPlacementPolicies(id); break;
    case 4: (void)api->GetOrgVdcStoragePoliciesApplicableToVM(id); break;
    case 5: (void)api->ListExtensions(); break;
    case 6: (void)api->GetExtensionRightRefsById(id); break;
    case 7: (void)api->GetUIPlugin(id); break;
    default: {
      vcd_client::ExtensionTokenRequest request;
      (void)api->CreateExtensionToken(request);
    }
  }
}

}  // namespace quillmark::fuzz
