#include "startup/application.h"

#include <stop_token>

#include "core/clock.h"
#include "core/context.h"
#include "core/log_setup.h"
#include "core/logger.h"
#include "core/task_group.h"
#include "healthcheck/server.h"
#include "messaging/amqp_config.h"
#include "messaging/rmq.h"
#include "startup/gateways.h"
#include "startup/sync_wiring.h"
#include "storage/stores.h"
#include "sync/sync.h"
#include "sync/vcd_repository.h"
#include "sync/walker.h"
#include "vcd_extensions/rights_publish.h"
#include "vcd_extensions/sso_extension.h"

namespace quillmark::startup {
namespace {

sync::Config SyncConfigOf(const SyncConfig& c) {
  sync::Config out;
  out.DelayOnError = c.delay_on_error;
  out.OrgFilter.UpdateInterval = c.org_filter.update_interval;
  out.Discovering.RecurrentInitialMode.ScanInterval = c.discovering.recurrent_initial_mode.scan_interval;
  out.Discovering.RecurrentInitialMode.ScanIntervalOnError =
      c.discovering.recurrent_initial_mode.scan_interval_on_error;
  out.Discovering.ThreadCount = c.discovering.thread_count;
  return out;
}

core::Result<std::unique_ptr<messaging::Rmq>> NewRmqClient(const Gateways& gateways,
                                                           const AdditionalConfig& additional, core::Clock& clock) {
  if (gateways.transport_mode != vcd_client::kTransportRMQ) return messaging::NewNoopRmq();
  if (!additional.rmq) return core::Fail("vCD is using RMQ transport but RMQ credentials are missing from config");
  auto config = messaging::ConfigFromVCD(additional.rmq->login, additional.rmq->password,
                                         additional.rmq->ssl_accept_all, *gateways.vcd);
  if (!config) return core::Wrapf("failed to create RMQ config", config.error());
  return messaging::NewRmq(*config, clock, messaging::RmqOptions{});
}

// Members are declared in the order they are built, so each is destroyed
// before what it uses.
class Service final : public Application {
 public:
  explicit Service(Parameters parameters) : parameters_(std::move(parameters)) {}

  ~Service() override {
    // The consumer must be stopped before it goes; Stop returns at once when it never ran.
    if (rmq_) rmq_->Stop();
  }

  core::Status Build();
  core::Status Run() override;

 private:
  core::Clock& clock_ = core::SystemClock();
  Parameters parameters_;
  Config config_;
  AdditionalConfig additional_;
  Gateways gateways_;
  storage::Stores stores_;
  std::unique_ptr<messaging::Rmq> rmq_;
  std::shared_ptr<vcd_extensions::Extension> extension_;
  std::shared_ptr<const vcd_extensions::Publisher> publisher_;
  std::unique_ptr<sync::VcdRepository> vcd_repository_;
  std::unique_ptr<sync::SessionLocation> location_;
  std::unique_ptr<sync::Sync> sync_;
  std::unique_ptr<healthcheck::Server> server_;
};

core::Status Service::Build() {
  auto config = LoadFromFile(parameters_.config_path);
  if (!config) return core::Fail(config.error());
  config_ = std::move(*config);
  auto additional = LoadAdditionalConfig(parameters_.additional_config);
  if (!additional) return core::Fail(additional.error());
  additional_ = std::move(*additional);

  if (auto st = core::Setup(config_.log.level, config_.log.file, core::DefaultLogger(), clock_); !st) {
    return core::Fail(st.error());
  }

  auto gateways = AuthorizeGateways(config_.gateways, additional_, parameters_.app_info,
                                    GatewayDeps{clock_, parameters_.vesper_paths});
  if (!gateways) return core::Fail(gateways.error());
  gateways_ = std::move(*gateways);

  auto stores = storage::OpenStores(config_.database, clock_);
  if (!stores) return core::Fail(stores.error());
  stores_ = std::move(*stores);
  if (!stores_.objects) {
    return core::Fail("database is disabled (db.enabled is off): the service needs its object store");
  }
  auto repository = sync::VcdRepository::New(*stores_.objects, additional_.vcd.api);
  if (!repository) return core::Fail(repository.error());
  vcd_repository_ = std::move(*repository);

  auto rmq = NewRmqClient(gateways_, additional_, clock_);
  if (!rmq) return core::Wrapf("failed to create RMQ client", rmq.error());
  rmq_ = std::move(*rmq);

  auto extension = vcd_extensions::Register(config_.vcd_extensions.registrator.brand_name,
                                            vcd_extensions::SSOOptions{
                                                .enabled = config_.vcd_extensions.sso.enabled,
                                                .deadline = config_.vcd_extensions.sso.deadline,
                                                .clock = &clock_,
                                            },
                                            *rmq_,
                                            vcd_extensions::ExtensionGateways{
                                                .TransportMode = gateways_.transport_mode,
                                                .Client = gateways_.vcd,
                                                .OpenAPI = gateways_.open_api,
                                                .MQClient = gateways_.mq_client,
                                                .ManagementService = gateways_.management,
                                            });
  if (!extension) return core::Fail(extension.error());
  extension_ = std::move(*extension);

  auto right = extension_->OrgBackupOperatorRight();
  publisher_ = vcd_extensions::NewPublisher(right);

  location_ = std::make_unique<sync::SessionLocation>(*gateways_.vcd);
  SyncFactories factories = MakeSyncFactories(SyncWiringInputs{
      .clock = clock_,
      .gateways = gateways_,
      .publisher = publisher_,
      .sink = *vcd_repository_,
  });
  auto vesper = gateways_.vesper;
  auto engine = sync::Sync::New(
      SyncConfigOf(config_.sync),
      sync::SyncDeps{
          .clock = clock_,
          .objects = *stores_.objects,
          .discovery_states = *stores_.discovery,
          .management = *gateways_.management,
          .vcd = *location_,
          .describe_agent = [vesper]() -> core::Result<std::string> {
            auto description = vesper->DescribeAgent();
            if (!description) return core::Fail(description.error());
            return description->TenantID;
          },
          .org_backup_operator_right_id = right->ID(),
          .sync_parameters = management::SyncParameters{additional_.sync_parameters.storage_id,
                                                        additional_.sync_parameters.billing_mode},
          .vcd_address = additional_.vcd.address,
          .make_org_filter = std::move(factories.make_org_filter),
          .make_org_delete_tracker = std::move(factories.make_org_delete_tracker),
          .make_discoverer = std::move(factories.make_discoverer),
      },
      core::Context{});
  if (!engine) return core::Fail(engine.error());
  sync_ = std::move(*engine);

  server_ = healthcheck::NewServer(":" + std::to_string(config_.gateways.vesper.Port));
  return {};
}

core::Status Service::Run() {
  core::TaskGroup group;
  group.Go([this](std::stop_token st) { return server_->Run(st); });
  group.Go([this](std::stop_token st) { return sync_->Run(st); });
  group.Go([this](std::stop_token st) {
    // The consumer takes no cancellation of its own: Stop ends its run.
    std::stop_callback stop(st, [this] { rmq_->Stop(); });
    return rmq_->Run();
  });
  return group.Wait();
}

}  // namespace

core::Result<std::unique_ptr<Application>> New(const Parameters& parameters) {
  auto service = std::make_unique<Service>(parameters);
  if (auto st = service->Build(); !st) return core::Fail(st.error());
  return std::unique_ptr<Application>(std::move(service));
}

core::Status Migrate(const std::string& config_path) {
  auto config = LoadFromFile(config_path);
  if (!config) return core::Fail(config.error());
  return storage::RunMigrations(config->database, core::SystemClock());
}

core::Status CleanDB(const std::string& config_path, const AdditionalConfigSource& additional_config) {
  constexpr std::string_view kContext = "failed to clean db";
  auto config = LoadFromFile(config_path);
  if (!config) return core::Wrapf(kContext, config.error());
  auto additional = LoadAdditionalConfig(additional_config);
  if (!additional) return core::Wrapf(kContext, additional.error());
  if (auto st = storage::CleanStores(config->database, core::SystemClock()); !st) return core::Wrapf(kContext, st.error());
  return {};
}

}  // namespace quillmark::startup
