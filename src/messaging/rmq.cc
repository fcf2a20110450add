#include "messaging/rmq.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"
#include "messaging/amqp_connection.h"

namespace quillmark::messaging {
namespace {

// Receives consumers' and recoveries' errors for Run.
class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  // Blocks until Run takes the error, or `stop` asks to give up.
  virtual void HandleError(const core::Error& error, std::stop_token stop) = 0;
};

// Deliveries handled at once per consumer: a slow management call holds one
// worker, not the consumer, its recovery or Stop.
constexpr std::size_t kHandlerWorkers = 4;
// Above the prefetch count of every consumer we register, so that only a consumer
// without acknowledgements (whose flow the broker does not limit) can fill it.
constexpr std::size_t kDeliveryQueueCapacity = 64;

// The deliveries of one consumer, handed over by the connection's thread, and the
// count of those being handled. What is still queued when the stream ends is
// dropped: those deliveries can no longer be acknowledged, and the broker hands
// them out again.
class DeliveryQueue final : public DeliverySink {
 public:

  bool OnDelivery(Delivery delivery) override {
    {
      std::lock_guard lock(mutex_);
      if (deliveries_.size() >= kDeliveryQueueCapacity) return false;
      deliveries_.push_back(std::move(delivery));
    }
    ready_.notify_one();
    return true;
  }
  void OnClosed() override {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped = deliveries_.size();
      deliveries_.clear();
    }
    ready_.notify_all();
    ended_.notify_all();
    if (dropped > 0) core::LogDebug("rmq deliveries dropped with their channel", {{"count", dropped}});
  }

  bool Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The next delivery; none when the stream ended or `stop` was requested.
  std::optional<Delivery> Next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return closed_ || !deliveries_.empty(); });
    if (stop.stop_requested() || closed_) return std::nullopt;
    Delivery d = std::move(deliveries_.front());
    deliveries_.pop_front();
    return d;
  }
  // Waits until the stream ends (true) or `stop` is requested (false).
  bool AwaitEnd(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return ended_.wait(lock, stop, [&] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;  // a delivery for one worker, or the end for all
  std::condition_variable_any ended_;
  std::deque<Delivery> deliveries_;
  bool closed_ = false;
};

struct ConsumerInfo {
  HandlerConfig config;
  std::shared_ptr<MessageHandler> handler;
};

// One consumer: its channel, its settings and handler, its task, and the small
// pool of workers that take its deliveries straight from the queue.
class Consumer {
 public:
  Consumer(std::shared_ptr<AmqpConnection> connection, int channel, std::shared_ptr<const ConsumerInfo> info,
           ErrorHandler& errors)
      : connection_(std::move(connection)), channel_(channel), info_(std::move(info)), errors_(errors) {}

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  // Blocks until the consumer's basic.consume has been answered; false when it failed.
  bool AwaitConsuming() { return consuming_future_.get(); }
  void Stop() { thread_.request_stop(); }
  // Joins the task, then the workers once their delivery is handled (each bounded
  // by its own deadline).
  void Join() {
    if (thread_.joinable()) thread_.join();
    workers_.clear();
  }
  void CloseChannel() { connection_->CloseChannel(channel_); }

 private:
  void Run(std::stop_token stop) {
    core::LogDebug("consumer started");
    if (auto st = Consume(stop); !st) core::LogError("Failed to consume messages", {{"error", st.error()}});
  }

  core::Status Consume(std::stop_token stop) {
    const QueueConfig& queue = info_->config.QueueConfig;
    if (auto st = connection_->Consume(channel_, queue.Name, info_->config.ConsumeConfig, deliveries_); !st) {
      core::Error error = core::Error::Wrap("can't consume message", st.error());
      consuming_.set_value(false);
      // Without this report the consumer would stay stopped for good.
      errors_.HandleError(error, stop);
      return std::unexpected(error);
    }
    consuming_.set_value(true);
    for (std::size_t i = 0; i < kHandlerWorkers; ++i) {
      workers_.emplace_back([this](std::stop_token worker_stop) { Work(worker_stop); });
    }
    if (!deliveries_->AwaitEnd(stop)) {
      core::LogDebug("consumer finished");
      return core::Ok();
    }
    core::Error broken("delivery channel of consumer is broken");
    errors_.HandleError(broken, stop);
    return std::unexpected(broken);
  }

  void Work(std::stop_token stop) {
    while (std::optional<Delivery> d = deliveries_->Next(stop)) {
      if (!deliveries_->Closed()) Answer(*d);
    }
  }

  void Answer(const Delivery& d) {
    const bool auto_ack = info_->config.ConsumeConfig.AutoAck;
    auto response = Handle(d);
    if (!response) {
      // A request that cannot be handled now never can: drop it instead of seeing
      // it again after every recovery. It gets no reply.
      if (!auto_ack) (void)connection_->Reject(channel_, d.delivery_tag);
      core::LogError("can't process message", {{"error", core::Error::Wrap("can't handle message", response.error())}});
      return;
    }
    const std::string exchange = d.reply_to_exchange.value_or("");
    if (!auto_ack && !*response) {
      if (auto st = connection_->Ack(channel_, d.delivery_tag); !st) {
        core::LogError("can't process message", {{"error", core::Error::Wrap("can't ack message", st.error())}});
      }
    } else if (!auto_ack) {
      connection_->AckAndPublish(channel_, d.delivery_tag, exchange, d.reply_to, d.correlation_id,
                                 std::move((*response)->Body), [](const core::Status& st, bool acked) {
                                   if (st) return;
                                   core::LogError(acked ? "can't publish response" : "can't process message",
                                                  {{"error", st.error()}});
                                 });
    } else if (*response) {
      if (auto st = connection_->Publish(exchange, d.reply_to, d.correlation_id, (*response)->Body); !st) {
        core::LogError("can't publish response", {{"error", core::Error::Wrap("can't publish message", st.error())}});
      }
    }
  }

  core::Result<std::optional<MessageResponse>> Handle(const Delivery& d) {
    try {
      return info_->handler->Handle(d.routing_key, info_->config.QueueConfig.Name, Message{d.body});
    } catch (const std::exception& e) {
      // An exception would end the process from a worker.
      return core::Fail(std::string("message handler failed: ") + e.what());
    }
  }

  std::shared_ptr<AmqpConnection> connection_;
  int channel_;
  const std::shared_ptr<const ConsumerInfo> info_;
  ErrorHandler& errors_;
  std::shared_ptr<DeliveryQueue> deliveries_ = std::make_shared<DeliveryQueue>();
  std::promise<bool> consuming_;
  std::future<bool> consuming_future_ = consuming_.get_future();
  std::jthread thread_;
  std::vector<std::jthread> workers_;  // started by the task once consuming
};

class RmqImpl final : public Rmq, public ErrorHandler {
 public:
  RmqImpl(const Config& config, core::Clock& clock, RmqOptions options, std::shared_ptr<AmqpConnection> connection)
      : config_(config), clock_(clock), options_(std::move(options)), connection_(std::move(connection)) {}

  ~RmqImpl() override {
    StopRecovery();
    StopConsuming();
  }

  core::Status Register(HandlerConfig config, std::shared_ptr<MessageHandler> handler) override {
    std::lock_guard lock(mutex_);
    // Consumers started from the list may be running: it is fixed from now on.
    if (ran_) return core::Fail("can't register a consumer after the consumer has run");
    infos_.push_back(std::make_shared<const ConsumerInfo>(ConsumerInfo{std::move(config), std::move(handler)}));
    return core::Ok();
  }

  core::Status Run() override {
    {
      std::lock_guard lock(mutex_);
      if (stop_requested_) {
        stop_requested_ = false;
        return core::Ok();
      }
      running_ = true;
      ran_ = true;
    }
    if (auto st = StartConsuming(); !st) {
      StopConsuming();
      EndRun();
      return core::Wrapf("failed to start rmq messsages consuming", st.error());
    }
    connected_ = true;
    for (;;) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stop_requested_ || pending_.has_value(); });
      if (stop_requested_) break;
      core::Error error = std::move(*pending_);
      pending_.reset();
      ++taken_;
      lock.unlock();
      cv_.notify_all();
      connected_ = false;
      core::LogError("AMQP error has occurred", {{"error", error}});
      TryRecover();
    }
    StopRecovery();
    StopConsuming();
    connected_ = false;
    EndRun();
    return core::Ok();
  }

  void Stop() override {
    std::unique_lock lock(mutex_);
    stop_requested_ = true;
    cv_.notify_all();
    // Wait until Run takes the request (or is not running at all).
    cv_.wait(lock, [&] { return !running_ || stop_taken_; });
  }

  RmqState State() const override { return {connected_.load(), recoveries_.load()}; }

 private:
  // Hands an error to Run through the queue without room.
  void HandleError(const core::Error& error, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    // The queue has no room: wait for a free slot, then until Run took ours.
    if (!cv_.wait(lock, stop, [&] { return !pending_.has_value(); })) return;
    pending_ = error;
    const std::uint64_t mine = ++put_;
    cv_.notify_all();
    if (!cv_.wait(lock, stop, [&] { return taken_ >= mine; })) {
      if (taken_ < mine) pending_.reset();
    }
  }

  void EndRun() {
    {
      std::lock_guard lock(mutex_);
      stop_taken_ = stop_requested_;
      stop_requested_ = false;
      running_ = false;
    }
    cv_.notify_all();
  }

  core::Result<std::shared_ptr<AmqpConnection>> Connection() {
    if (connection_ && !connection_->IsClosed()) return connection_;
    connection_.reset();
    auto dialed = Dial(config_, options_);
    if (!dialed) return std::unexpected(dialed.error());
    connection_ = std::move(*dialed);
    return connection_;
  }

  static core::Status Prepare(AmqpConnection& c, int channel, const HandlerConfig& cfg) {
    if (auto st = c.Qos(channel, cfg.ChannelConfig); !st) return core::Wrapf("can't configure channel", st.error());
    if (cfg.ExchangeConfig.NeedToDeclare) {
      if (auto st = c.DeclareExchange(channel, cfg.ExchangeConfig); !st) {
        return core::Wrapf("can't declare exchange", st.error());
      }
    }
    if (cfg.QueueConfig.NeedToDeclare) {
      if (auto st = c.DeclareQueue(channel, cfg.QueueConfig); !st) return core::Wrapf("can't declare queue", st.error());
    }
    for (const auto& key : cfg.QueueBindConfig.Keys) {
      if (auto st = c.BindQueue(channel, cfg.QueueConfig.Name, cfg.ExchangeConfig.Name, key, cfg.QueueConfig.NoWait);
          !st) {
        return core::Wrapf("can't bind queue", st.error());
      }
      core::LogTrace("handler registered", {{"key", key}});
    }
    return core::Ok();
  }

  core::Status StartConsuming() {
    if (auto st = PrepareConsumers(); !st) return st;
    StartConsumers();
    return core::Ok();
  }

  // Opens and prepares a channel for every consumer; starts none.
  core::Status PrepareConsumers() {
    for (const auto& info : infos_) {
      auto connection = Connection();
      if (!connection) return core::Wrapf("failed to register consumer", connection.error());
      auto channel = (*connection)->OpenChannel();
      if (!channel) return core::Wrapf("failed to register consumer", channel.error());
      if (auto st = Prepare(**connection, *channel, info->config); !st) {
        return core::Wrapf("failed to register consumer", st.error());
      }
      consumers_.push_back(std::make_unique<Consumer>(*connection, *channel, info, *this));
    }
    return core::Ok();
  }

  void StartConsumers() {
    for (auto& c : consumers_) c->Start();
  }

  void StopConsuming() {
    for (auto& c : consumers_) c->Stop();
    for (auto& c : consumers_) c->Join();
    for (auto& c : consumers_) c->CloseChannel();
    consumers_.clear();
    if (connection_) connection_->Close();
  }

  void TryRecover() {
    core::LogDebug("rmqImpl: recovery after error requested");
    if (recovering_.exchange(1) == 1) {
      core::LogDebug("rmqImpl: is already in recovery mode");
      return;
    }
    // The previous recovery task has reset the flag and is ending.
    if (recovery_.joinable()) recovery_.join();
    recovery_ = std::jthread([this](std::stop_token stop) { Recover(stop); });
  }

  void Recover(std::stop_token stop) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.recovery_delay).count();
    core::LogDebug(fmt::format("rmqImpl: wait {} seconds and try to recover", seconds));
    if (!clock_.SleepFor(options_.recovery_delay, stop)) {
      recovering_.exchange(0);
      return;
    }
    connected_ = false;
    StopConsuming();
    auto st = PrepareConsumers();
    // Cleared before any consumer runs, so that a consumer breaking at once is
    // recovered again instead of having its report dropped.
    recovering_.exchange(0);
    if (!st) {
      core::LogDebug("rmqImpl: recovery failed, will try again", {{"error", st.error()}});
      HandleError(st.error(), stop);
      return;
    }
    StartConsumers();
    // A consumer whose consume failed has reported it, which starts the next recovery.
    bool all = true;
    for (auto& c : consumers_) all = c->AwaitConsuming() && all;
    if (all) {
      ++recoveries_;
      connected_ = true;
      core::LogDebug("rmqImpl: recovered");
    }
  }

  void StopRecovery() {
    recovery_.request_stop();
    if (recovery_.joinable()) recovery_.join();
    recovering_.exchange(0);
  }

 public:
  static core::Result<std::shared_ptr<AmqpConnection>> Dial(const Config& config, const RmqOptions& options) {
    core::LogDebug("rmq dial", {{"url", RedactedBrokerURL(config)}});
    DialOptions dial{options.heartbeat_seconds, options.dial_timeout, options.rpc_timeout, options.ca_file};
    auto c = AmqpConnection::Dial(BrokerURL(config), config.SSLAcceptAll, dial);
    if (!c) return std::unexpected(c.error());
    return std::shared_ptr<AmqpConnection>(std::move(*c));
  }

 private:
  const Config config_;
  core::Clock& clock_;
  const RmqOptions options_;
  // Replaced only by Run and by the recovery task, never both at once.
  std::shared_ptr<AmqpConnection> connection_;
  std::vector<std::shared_ptr<const ConsumerInfo>> infos_;  // fixed once Run has started
  std::vector<std::unique_ptr<Consumer>> consumers_;
  std::atomic<std::int32_t> recovering_{0};
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> recoveries_{0};
  std::jthread recovery_;

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::optional<core::Error> pending_;  // the error queue's one slot
  std::uint64_t put_ = 0, taken_ = 0;
  bool running_ = false, stop_requested_ = false, stop_taken_ = false, ran_ = false;
};

class NoopRmq final : public Rmq {
 public:
  core::Status Register(HandlerConfig, std::shared_ptr<MessageHandler>) override { return core::Ok(); }
  core::Status Run() override { return core::Ok(); }
  void Stop() override {}
};

}  // namespace

core::Result<std::unique_ptr<Rmq>> NewRmq(const Config& config, core::Clock& clock, RmqOptions options) {
  auto connection = RmqImpl::Dial(config, options);
  if (!connection) return std::unexpected(connection.error());
  core::LogInfo("rmq connected");
  return std::make_unique<RmqImpl>(config, clock, std::move(options), std::move(*connection));
}

std::unique_ptr<Rmq> NewNoopRmq() { return std::make_unique<NoopRmq>(); }

}  // namespace quillmark::messaging
