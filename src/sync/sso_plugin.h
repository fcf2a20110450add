#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "vcd_client/open_api.h"

namespace quillmark::sync {

// The name under which the service's UI plug-in is installed in Cloud Director.
inline constexpr std::string_view kSSOPluginName = "Halcyra";

// Finds the service's UI plug-in and reads the organisations it is published to.
class SSOPlugin {
 public:
  virtual ~SSOPlugin() = default;

  // The plug-in's tenants; empty (without error) when the plug-in is missing,
  // disabled, not ready or not tenant-scoped, each logged as a warning. A status
  // 500 anywhere while finding or reading the plug-in gets one immediate second
  // attempt. Errors: "failed to get SSO UI plugin tenants: %w" around
  // "failed to find SSO UI plugin: %w" (listing), "failed to get SSO UI plugin: %w"
  // (reading it) or the tenant listing's own error.
  virtual core::Result<std::vector<vcd_client::UIPluginTenant>> GetTenants() = 0;
};

// The plug-in's identifier is looked up once and kept until reading the plug-in
// fails. Thread-safe. `api` must outlive the accessor.
std::unique_ptr<SSOPlugin> NewSSOPlugin(vcd_client::OpenAPI& api);

}  // namespace quillmark::sync
