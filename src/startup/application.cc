/*
 * Assembles the service from its configuration, runs it until a failure or a stop request, and
 * offers two shorter modes that only work on the database. Build fills the members of Service step
 * by step, each step relying on what earlier ones left there. Run then drives the health server,
 * the sync engine and the broker consumer in one task group. Metrics are pulled: callbacks
 * registered during Build read the live members whenever the health server asks for a scrape.
 * Taking down goes the other way round, users before what they use.
 */
#include "startup/application.h"

#include <algorithm>
#include <stop_token>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/log_setup.h"
#include "core/logger.h"
#include "core/task_group.h"
#include "healthcheck/server.h"
#include "messaging/amqp_config.h"
#include "messaging/rmq.h"
#include "metrics/registry.h"
#include "startup/gateways.h"
#include "startup/metered.h"
#include "startup/process.h"
#include "startup/sync_wiring.h"
#include "storage/stores.h"
#include "sync/sync.h"
#include "sync/vcd_repository.h"
#include "sync/walker.h"
#include "vcd_extensions/rights_publish.h"
#include "vcd_extensions/sso_extension.h"

namespace quillmark::startup {
namespace {

// Carries the file's sync settings over to the engine's own type field by field. A setting added
// to one side needs a line here, or the engine keeps its initial value.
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

// A transport other than RMQ gets a client that stands in for the real one, so RegisterExtension
// and Run can use *rmq_ without asking which transport is on. With RMQ, a missing rmq section ends
// the start.
core::Result<std::unique_ptr<messaging::Rmq>> NewRmqClient(const Gateways& gateways,
                                                           const AdditionalConfig& additional,
                                                           const http::Config& http_client, core::Clock& clock) {
  if (gateways.transport_mode != vcd_client::kTransportRMQ) return messaging::NewNoopRmq();
  if (!additional.rmq) return core::Fail("vCD is using RMQ transport but RMQ credentials are missing from config");
  // The account comes from the additional configuration; the vCD connection is handed over because
  // the broker is the one vCD names.
  auto config = messaging::ConfigFromVCD(additional.rmq->login, additional.rmq->password,
                                         additional.rmq->ssl_accept_all, *gateways.vcd);
  if (!config) return core::Wrapf("failed to create RMQ config", config.error());
  if (!config->UseSSL) {
    // The broker account's password and the sign-on traffic would travel in clear.
    if (additional.rmq->require_tls) {
      return core::Fail("vCD names an AMQP broker without TLS and rmq.require_tls is on");
    }
    core::LogWarn("AMQP broker is used without TLS: the broker password and sign-on requests travel in clear",
                  {{"host", config->Host}, {"port", config->Port}});
  }
  messaging::RmqOptions options;
  // The broker connection uses the same CA file as the HTTP clients, so one setting covers both.
  options.ca_file = http_client.ca_file;
  return messaging::NewRmq(*config, clock, std::move(options));
}

// Members are declared in the order they are built, so each is destroyed
// before what it uses.
class Service final : public Application {
 public:
  explicit Service(Parameters parameters) : parameters_(std::move(parameters)) {}

  // A Build that failed before CreateConsumer leaves rmq_ null, hence the test. The members are
  // still whole while this body runs, so the consumer ends before any of them goes.
  ~Service() override {
    // The consumer must be stopped before it goes; Stop returns at once when it never ran.
    if (rmq_) rmq_->Stop();
  }

  core::Status Build();
  core::Status Run() override;

 private:
  // The steps of Build, in their order.
  core::Status LoadConfiguration();
  core::Status OpenStore();
  core::Status ConnectGateways();
  core::Status CreateConsumer();
  core::Status RegisterExtension();
  core::Status BuildSyncEngine();
  void MeterEngineAndBroker();
  void BuildHealthServer();

  core::Clock& clock_ = core::SystemClock();
  // Holds callbacks that capture this and read members declared further down. They run only during
  // a scrape, so no scrape may be under way once those members start to go.
  metrics::Registry metrics_;
  Parameters parameters_;
  Config config_;
  AdditionalConfig additional_;
  Gateways gateways_;
  // Empty until OpenStore fills it, and emptied again when Run ends on a stop request.
  storage::Stores stores_;
  // Not null once CreateConsumer has succeeded; later steps and Run dereference it without a test.
  std::unique_ptr<messaging::Rmq> rmq_;
  // Broker reconnects already added to the counter; scrapes run one at a time.
  std::uint64_t reconnects_seen_ = 0;
  std::shared_ptr<vcd_extensions::Extension> extension_;
  std::shared_ptr<const vcd_extensions::Publisher> publisher_;
  // Built on the object store in stores_, so it has to go before stores_ does.
  std::unique_ptr<sync::VcdRepository> vcd_repository_;
  std::unique_ptr<sync::SessionLocation> location_;
  std::unique_ptr<sync::Sync> sync_;
  // Declared last and so destroyed first: it is the one that asks for scrapes, which read the
  // members above.
  std::unique_ptr<healthcheck::Server> server_;
};

// The first failing step ends the build and leaves the members of earlier steps in place; New then
// drops the whole Service, and the destructor takes them down. The last two steps report no
// failure.
core::Status Service::Build() {
  if (auto st = LoadConfiguration(); !st) return st;
  if (auto st = OpenStore(); !st) return st;
  if (auto st = ConnectGateways(); !st) return st;
  if (auto st = CreateConsumer(); !st) return st;
  if (auto st = RegisterExtension(); !st) return st;
  if (auto st = BuildSyncEngine(); !st) return st;
  MeterEngineAndBroker();
  BuildHealthServer();
  return {};
}

// Both configuration files, then the configured logging and the checks of the values.
core::Status Service::LoadConfiguration() {
  auto config = LoadFromFile(parameters_.config_path);
  if (!config) return core::Fail(config.error());
  config_ = std::move(*config);
  auto additional = LoadAdditionalConfig(parameters_.additional_config);
  if (!additional) return core::Fail(additional.error());
  additional_ = std::move(*additional);

  // Needs the log section, so it follows the reading of the files. Everything after it, such as
  // the warning in NewRmqClient, goes to the configured log.
  if (auto st = core::Setup(config_.log.level, config_.log.file, core::DefaultLogger(), clock_); !st) {
    return core::Fail(st.error());
  }
  if (auto st = ValidateServiceConfig(config_, parameters_.config_path); !st) return core::Fail(st.error());
  if (parameters_.set_stop_bound) {
    // Negative values were refused just above, so only 0 falls back to kDefaultStopTimeout here.
    parameters_.set_stop_bound(config_.service.stop_timeout > core::Duration::zero() ? config_.service.stop_timeout
                                                                                     : kDefaultStopTimeout);
  }
  return {};
}

// Before anything is registered: a database the service cannot run on ends the start here.
core::Status Service::OpenStore() {
  if (!config_.database.enabled) {
    return core::Fail("database is disabled (db.enabled is off): the service needs its object store");
  }
  auto stores = storage::OpenStores(config_.database, clock_);
  if (!stores) return core::Fail(stores.error());
  stores_ = std::move(*stores);
  if (auto st = storage::RequireMigrated(*stores_.database, config_.database.migration_folder); !st) {
    return core::Fail(st.error());
  }

  const auto& version = parameters_.app_info.version;
  // The gauge is always 1 and the facts sit in its labels: 1.43.0 with build 875 gives version
  // "1.43.0" and build "875".
  metrics_.Set(metrics::kBuildInfo,
               {{"version", fmt::format("{}.{}.{}", version.major, version.minor, version.patch)},
                {"build", std::to_string(version.build)}},
               1);
  // Runs at each scrape, not now. The test covers a stores_ that Run has already emptied.
  metrics_.OnScrape([this](core::Metrics& sink) {
    if (stores_.database) ReportStoredObjects(*stores_.database, sink);
  });
  return {};
}

// Comes after OpenStore, because the repository is built on stores_.objects. It also means that a
// database problem is reported before the possible wait for the agent's registration.
core::Status Service::ConnectGateways() {
  auto gateways = AuthorizeGateways(config_.gateways, additional_, parameters_.app_info,
                                    GatewayDeps{clock_, parameters_.vesper_paths, metrics_});
  if (!gateways) return core::Fail(gateways.error());
  gateways_ = std::move(*gateways);
  auto repository = sync::VcdRepository::New(*stores_.objects, additional_.vcd.api);
  if (!repository) return core::Fail(repository.error());
  vcd_repository_ = std::move(*repository);
  return {};
}

// Has to come before RegisterExtension, which hands *rmq_ to the extension.
core::Status Service::CreateConsumer() {
  auto rmq = NewRmqClient(gateways_, additional_, config_.gateways.http_client, clock_);
  if (!rmq) return core::Wrapf("failed to create RMQ client", rmq.error());
  rmq_ = std::move(*rmq);
  return {};
}

// The sign-on extension, and the rights publisher on its right.
core::Status Service::RegisterExtension() {
  auto extension = vcd_extensions::Register(config_.vcd_extensions.registrator.brand_name,
                                            vcd_extensions::SSOOptions{
                                                .enabled = config_.vcd_extensions.sso.enabled,
                                                .deadline = config_.vcd_extensions.sso.deadline,
                                                .clock = &clock_,
                                                .stop = parameters_.stop,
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
  // The same right is used twice: here for publishing and in BuildSyncEngine, which reads its ID
  // through the pointer. It must therefore not be null, even with sso.enabled off.
  publisher_ = vcd_extensions::NewPublisher(extension_->OrgBackupOperatorRight());
  return {};
}

core::Status Service::BuildSyncEngine() {
  location_ = std::make_unique<sync::SessionLocation>(*gateways_.vcd);
  // These inputs come from three earlier steps: gateways_ and vcd_repository_ from
  // ConnectGateways, publisher_ from RegisterExtension. Moving this step ahead of either would
  // dereference null pointers.
  SyncFactories factories = MakeSyncFactories(SyncWiringInputs{
      .clock = clock_,
      .gateways = gateways_,
      .publisher = publisher_,
      .sink = *vcd_repository_,
  });
  // Wraps the discoverer factory before it is moved into the dependencies below; afterwards the
  // engine would hold the unmetered one.
  factories.make_discoverer = MeterWalks(std::move(factories.make_discoverer), metrics_, clock_);
  // Copied so that the lambda below carries its own handle and does not reach through this.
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
          .org_backup_operator_right_id = extension_->OrgBackupOperatorRight()->ID(),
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
  return {};
}

// Called after the engine and the consumer exist, though the callback tests for both again, since
// Run drops sync_ at its end. Only one of the two transport branches can apply, as transport_mode
// is settled in ConnectGateways, so one reconnects_seen_ is enough for both.
void Service::MeterEngineAndBroker() {
  metrics_.OnScrape([this](core::Metrics& sink) {
    if (sync_) sink.Set(metrics::kObjectsHeldBack, {}, static_cast<double>(sync_->HeldBack()));
    // The clients count reconnects themselves; the counter takes what is new since the last scrape.
    const auto add_reconnects = [&](const core::MetricLabels& labels, std::uint64_t total) {
      // With 2 seen and a total of 5 this adds 3, and the next scrape at 5 adds nothing. Should a
      // total fall back to 1, the test keeps the unsigned subtraction from wrapping and the mark
      // stays at 5.
      if (total > reconnects_seen_) sink.Add(metrics::kBrokerReconnects, labels, static_cast<double>(total - reconnects_seen_));
      reconnects_seen_ = std::max(reconnects_seen_, total);
    };
    if (gateways_.transport_mode == vcd_client::kTransportMQTT && gateways_.mq_client) {
      const auto state = gateways_.mq_client->State();
      sink.Set(metrics::kBrokerConnected, {{"transport", "mqtt"}}, state.connected ? 1 : 0);
      sink.Set(metrics::kBrokerLoginRefusals, {{"transport", "mqtt"}}, state.refusals);
      // The first connection is no reconnect, so 4 connections count as 3. Without the test, 0
      // would turn into a huge unsigned total.
      add_reconnects({{"transport", "mqtt"}}, state.connections > 0 ? state.connections - 1 : 0);
    }
    if (gateways_.transport_mode == vcd_client::kTransportRMQ && rmq_) {
      const auto state = rmq_->State();
      sink.Set(metrics::kBrokerConnected, {{"transport", "amqp"}}, state.connected ? 1 : 0);
      add_reconnects({{"transport", "amqp"}}, state.recoveries);
    }
  });
}

void Service::BuildHealthServer() {
  healthcheck::ServerOptions server_options;
  server_options.metrics = [this] { return metrics_.Scrape(); };
  // ValidateServiceConfig has held the port between 1 and 65535, and the text before the colon is
  // left empty, as in ":9000".
  server_ = healthcheck::NewServer(":" + std::to_string(config_.gateways.vesper.Port), clock_,
                                   std::move(server_options));
}

core::Status Service::Run() {
  // Declared outside the block so that it outlives the task group. The block ends the group before
  // the code below closes what the activities were using.
  core::Status result;
  {
    // A stop of the process cancels the group like the failure of one activity does.
    core::TaskGroup group(parameters_.stop);
    group.Go([this](std::stop_token st) { return server_->Run(st); });
    group.Go([this](std::stop_token st) { return sync_->Run(st); });
    // If the stop was requested before this activity got going, the callback runs Stop at once,
    // ahead of Run. On return the callback is removed, waiting for a call still running on another
    // thread.
    group.Go([this](std::stop_token st) {
      // The consumer takes no cancellation of its own: Stop ends its run.
      std::stop_callback stop(st, [this] { rmq_->Stop(); });
      return rmq_->Run();
    });
    // Sent once the three activities have been handed to the group, without waiting for a sign
    // that each is up.
    NotifyServiceManager("READY=1");
    result = group.Wait();
  }
  // Without a stop request the outcome of the group is returned and the destructor does the
  // closing. With one, the outcome is dropped and the run succeeds.
  if (!parameters_.stop.stop_requested()) return result;
  // Every activity has ended: the store is closed (its last connection checkpoints the log) before the exit.
  sync_.reset();
  // Goes after sync_, which feeds it, and before stores_, on which it is built. Another order
  // would leave one of them pointing at something destroyed.
  vcd_repository_.reset();
  stores_ = storage::Stores{};
  core::LogInfo("service stopped");
  return core::Ok();
}

}  // namespace

// Service is local to this code, so callers see only Application. The parameters are copied into
// it, and the caller's need not live on.
core::Result<std::unique_ptr<Application>> New(const Parameters& parameters) {
  auto service = std::make_unique<Service>(parameters);
  if (auto st = service->Build(); !st) return core::Fail(st.error());
  return std::unique_ptr<Application>(std::move(service));
}

// Reads the main file alone and skips ValidateServiceConfig, so a thread_count of 0, which the
// service refuses, does not stop a migration.
core::Status Migrate(const std::string& config_path) {
  auto config = LoadFromFile(config_path);
  if (!config) return core::Fail(config.error());
  return storage::RunMigrations(config->database, core::SystemClock());
}

core::Status CleanDB(const std::string& config_path, const AdditionalConfigSource& additional_config) {
  constexpr std::string_view kContext = "failed to clean db";
  auto config = LoadFromFile(config_path);
  if (!config) return core::Wrapf(kContext, config.error());
  // The values are not used below, but a failure to read or decrypt them ends the mode before any
  // stored data is touched.
  auto additional = LoadAdditionalConfig(additional_config);
  if (!additional) return core::Wrapf(kContext, additional.error());
  if (auto st = storage::CleanStores(config->database, core::SystemClock()); !st) return core::Wrapf(kContext, st.error());
  return {};
}

}  // namespace quillmark::startup
