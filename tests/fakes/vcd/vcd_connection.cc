/*
 * Points the vcd_client login code at a running fake Cloud Director. Both login helpers build
 * their HTTP client from TrustingVcd, which puts the fake's CA file into the settings.
 */
#include "fakes/vcd/vcd_connection.h"

namespace quillmark::fakes {

http::Config TrustingVcd(const FakeVcd& vcd, http::Config config) {
  // Replaces a CA file the caller may have set.
  config.ca_file = vcd.CaFile();
  return config;
}

core::Result<vcd_client::Connection> ConnectTo(const FakeVcd& vcd, const std::string& api_type, core::Clock& clock,
                                               http::Config config,
                                               std::shared_ptr<const vcd_client::ExtensionApiFactory> extensions) {
  return vcd_client::Connect(vcd.BaseUrl(), vcd.Login(), vcd.Password(), api_type,
                             http::NewClient(TrustingVcd(vcd, std::move(config)), "quillmark-test/1.0", clock),
                             std::move(extensions));
}

core::Result<std::shared_ptr<vcd_client::TokenProvider>> ProviderTokens(const FakeVcd& vcd, core::Clock& clock) {
  // Uses default HTTP settings; unlike ConnectTo, it gives the caller no way to adjust them.
  return vcd_client::NewProvider(vcd.Login(), vcd.Password(), "39.0",
                                 vcd.BaseUrl() + "/cloudapi/1.0.0/sessions/provider", "",
                                 http::NewClient(TrustingVcd(vcd), "quillmark-test/1.0", clock));
}

}  // namespace quillmark::fakes
