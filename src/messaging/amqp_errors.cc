/*
 * Turns rabbitmq-c status codes, RPC replies and broker close methods into error values; a reply
 * is sorted by its type and passed on to the status or close translation, and a separate check
 * tells a lost connection from a lost channel.
 */
#include "messaging/amqp_errors.h"

#include <string>

#include <fmt/format.h>

#include "core/format.h"

namespace quillmark::messaging {
namespace {

// The bytes carry their own length and need no terminating zero, so the length must be passed
// along.
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

}  // namespace

core::Error AmqpStatusError(int status) { return core::Error(amqp_error_string2(status)); }

core::Error AmqpCloseError(const amqp_method_t& method) {
  // The id decides what decoded points to, so it must be checked before the cast.
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
    return core::Error(fmt::format("Exception ({}) Reason: {}", m->reply_code, core::Quote(Text(m->reply_text))));
  }
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
    return core::Error(fmt::format("Exception ({}) Reason: {}", m->reply_code, core::Quote(Text(m->reply_text))));
  }
  // The width of 10 includes the 0x prefix: class 20, method 11 prints as 0x0014000b.
  return core::Error(fmt::format("unexpected method {:#010x} from the broker", method.id));
}

core::Error AmqpReplyError(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return core::Error("no error");
    case AMQP_RESPONSE_NONE:
      return core::Error("missing RPC reply");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return AmqpStatusError(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      return AmqpCloseError(reply.reply);
  }
  return core::Error("unknown RPC reply");
}

bool ConnectionLost(const amqp_rpc_reply_t& reply) {
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION || reply.reply_type == AMQP_RESPONSE_NONE) return true;
  // A channel.close gives false, since it ends just that channel.
  return reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD;
}

}  // namespace quillmark::messaging
