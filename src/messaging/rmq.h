#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "messaging/amqp_config.h"

namespace quillmark::messaging {

struct ChannelConfig {
  int PrefetchCount = 0;
  int PrefetchSize = 0;
  bool Global = false;
};

struct ExchangeConfig {
  bool NeedToDeclare = false;
  std::string Name;
  std::string Kind;
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  bool NoWait = false;
};

struct QueueConfig {
  bool NeedToDeclare = false;
  std::string Name;
  bool Durable = false;
  bool AutoDelete = false;
  bool Exclusive = false;
  bool NoWait = false;
};

struct QueueBindConfig {
  std::vector<std::string> Keys;  // routing keys
};

struct ConsumeConfig {
  std::string Consumer;  // consumer tag; empty lets the broker choose
  bool AutoAck = false;
  bool Exclusive = false;
  bool NoLocal = false;
  bool NoWait = false;
};

// What one consumer is set up with.
struct HandlerConfig {
  messaging::ChannelConfig ChannelConfig;
  messaging::ExchangeConfig ExchangeConfig;
  messaging::QueueConfig QueueConfig;
  messaging::QueueBindConfig QueueBindConfig;
  messaging::ConsumeConfig ConsumeConfig;
};

struct Message {
  std::string Body;
};

struct MessageResponse {
  std::string Body;
};

// Handles one delivery. A response is published after the message has been
// acknowledged; no response (and no error) acknowledges it without a reply; an
// error rejects it without requeueing (a request that cannot be handled now never
// can), and it gets no reply.
// Called on a small pool of the consumer's threads, several messages at once and
// not necessarily in delivery order: must be thread-safe and should bound its own
// waits (a busy handler holds a worker, and stopping waits for it).
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual core::Result<std::optional<MessageResponse>> Handle(const std::string& routing_key,
                                                              const std::string& queue_name,
                                                              const Message& message) = 0;
};

// What the consumer is doing, for metrics.
struct RmqState {
  // Every consumer consumes on a live connection: false from an error until the
  // recovery that follows it has started them all again.
  bool connected = false;
  // Recoveries that started every consumer again.
  std::uint64_t recoveries = 0;
};

// The AMQP consumer as the rest of the agent sees it.
class Rmq {
 public:
  virtual ~Rmq() = default;
  // Registrations are kept for every recovery. Refused once Run has been called
  // ("can't register a consumer after the consumer has run"). Thread-safe.
  virtual core::Status Register(HandlerConfig config, std::shared_ptr<MessageHandler> handler) = 0;
  // Starts every consumer, then serves errors and recoveries until Stop. Fails only
  // when the first start fails ("failed to start rmq messsages consuming: ..."); the
  // consumers are stopped and the connection closed when it returns.
  virtual core::Status Run() = 0;
  // Asks Run to end and waits until Run has taken the request (at once when Run is
  // not running; a later Run then returns at once). Thread-safe.
  virtual void Stop() = 0;
  // Thread-safe.
  virtual RmqState State() const { return {}; }
};

// Connection details that the deployment does not set; the defaults are the
// production values.
struct RmqOptions {
  // Proposed to the broker; a silent broker is noticed after about two intervals.
  int heartbeat_seconds = 10;
  core::Duration dial_timeout = std::chrono::seconds(30);   // TCP, TLS and the AMQP handshake
  core::Duration rpc_timeout = std::chrono::seconds(30);    // each synchronous AMQP method
  core::Duration recovery_delay = std::chrono::seconds(5);  // on the injected clock
  // Trust anchors (PEM) for amqps instead of the system's.
  std::string ca_file;
};

// Dials the broker at once ("rmq connected" at info level) and gives the consumer,
// or the dial error. `clock` times the recovery delay and must outlive the consumer.
// The consumer must be stopped (Stop, then Run returns) before it is destroyed.
core::Result<std::unique_ptr<Rmq>> NewRmq(const Config& config, core::Clock& clock, RmqOptions options);

// The consumer used when Cloud Director does not use AMQP: Register and Stop do
// nothing, Run returns success at once.
std::unique_ptr<Rmq> NewNoopRmq();

}  // namespace quillmark::messaging
