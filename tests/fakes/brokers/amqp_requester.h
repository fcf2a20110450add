#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace quillmark::fakes {

// Cloud Director's side of the legacy extension exchange: publishes request
// messages to an extension's exchange and collects the replies on a reply queue of
// its own, bound to the direct exchange "replyExchange" under the queue's name.
// Written straight on rabbitmq-c, one connection. Not thread-safe.
class AmqpRequester {
 public:
  struct Reply {
    std::string correlation_id;
    std::string body;
    std::string exchange;     // the exchange the reply came through
    std::string routing_key;
    bool only_correlation_id = false;  // no property other than the correlation id was set
  };

  // Plain AMQP on 127.0.0.1:port, virtual host "/".
  static core::Result<std::unique_ptr<AmqpRequester>> Connect(int port, const std::string& user,
                                                              const std::string& password);
  ~AmqpRequester();
  AmqpRequester(const AmqpRequester&) = delete;
  AmqpRequester& operator=(const AmqpRequester&) = delete;

  // The reply queue's name (the reply-to property of every request).
  const std::string& ReplyQueue() const;

  // Publishes `body`; with `reply_to_exchange` the header replyToExchange names it
  // (the requester's reply queue is bound to "replyExchange" and to the default exchange).
  core::Status Send(const std::string& exchange, const std::string& routing_key, const std::string& body,
                    const std::string& correlation_id, std::optional<std::string> reply_to_exchange);
  // The next reply; an error after `bound` without one.
  core::Result<Reply> Receive(std::chrono::milliseconds bound);

  // Declares a queue (used to check what the consumer declared: passive).
  bool QueueExists(const std::string& queue);
  // Messages waiting in the queue (not yet delivered); none when it does not exist.
  std::optional<std::uint32_t> ReadyMessages(const std::string& queue);
  // What an operator or Cloud Director may do to a consumer's queue behind its back
  // (a plain non-durable queue; deletion cancels its consumers).
  bool DeclareQueue(const std::string& queue);
  bool DeleteQueue(const std::string& queue);

 private:
  bool ManageQueue(const std::string& queue, bool remove);
  struct State;
  explicit AmqpRequester(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmark::fakes
