/*
 * Registers an extension through the cloud API and ties it to an MQTT handler. The registrator
 * first removes an extension of the same name, then creates the new one and uses the name, ID,
 * vendor and version from the reply for the token, the filter and the connection. The service
 * object it returns wraps that reply and shares the API client, so it can still disable or delete
 * the extension after the registrator is gone.
 */
#include "vcd_extensions/mqtt_registrator.h"

#include <utility>

#include <fmt/format.h>

#include "core/format.h"
#include "messaging/mqtt_message_handler.h"

namespace quillmark::vcd_extensions {

namespace {

// An extension created through the cloud API; its rights come from the legacy
// rights list that the extension links to.
class MqttExtensionService final : public vcd_client::ExtensionService {
 public:
  MqttExtensionService(vcd_client::ApiExtension extension, std::shared_ptr<vcd_client::OpenAPI> open_api)
      : extension_(std::move(extension)), open_api_(std::move(open_api)) {}

  // Sends the deletion alone. RemoveExtensionIfExists calls Disable first, and a caller that needs
  // the same order must do so too.
  core::Status Delete() override {
    if (auto st = open_api_->DeleteExtensionById(extension_.ID); !st) {
      return core::Wrapf(fmt::format("failed to delete extension {}", core::Quote(extension_.ID)), st.error());
    }
    return core::Ok();
  }

  core::Status Disable() override {
    // The update request carries the full set of fields, so the ones that stay the same are
    // repeated from the stored record and only Enabled is forced to false.
    const vcd_client::ExtensionCreateRequest request{extension_.Name,     extension_.Version,
                                                     extension_.Vendor,   extension_.Priority,
                                                     /*Enabled=*/false,   extension_.AuthorizationEnabled};
    auto updated = open_api_->UpdateExtensionById(extension_.ID, request);
    if (!updated) {
      return core::Wrapf(fmt::format("failed disabling extension {}", core::Quote(extension_.ID)), updated.error());
    }
    return core::Ok();
  }

  core::Result<std::unique_ptr<vcd_client::ExtensionRightRefs>> GetRightRefs() override {
    return open_api_->GetExtensionRightRefsById(extension_.ID);
  }

  // CreateExtensionRightIfNeeded builds its lookup from this value, so for an extension named
  // "ext" the right "r" is searched as "{ext}:r".
  std::string Namespace() const override { return extension_.Name; }

 private:
  // A copy taken at construction. Disable does not write its result back, so Enabled here may
  // differ from the state in Cloud Director.
  vcd_client::ApiExtension extension_;
  std::shared_ptr<vcd_client::OpenAPI> open_api_;
};

class MqttRegistrator final : public Registrator {
 public:
  MqttRegistrator(std::string brand_name, std::shared_ptr<vcd_client::OpenAPI> open_api,
                  std::shared_ptr<messaging::MQClient> mq)
      : brand_name_(std::move(brand_name)), open_api_(std::move(open_api)), mq_(std::move(mq)) {}

  core::Result<std::unique_ptr<vcd_client::ExtensionService>> RegisterExtension(
      const vcd_client::ExtensionInfo& info, std::shared_ptr<vcd_client::Extension> extension) override {
    // Must come before the creation: the lookup goes by name alone, so run afterwards it could
    // pick the new extension and delete it.
    if (auto removed = RemoveExtensionIfExists(info.Name); !removed) {
      return core::Wrapf("failed removing existing extension", removed.error());
    }

    // The brand name goes in as the vendor, which later becomes part of the filtered URL path.
    auto created = open_api_->CreateExtension(vcd_client::ExtensionCreateRequest{
        info.Name, std::string(kExtensionVersion), brand_name_, 100, /*Enabled=*/true,
        /*AuthorizationEnabled=*/false});
    if (!created) return core::Wrapf(fmt::format("failed to create extension {}", core::Quote(info.Name)), created.error());

    // The token is bound to the name and ID from the creation reply, so the extension has to exist
    // first.
    auto token = open_api_->CreateExtensionToken(
        vcd_client::ExtensionTokenRequest{created->Name, "EXTENSION", created->ID});
    if (!token) {
      return core::Wrapf(fmt::format("failed to create extension token for {}", core::Quote(created->Name)),
                         token.error());
    }

    // Copies the record instead of moving it, because the filter and the connection below still
    // read from it.
    auto service = std::make_unique<MqttExtensionService>(*created, open_api_);

    vcd_client::ApiFilterRequest filter;
    filter.System = vcd_client::ExternalSystem{created->ID, created->Name};
    // With vendor "acme" and URL suffix "login" the pattern is "/api/acme/login".
    filter.Matcher = vcd_client::URLMatcher{fmt::format("/api/{}/{}", created->Vendor, info.URLSuffix), "API"};
    if (auto made = open_api_->CreateApiFilter(filter); !made) {
      return core::Wrapf("failed to register API filter", core::Error::Wrap("failed to create API filter", made.error()));
    }

    const std::string version(kExtensionVersion);
    // The handler is subscribed before Connect is called, so it is already in place when the
    // connection starts to deliver requests. The topic is built from the same brand, name and
    // version that the extension was created with.
    mq_->Subscribe(messaging::MqttRequestTopic(brand_name_, info.Name, version),
                   std::make_shared<messaging::MqttMessageHandler>(std::move(extension), *mq_, brand_name_, info.Name,
                                                                   version));
    // Last step, reached only when the extension, token and filter all exist. The token text is
    // moved out here and must not be read afterwards.
    mq_->Connect(created->Vendor, created->Name, created->Version, std::move(token->Token));
    return service;
  }

 private:
  // Succeeds without changing anything when no extension has this name. Vendor and version play no
  // part in the match, so an extension of another vendor with the same name is removed as well.
  core::Status RemoveExtensionIfExists(const std::string& name) {
    auto extensions = open_api_->ListExtensions();
    if (!extensions) {
      return core::Wrapf(fmt::format("error checking for existing extension {}", core::Quote(name)),
                         extensions.error());
    }
    for (const auto& existing : *extensions) {
      if (existing.Name != name) continue;
      // A temporary service around the listed record, which reuses Disable and Delete. A failed
      // Disable returns before Delete is tried.
      MqttExtensionService service(existing, open_api_);
      if (auto st = service.Disable(); !st) {
        return core::Wrapf(fmt::format("failed disabling extension {}", core::Quote(existing.ID)), st.error());
      }
      if (auto st = service.Delete(); !st) {
        return core::Wrapf(fmt::format("failed to delete existing extension {}", core::Quote(existing.Name)),
                           st.error());
      }
      break;  // the first of that name only
    }
    return core::Ok();
  }

  std::string brand_name_;
  std::shared_ptr<vcd_client::OpenAPI> open_api_;
  std::shared_ptr<messaging::MQClient> mq_;
};

}  // namespace

core::Result<std::unique_ptr<Registrator>> NewMqttRegistrator(std::string brand_name,
                                                              std::shared_ptr<vcd_client::OpenAPI> open_api,
                                                              std::shared_ptr<messaging::MQClient> mq) {
  // The brand name becomes the vendor, a URL segment and a topic segment, so an empty one is
  // refused before any call to Cloud Director.
  if (brand_name.empty()) {
    return core::Wrapf("failed to create mqttRegistrator",
                       core::Error("incorrect mqtt registrator config: empty brand name"));
  }
  return std::make_unique<MqttRegistrator>(std::move(brand_name), std::move(open_api), std::move(mq));
}

}  // namespace quillmark::vcd_extensions
