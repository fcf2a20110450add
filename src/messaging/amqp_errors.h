#pragma once

// The one translation of rabbitmq-c's status codes and RPC replies into our error
// values. Include only where rabbitmq-c is used.

#include <amqp.h>

#include "core/error.h"

namespace quillmark::messaging {

// The library's text for a status code ("a socket error occurred", ...).
core::Error AmqpStatusError(int status);

// A failed RPC reply: the library's text, or for a channel or connection closed by
// the broker "Exception (<code>) Reason: <quoted reply text>".
core::Error AmqpReplyError(const amqp_rpc_reply_t& reply);

// The broker's close method (channel.close or connection.close) as an error.
core::Error AmqpCloseError(const amqp_method_t& method);

// True when the reply means the connection can no longer be used.
bool ConnectionLost(const amqp_rpc_reply_t& reply);

}  // namespace quillmark::messaging
