#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "management/management_service.h"
#include "vcd_client/client.h"
#include "vcd_client/open_api.h"
#include "messaging/mq_client.h"
#include "vcd_extensions/registrator.h"
#include "vcd_extensions/sso_json_extension.h"

// The single sign-on extension: its registration under the name "sso", and the
// extension right "org-backup-operator" that administrators grant to the users
// who may sign on, with its publication into organisations.
namespace quillmark::vcd_extensions {

inline constexpr std::string_view kSSOExtensionName = "sso";
inline constexpr std::string_view kOrgBackupOperatorRightName = "org-backup-operator";
inline constexpr std::string_view kOrgBackupOperatorRightBundleKey = "Organization self-service VM backup operator";

// The right as Cloud Director knows it. Thread-safe: publication runs on the
// inventory walker's workers, several organisations at once.
class OrgBackupOperatorRight {
 public:
  virtual ~OrgBackupOperatorRight() = default;
  // The right's Cloud Director id; sent with every push.
  virtual std::string ID() const = 0;
  // Adds the right to `org` unless the organisation has it already. Cloud
  // Director's duplicate-key failure is logged as a warning and counts as done.
  // Other errors: "failed to publish org backup operator right: ...".
  virtual core::Status PublishIfNotExists(const vcd_client::AdminOrg& org) const = 0;
};

// The handle that the agent keeps of the single sign-on extension.
class Extension {
 public:
  virtual ~Extension() = default;
  // Never null. With single sign-on off there is no right: the one given has an
  // empty id and publishes nothing, so discovery and pushes go on without it.
  virtual std::shared_ptr<const vcd_extensions::OrgBackupOperatorRight> OrgBackupOperatorRight() const = 0;
};

// How each sign-on request is bounded (see NewSSOJsonExtension).
struct SSOOptions {
  bool enabled = false;
  core::Duration deadline = kDefaultSSODeadline;
  core::Clock* clock = nullptr;  // none: the system clock
  std::stop_token stop{};  // the service's stop: ends requests in flight
};

// With `enabled` off: the disabled handle, nothing registered. Otherwise
// registers the request handler with `registrator` under "sso" and makes sure
// the right exists (logged as "org backup operator right is registered").
// Errors: "failed to register SSO extension: ..." and "failed to register SSO
// extension on ensuring org backup right exists: failed to create extension right: ...".
core::Result<std::shared_ptr<Extension>> New(const SSOOptions& options, Registrator& registrator,
                                             std::shared_ptr<management::ManagementService> management);

// The parts of the gateway set that registration needs.
struct ExtensionGateways {
  std::string TransportMode;  // "MQTT" or "RMQ"
  std::shared_ptr<const vcd_client::Client> Client;
  std::shared_ptr<vcd_client::OpenAPI> OpenAPI;
  std::shared_ptr<messaging::MQClient> MQClient;
  std::shared_ptr<management::ManagementService> ManagementService;
};

// Creates the registrator of the transport (the legacy one unless the mode is
// exactly "MQTT") whatever `sso_enabled` says, then the extension with New.
// Registrator failures: "registrator creation failed: failed to create RMQ
// registrator: ..." (or "... MQTT registrator: ..."). `rmq` must outlive the
// registration; it is given the handler in the legacy mode.
core::Result<std::shared_ptr<Extension>> Register(const std::string& brand_name, const SSOOptions& sso,
                                                  messaging::Rmq& rmq, const ExtensionGateways& gateways);

}  // namespace quillmark::vcd_extensions
