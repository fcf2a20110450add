/*
 * Registers an extension as a legacy service and attaches its handler over AMQP. One set of names,
 * derived from the brand and the extension info, feeds both the service record and the consumer
 * configuration, which keeps the exchange and queue the same on both sides. Earlier services with
 * those names are disabled and deleted before the new one is created, and the handler is recorded
 * last. The extension-services collection is fetched while the registrator is being built, so a
 * client error surfaces there and not at registration.
 */
#include "vcd_extensions/registrator.h"

#include <utility>

#include <fmt/format.h>

#include "messaging/rmq_message_handler.h"

namespace quillmark::vcd_extensions {

namespace {

class LegacyRegistrator final : public Registrator {
 public:
  LegacyRegistrator(std::string brand_name, std::shared_ptr<vcd_client::ExtensionServices> services,
                    messaging::Rmq& rmq)
      : brand_name_(std::move(brand_name)), services_(std::move(services)), rmq_(rmq) {}

  core::Result<std::unique_ptr<vcd_client::ExtensionService>> RegisterExtension(
      const vcd_client::ExtensionInfo& info, std::shared_ptr<vcd_client::Extension> extension) override {
    const LegacyServiceNames names = MakeLegacyServiceNames(brand_name_, info);
    auto service = RegisterService(names);
    if (!service) {
      return core::Wrapf("failed to register extension", core::Error::Wrap("failed to register service", service.error()));
    }
    // Reached only once the service exists. The handler takes over the extension, and the service
    // is returned to the caller only if this succeeds.
    if (auto st = rmq_.Register(MakeHandlerConfig(names),
                                std::make_shared<messaging::RmqMessageHandler>(std::move(extension)));
        !st) {
      return core::Wrapf("failed to register extension", st.error());
    }
    return service;
  }

 private:
  core::Result<std::unique_ptr<vcd_client::ExtensionService>> RegisterService(const LegacyServiceNames& names) {
    // Passed on without a prefix, since the caller adds its own: a failed query reads "failed to
    // register extension: failed to register service: failed to find services: ...".
    if (auto removed = RemoveExtensionIfExists(names); !removed) return core::Fail(removed.error());
    return services_->CreateService(
        vcd_client::NewExtensionService{names.Name, names.Namespace, names.Queue, names.Exchange, names.UrlPattern});
  }

  core::Status RemoveExtensionIfExists(const LegacyServiceNames& names) {
    vcd_client::QueryExtensionServicesParameters query;
    // Name and namespace are both given, and the namespace contains the brand, so the query is
    // aimed at this brand's own service.
    query.Filter = vcd_client::QueryExtensionServicesFilter{names.Name, names.Namespace};
    query.FilterEncoded = true;
    auto found = services_->Query(query);
    if (!found) return core::Wrapf("failed to find services", found.error());
    // Goes through every service found, not just the first. A failure stops the loop, and the
    // services handled before it stay removed.
    for (auto& service : *found) {
      auto removed = service->Disable();
      // Delete runs only after a successful Disable; the shared status lets the one check below
      // cover both steps.
      if (removed) removed = service->Delete();
      if (!removed) return core::Wrapf("failed to remove service", removed.error());
    }
    return core::Ok();
  }

  std::string brand_name_;
  std::shared_ptr<vcd_client::ExtensionServices> services_;
  messaging::Rmq& rmq_;
};

// Walks from session to VMware extension to service collection, each step needing the one before.
// The brand name is checked first, so an empty one costs no request. Errors go up unchanged and
// NewRegistrator adds the prefix.
core::Result<std::shared_ptr<vcd_client::ExtensionServices>> FetchExtensionServices(const std::string& brand_name,
                                                                                    const vcd_client::Client& client) {
  if (brand_name.empty()) return core::Fail("incorrect vcd extension registrator config: empty brand name");
  auto session = client.GetSession();
  if (!session) return core::Fail(session.error());
  auto extension = (*session)->GetVMWExtension();
  if (!extension) return core::Fail(extension.error());
  return (*extension)->GetExtensionServices();
}

}  // namespace

LegacyServiceNames MakeLegacyServiceNames(std::string_view brand_name, const vcd_client::ExtensionInfo& info) {
  // The values are matched to the fields by position and all are strings, so a swapped pair would
  // still compile. For brand "Acme", name "sso" and suffix "login" the last one is
  // "(/api/Acme/login)", parentheses included.
  return LegacyServiceNames{
      info.Name,
      fmt::format("com.{}.extension.{}", brand_name, info.Name),
      fmt::format("{}Extension.{}.queue", brand_name, info.Name),
      fmt::format("{}Extension.{}.exchange", brand_name, info.Name),
      fmt::format("(/api/{}/{})", brand_name, info.URLSuffix),
  };
}

messaging::HandlerConfig MakeHandlerConfig(const LegacyServiceNames& names) {
  messaging::HandlerConfig config;
  // A few deliveries ahead of the handlers, not the broker's whole queue.
  config.ChannelConfig = messaging::ChannelConfig{kSSOPrefetchCount, 0, false};
  config.ExchangeConfig.NeedToDeclare = true;
  config.ExchangeConfig.Name = names.Exchange;
  // A direct exchange passes a message to the queues whose binding key equals its routing key, so
  // messages must be routed with the queue's name to arrive here.
  config.ExchangeConfig.Kind = "direct";
  config.QueueConfig.NeedToDeclare = true;
  config.QueueConfig.Name = names.Queue;
  config.QueueBindConfig.Keys = {names.Queue};
  return config;  // the remaining switches stay off, the consumer tag empty
}

core::Result<std::unique_ptr<Registrator>> NewRegistrator(std::string brand_name, const vcd_client::Client& client,
                                                          messaging::Rmq& rmq) {
  // Takes the brand name by reference, which leaves it intact for the move into the registrator
  // below.
  auto services = FetchExtensionServices(brand_name, client);
  if (!services) return core::Wrapf("failed to create ExtensionServiceHelper", services.error());
  return std::make_unique<LegacyRegistrator>(std::move(brand_name), std::move(*services), rmq);
}

}  // namespace quillmark::vcd_extensions
