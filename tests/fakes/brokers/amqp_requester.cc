/*
 * Plays the requesting side of a request-reply exchange over RabbitMQ, using the blocking
 * rabbitmq-c API. Connect logs in, sets up a private reply queue bound to replyExchange and starts
 * consuming from it; Send names that queue in reply_to, and Receive waits for what arrives there.
 * All this uses channel 1. Queue checks and changes open channel 2 for each call, because a broker
 * answers a refused operation by closing its channel, which on channel 1 would end the reply
 * consumer.
 */
#include "fakes/brokers/amqp_requester.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <cstring>

namespace quillmark::fakes {
namespace {

// Borrows the string's memory without copying, so the string must outlive the call that uses the
// result. The library's field is not const, hence the cast.
amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// A library exception covers local trouble such as a timeout or a lost socket. Otherwise the
// broker's closing method is printed as a decimal number: channel.close, class 20 and method 40,
// appears as 20 * 65536 + 40 = 1310760.
core::Status Check(amqp_rpc_reply_t r, const std::string& what) {
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return core::Ok();
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return core::Fail(what + ": " + amqp_error_string2(r.library_error));
  return core::Fail(what + ": broker refused (method " + std::to_string(r.reply.id) + ")");
}

}  // namespace

// Owns the connection, so each early return in Connect closes and frees it through the unique_ptr.
struct AmqpRequester::State {
  amqp_connection_state_t conn = amqp_new_connection();
  std::string reply_queue;
  ~State() {
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
  }
};

AmqpRequester::AmqpRequester(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State.
AmqpRequester::~AmqpRequester() = default;
const std::string& AmqpRequester::ReplyQueue() const { return state_->reply_queue; }

core::Result<std::unique_ptr<AmqpRequester>> AmqpRequester::Connect(int port, const std::string& user,
                                                                    const std::string& password) {
  auto s = std::make_unique<State>();
  amqp_socket_t* socket = amqp_tcp_socket_new(s->conn);
  if (int rc = amqp_socket_open(socket, "127.0.0.1", port); rc != AMQP_STATUS_OK) {
    return core::Fail(std::string("open: ") + amqp_error_string2(rc));
  }
  // The last 0 before the login method turns heartbeats off. The library handles them only inside
  // its own calls, so a test that pauses between calls would otherwise risk being disconnected.
  if (auto st = Check(amqp_login(s->conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(),
                                 password.c_str()),
                      "login");
      !st) {
    return std::unexpected(st.error());
  }
  amqp_channel_open(s->conn, 1);
  // The library's calls do not return the broker's verdict themselves, so it is fetched after each
  // step, before the next one starts and before a returned pointer such as q is used.
  if (auto st = Check(amqp_get_rpc_reply(s->conn), "channel"); !st) return std::unexpected(st.error());
  // The empty name makes the broker invent one. The queue is exclusive and auto-deleted, so it
  // disappears with this connection.
  amqp_queue_declare_ok_t* q = amqp_queue_declare(s->conn, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (auto st = Check(amqp_get_rpc_reply(s->conn), "reply queue"); !st) return std::unexpected(st.error());
  s->reply_queue = Text(q->queue);
  amqp_exchange_declare(s->conn, 1, amqp_cstring_bytes("replyExchange"), amqp_cstring_bytes("direct"), 0, 0, 0, 0,
                        amqp_empty_table);
  if (auto st = Check(amqp_get_rpc_reply(s->conn), "reply exchange"); !st) return std::unexpected(st.error());
  // The queue's own name serves as the routing key, so a reply sent to replyExchange with the
  // reply_to value as its key lands in this queue.
  amqp_queue_bind(s->conn, 1, Bytes(s->reply_queue), amqp_cstring_bytes("replyExchange"), Bytes(s->reply_queue),
                  amqp_empty_table);
  if (auto st = Check(amqp_get_rpc_reply(s->conn), "bind"); !st) return std::unexpected(st.error());
  // The flags ask for consumption without acknowledgements and as the sole consumer, which is why
  // Receive never acknowledges a message.
  amqp_basic_consume(s->conn, 1, Bytes(s->reply_queue), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  if (auto st = Check(amqp_get_rpc_reply(s->conn), "consume"); !st) return std::unexpected(st.error());
  return std::unique_ptr<AmqpRequester>(new AmqpRequester(std::move(s)));
}

core::Status AmqpRequester::Send(const std::string& exchange, const std::string& routing_key, const std::string& body,
                                 const std::string& correlation_id, std::optional<std::string> reply_to_exchange) {
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
  props.reply_to = Bytes(state_->reply_queue);
  props.correlation_id = Bytes(correlation_id);
  // Declared outside the branch because props.headers points at it until the publish call has
  // encoded the message.
  amqp_table_entry_t entry{};
  if (reply_to_exchange) {
    entry.key = amqp_cstring_bytes("replyToExchange");
    entry.value.kind = AMQP_FIELD_KIND_UTF8;
    entry.value.value.bytes = Bytes(*reply_to_exchange);
    props.headers = amqp_table_t{1, &entry};
    props._flags |= AMQP_BASIC_HEADERS_FLAG;
  }
  const int rc = amqp_basic_publish(state_->conn, 1, Bytes(exchange), Bytes(routing_key), 0, 0, &props, Bytes(body));
  // Success means that the message was handed to the connection. Without the mandatory flag or
  // confirms, a message that no queue is bound for is dropped without an error here.
  if (rc != AMQP_STATUS_OK) return core::Fail(std::string("publish: ") + amqp_error_string2(rc));
  return core::Ok();
}

core::Result<AmqpRequester::Reply> AmqpRequester::Receive(std::chrono::milliseconds bound) {
  amqp_maybe_release_buffers(state_->conn);
  amqp_envelope_t envelope;
  // Splits the bound into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. When
  // it runs out, the library reports an error, which comes back as a "receive" failure.
  timeval tv{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>((bound.count() % 1000) * 1000)};
  amqp_rpc_reply_t r = amqp_consume_message(state_->conn, &envelope, &tv, 0);
  if (auto st = Check(r, "receive"); !st) return std::unexpected(st.error());
  Reply reply;
  const auto& p = envelope.message.properties;
  if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) reply.correlation_id = Text(p.correlation_id);
  // Compares the whole flag word instead of testing one bit, so a reply that also sets, say, a
  // content type gives false.
  reply.only_correlation_id = p._flags == AMQP_BASIC_CORRELATION_ID_FLAG;
  reply.body = Text(envelope.message.body);
  reply.exchange = Text(envelope.exchange);
  reply.routing_key = Text(envelope.routing_key);
  // Frees the buffers behind the envelope, so every field must have been copied by Text before
  // this point.
  amqp_destroy_envelope(&envelope);
  return reply;
}

bool AmqpRequester::QueueExists(const std::string& queue) { return ReadyMessages(queue).has_value(); }

std::optional<std::uint32_t> AmqpRequester::ReadyMessages(const std::string& queue) {
  amqp_channel_open(state_->conn, 2);
  amqp_get_rpc_reply(state_->conn);
  // The 1 makes the declaration passive: it reports on an existing queue and never creates one. A
  // missing queue is refused, which gives nullopt, while an empty one gives 0.
  const amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(state_->conn, 2, Bytes(queue), 1, 0, 0, 0, amqp_empty_table);
  const bool ok = amqp_get_rpc_reply(state_->conn).reply_type == AMQP_RESPONSE_NORMAL;
  const std::uint32_t count = ok && declared != nullptr ? declared->message_count : 0;
  if (ok) {
    amqp_channel_close(state_->conn, 2, AMQP_REPLY_SUCCESS);
  } else {
    // The broker closed the channel; acknowledge it.
    amqp_channel_close_ok_t close_ok{};
    // The channel number counts as closed on the broker's side only after this reply, and the next
    // call opens channel 2 again.
    amqp_send_method(state_->conn, 2, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
  }
  if (!ok) return std::nullopt;
  return count;
}

bool AmqpRequester::ManageQueue(const std::string& queue, bool remove) {
  amqp_channel_open(state_->conn, 2);
  amqp_get_rpc_reply(state_->conn);
  if (remove) {
    // Neither the if-unused nor the if-empty condition is set, so the queue goes even with
    // consumers or messages left.
    amqp_queue_delete(state_->conn, 2, Bytes(queue), 0, 0);
  } else {
    // Neither exclusive nor auto-deleted, unlike the reply queue, so it stays after this
    // connection closes until someone deletes it or the broker restarts.
    amqp_queue_declare(state_->conn, 2, Bytes(queue), 0, 0, 0, 0, amqp_empty_table);
  }
  const bool ok = amqp_get_rpc_reply(state_->conn).reply_type == AMQP_RESPONSE_NORMAL;
  if (ok) {
    amqp_channel_close(state_->conn, 2, AMQP_REPLY_SUCCESS);
  } else {
    amqp_channel_close_ok_t close_ok{};
    amqp_send_method(state_->conn, 2, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
  }
  return ok;
}

bool AmqpRequester::DeclareQueue(const std::string& queue) { return ManageQueue(queue, false); }
bool AmqpRequester::DeleteQueue(const std::string& queue) { return ManageQueue(queue, true); }

}  // namespace quillmark::fakes
