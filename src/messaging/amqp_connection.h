#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "messaging/rmq.h"

namespace quillmark::messaging {

// One message as the broker delivered it.
struct Delivery {
  std::uint64_t delivery_tag = 0;
  std::string routing_key;
  std::string reply_to;
  std::string correlation_id;
  std::optional<std::string> reply_to_exchange;  // the "replyToExchange" header in its text form
  std::string body;
};

// Bodies above this size are refused before any room is reserved for them.
inline constexpr std::uint64_t kMaxAmqpBodySize = 1 << 20;

// Receives what arrives for one consumer. Called on the connection's thread: must
// not block and must not call back into the connection.
class DeliverySink {
 public:
  virtual ~DeliverySink() = default;
  // False when there is no room: the connection then gives the message back to the
  // broker (requeued; with auto-ack it is lost) and logs it.
  virtual bool OnDelivery(Delivery delivery) = 0;
  // The delivery stream ended: channel or connection lost, or consumer cancelled.
  virtual void OnClosed() = 0;
};

struct DialOptions {
  int heartbeat_seconds = 10;
  core::Duration dial_timeout{};
  core::Duration rpc_timeout{};
  std::string ca_file;
};

// One broker connection and the thread that owns it. rabbitmq-c is not thread-safe
// and sends heartbeats only inside its calls, so every call runs on that thread,
// which also reads frames and services heartbeats between calls; the methods below
// hand their work to it and wait for the result. Thread-safe.
class AmqpConnection {
 public:
  // Dials `url` (amqp or amqps). TLS 1.2 or newer; the broker's certificate and
  // name are verified unless `accept_all`. Error texts never contain the URL.
  static core::Result<std::unique_ptr<AmqpConnection>> Dial(const std::string& url, bool accept_all,
                                                            const DialOptions& options);
  // Closes the connection (if still open) and joins its thread.
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  // Opens a new channel and gives its number.
  core::Result<int> OpenChannel();
  core::Status Qos(int channel, const ChannelConfig& config);
  core::Status DeclareExchange(int channel, const ExchangeConfig& config);
  core::Status DeclareQueue(int channel, const QueueConfig& config);
  core::Status BindQueue(int channel, const std::string& queue, const std::string& exchange,
                         const std::string& key, bool no_wait);
  // Starts consuming; deliveries and the end of the stream go to `sink`. A message
  // whose body exceeds kMaxAmqpBodySize is logged and rejected without requeue
  // (just dropped with auto-ack) and never reaches the sink.
  core::Status Consume(int channel, const std::string& queue, const ConsumeConfig& config,
                       std::shared_ptr<DeliverySink> sink);
  core::Status Ack(int channel, std::uint64_t delivery_tag);
  // Rejects one delivery without requeueing it.
  core::Status Reject(int channel, std::uint64_t delivery_tag);
  // Publishes on the connection's own reply channel, never on a consumer's: the
  // broker closes the channel of a publication to a missing exchange, and that must
  // not end a consumer. The reply channel is opened on first use and again after the
  // broker closed it. Not mandatory, not immediate, no property but the correlation id.
  core::Status Publish(const std::string& exchange, const std::string& routing_key,
                       const std::string& correlation_id, const std::string& body);
  // Ack, then Publish, without waiting for the broker: sent from the caller's thread
  // when the connection is free and the reply channel open, else handed to the
  // connection's thread in one turn (the caller is free at once either way). Nothing
  // is published when the ack fails (the broker hands the message out again, and it
  // must not be answered twice). `done` is called once with the outcome, on the
  // thread that sent (or on the caller's when the connection is closed); the error
  // names the step ("can't ack message: ..." or "can't publish message: ...") and
  // `acked` tells whether the ack went out. `done` must not call into the connection.
  using ReplyDone = std::function<void(const core::Status& status, bool acked)>;
  void AckAndPublish(int channel, std::uint64_t delivery_tag, std::string exchange, std::string routing_key,
                     std::string correlation_id, std::string body, ReplyDone done);
  // Closes a channel; errors are ignored (the channel may be gone already).
  void CloseChannel(int channel);

  // True once the connection broke or was closed.
  bool IsClosed() const;
  // Closes the connection gracefully (when still open) and stops its thread.
  void Close();

 private:
  struct Impl;
  explicit AmqpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::messaging
