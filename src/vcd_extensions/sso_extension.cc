#include "vcd_extensions/sso_extension.h"

#include <utility>

#include "core/logger.h"
#include "vcd_client/connect.h"
#include "vcd_client/transport.h"
#include "vcd_extensions/extension_rights.h"
#include "vcd_extensions/json_extension.h"
#include "vcd_extensions/mqtt_registrator.h"
#include "vcd_extensions/sso_json_extension.h"

namespace quillmark::vcd_extensions {

namespace {

class OrgBackupOperatorRightImpl final : public OrgBackupOperatorRight {
 public:
  explicit OrgBackupOperatorRightImpl(vcd_client::ExtensionRight right) : right_(std::move(right)) {}

  std::string ID() const override { return right_.ID; }

  // Can be repeated for the same organisation: a right that is already there ends the call with
  // success and no change. Failures are returned to the caller, except for the database
  // inconsistency case below.
  core::Status PublishIfNotExists(const vcd_client::AdminOrg& org) const override {
    auto rights = org.GetRightReferences();
    if (!rights) return core::Wrapf("failed to publish org backup operator right", rights.error());
    // Presence is checked by name, while the addition below refers to the right by its Href.
    if ((*rights)->HasRight(right_.Name)) return core::Ok();
    auto added = (*rights)->AddRight(right_.Href);
    if (added) {
      core::LogInfo("org backup operator right is published into org", {{"org id", org.ID()}, {"org name", org.Name()}});
      return core::Ok();
    }
    if (added.error().Is(vcd_client::kDBInconsistencyError)) {
      // Cloud Director's own records are inconsistent; failing the organisation's
      // discovery would not repair them.
      core::LogWarn(
          "failed to publish org backup operator right in the org because of vCD internal error. SSO functionality "
          "might not work",
          {{"org", org.ID()}});
      return core::Ok();
    }
    return core::Wrapf("failed to publish org backup operator right", added.error());
  }

 private:
  vcd_client::ExtensionRight right_;
};

// Single sign-on off: no right to give. An empty id goes with the pushes and
// nothing is published, so discovery and pushes carry on.
class NoRight final : public OrgBackupOperatorRight {
 public:
  std::string ID() const override { return {}; }
  core::Status PublishIfNotExists(const vcd_client::AdminOrg&) const override { return core::Ok(); }
};

class ExtensionImpl final : public Extension {
 public:
  explicit ExtensionImpl(std::shared_ptr<const vcd_extensions::OrgBackupOperatorRight> right)
      : right_(std::move(right)) {}
  // Inside this class the method's name hides the type of the same name, which is why the type is
  // written with its namespace here.
  std::shared_ptr<const vcd_extensions::OrgBackupOperatorRight> OrgBackupOperatorRight() const override {
    return right_;
  }

 private:
  std::shared_ptr<const vcd_extensions::OrgBackupOperatorRight> right_;
};

}  // namespace

core::Result<std::shared_ptr<Extension>> New(const SSOOptions& options, Registrator& registrator,
                                             std::shared_ptr<management::ManagementService> management) {
  // Returns before the registrator and the management service are touched, so nothing is
  // registered in Cloud Director.
  if (!options.enabled) return std::make_shared<ExtensionImpl>(std::make_shared<NoRight>());

  // A null clock in the options selects the system clock.
  core::Clock& clock = options.clock != nullptr ? *options.clock : core::SystemClock();
  auto handler = NewJsonHandler(NewSSOJsonExtension(std::move(management), clock, options.deadline, options.stop));
  // The same text serves as extension name and URL suffix, so it also ends the request path,
  // "/api/<brand>/<name>".
  const vcd_client::ExtensionInfo info{std::string(kSSOExtensionName), std::string(kSSOExtensionName)};
  auto service = registrator.RegisterExtension(info, std::move(handler));
  if (!service) return core::Wrapf("failed to register SSO extension", service.error());

  // Needs the service from the registration above, whose namespace qualifies the right. The two
  // empty strings are the description and the category.
  auto right = CreateExtensionRightIfNeeded(**service, std::string(kOrgBackupOperatorRightName), "", "",
                                            std::string(kOrgBackupOperatorRightBundleKey));
  if (!right) {
    return core::Wrapf("failed to register SSO extension on ensuring org backup right exists",
                       core::Error::Wrap("failed to create extension right", right.error()));
  }
  // Logged before the next line moves the right away.
  core::LogInfo("org backup operator right is registered", {{"id", right->ID}, {"name", right->Name}});
  return std::make_shared<ExtensionImpl>(std::make_shared<OrgBackupOperatorRightImpl>(std::move(*right)));
}

core::Result<std::shared_ptr<Extension>> Register(const std::string& brand_name, const SSOOptions& sso,
                                                  messaging::Rmq& rmq, const ExtensionGateways& gateways) {
  // The null pointer is a placeholder; both branches below replace it.
  core::Result<std::unique_ptr<Registrator>> registrator = nullptr;
  // Any other mode takes the legacy branch, which dereferences gateways.Client, so that pointer
  // must be set there. The MQTT branch does not use rmq.
  if (gateways.TransportMode == vcd_client::kTransportMQTT) {
    registrator = NewMqttRegistrator(brand_name, gateways.OpenAPI, gateways.MQClient);
    if (!registrator) registrator = core::Wrapf("failed to create MQTT registrator", registrator.error());
  } else {
    registrator = NewRegistrator(brand_name, *gateways.Client, rmq);
    if (!registrator) registrator = core::Wrapf("failed to create RMQ registrator", registrator.error());
  }
  // For MQTT and an empty brand name the text reads "registrator creation failed: failed to create
  // MQTT registrator: failed to create mqttRegistrator: incorrect mqtt registrator config: empty
  // brand name". The registrator is built before New looks at the options, so this fails even with
  // sign-on off.
  if (!registrator) return core::Wrapf("registrator creation failed", registrator.error());
  // The registrator is destroyed when this function returns; the resulting Extension holds the
  // right alone.
  return New(sso, **registrator, gateways.ManagementService);
}

}  // namespace quillmark::vcd_extensions
