/*
 * Reads the tenants of the service's UI plug-in through the Cloud Director API. Each request reads
 * the plug-in afresh and checks its state before it lists the tenants. Only the plug-in's
 * identifier is cached: the first lookup searches the whole list by name, later ones read by
 * identifier, and a failed read clears it.
 */
#include "sync/sso_plugin.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/logger.h"
#include "core/synchronized.h"
#include "http/http_error.h"

namespace quillmark::sync {
namespace {

using vcd_client::UIPlugin;
using vcd_client::UIPluginTenant;

// An error that holds no HTTPError counts as not a 500, so it gets no second attempt.
bool IsInternalServerError(const core::Error& e) {
  const auto* status = e.Find<http::HTTPError>();
  return status != nullptr && status->Code() == 500;
}

void WarnNotReady(std::string_view message, std::vector<core::Field> fields = {}) {
  fields.push_back({"SSO UI plugin name", std::string(kSSOPluginName)});
  core::LogWarn(message, std::move(fields));
}

// The missing plug-in is tested first, as the other checks read through it; only the first unmet
// condition is logged.
bool IsReady(const std::optional<UIPlugin>& plugin) {
  if (!plugin) {
    WarnNotReady("no SSO plugin installed");
    return false;
  }
  if (!plugin->Enabled) {
    WarnNotReady("SSO plugin is disabled");
    return false;
  }
  if (plugin->PluginStatus != "ready") {
    WarnNotReady("SSO plugin is not ready", {{"status", plugin->PluginStatus}});
    return false;
  }
  if (!plugin->TenantScoped) {
    WarnNotReady("SSO plugin has tenant scope disabled");
    return false;
  }
  return true;
}

class SSOPluginImpl final : public SSOPlugin {
 public:
  explicit SSOPluginImpl(vcd_client::OpenAPI& api) : api_(api) {}

  core::Result<std::vector<UIPluginTenant>> GetTenants() override {
    constexpr std::string_view kFailed = "failed to get SSO UI plugin tenants";
    auto plugin = GetPlugin();
    // If the read by identifier failed, GetPlugin has dropped the identifier, so this second
    // attempt searches by name again.
    if (!plugin && IsInternalServerError(plugin.error())) plugin = GetPlugin();
    if (!plugin) return core::Wrapf(kFailed, plugin.error());
    if (!IsReady(*plugin)) return std::vector<UIPluginTenant>{};
    auto tenants = api_.GetUIPluginTenants((*plugin)->ID);
    if (!tenants) return core::Wrapf(kFailed, tenants.error());
    return tenants;
  }

 private:
  // None (without error) when no plug-in has the name.
  core::Result<std::optional<UIPlugin>> GetPlugin() {
    // Copied out, so that the lock is not held during the API calls; two callers may then both
    // search, and the later result stays.
    std::optional<std::string> id = *id_.Lock();
    if (!id) {
      auto plugins = api_.GetUIPlugins();
      if (!plugins) return core::Wrapf("failed to find SSO UI plugin", plugins.error());
      auto ours = std::find_if(plugins->begin(), plugins->end(), [](const UIPlugin& p) { return p.Name == kSSOPluginName; });
      // Nothing is stored here, so the next call searches again and can find a plug-in installed
      // meanwhile.
      if (ours == plugins->end()) return std::optional<UIPlugin>{};
      id = ours->ID;
      *id_.Lock() = id;
    }
    auto plugin = api_.GetUIPlugin(*id);
    if (!plugin) {
      // The plug-in may have been reinstalled under another identifier: search again next time.
      id_.Lock()->reset();
      return core::Wrapf("failed to get SSO UI plugin", plugin.error());
    }
    return std::optional<UIPlugin>(std::move(*plugin));
  }

  vcd_client::OpenAPI& api_;
  core::Synchronized<std::optional<std::string>> id_;
};

}  // namespace

std::unique_ptr<SSOPlugin> NewSSOPlugin(vcd_client::OpenAPI& api) { return std::make_unique<SSOPluginImpl>(api); }

}  // namespace quillmark::sync
