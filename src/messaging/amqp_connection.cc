/*
 * Runs one AMQP connection on rabbitmq-c with a thread that owns it. Dial parses the URL, connects
 * and logs in on the caller's thread, then starts Loop. Channel operations and Publish queue a
 * function through Call and block for its result, while Loop alternates between running those
 * functions and reading frames, which are assembled per channel and handed to that channel's sink.
 * The io mutex guards the library handle and channel state; the command queue has its own mutex,
 * so queuing does not wait for broker traffic. AckAndPublish may borrow the connection while Loop
 * polls.
 */
#include "messaging/amqp_connection.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <string_view>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/format.h"
#include "core/logger.h"
#include "messaging/amqp_errors.h"

namespace quillmark::messaging {
namespace {

// Bounds one ReadFrames pass, so a steady flow of deliveries can't hold up queued commands without
// end.
constexpr int kMaxFramesPerTurn = 256;

// Borrows the string's memory, so the string must outlive the library call that reads it. The
// const_cast is there because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// Splits into whole seconds and leftover microseconds: 1500 ms is 1,500,000 us and gives {1,
// 500000}.
timeval ToTimeval(core::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// A header value in its plain text form.
std::string FieldText(const amqp_field_value_t& v) {
  switch (v.kind) {
    case AMQP_FIELD_KIND_UTF8:
    case AMQP_FIELD_KIND_BYTES:
      return Text(v.value.bytes);
    case AMQP_FIELD_KIND_BOOLEAN:
      return v.value.boolean ? "true" : "false";
    case AMQP_FIELD_KIND_I8: return std::to_string(v.value.i8);
    case AMQP_FIELD_KIND_U8: return std::to_string(v.value.u8);
    case AMQP_FIELD_KIND_I16: return std::to_string(v.value.i16);
    case AMQP_FIELD_KIND_U16: return std::to_string(v.value.u16);
    case AMQP_FIELD_KIND_I32: return std::to_string(v.value.i32);
    case AMQP_FIELD_KIND_U32: return std::to_string(v.value.u32);
    case AMQP_FIELD_KIND_I64: return std::to_string(v.value.i64);
    case AMQP_FIELD_KIND_U64:
    case AMQP_FIELD_KIND_TIMESTAMP: return std::to_string(v.value.u64);
    case AMQP_FIELD_KIND_F32: return fmt::format("{}", v.value.f32);
    case AMQP_FIELD_KIND_F64: return fmt::format("{}", v.value.f64);
    case AMQP_FIELD_KIND_VOID: return "<nil>";
    // Tables, arrays and decimals end up here and give empty text.
    default: return "";
  }
}

// The parts of an amqp[s]://user:password@host:port/vhost URL, decoded.
struct BrokerAddress {
  bool ssl = false;
  std::string user, password, host, vhost;
  int port = 0;
};

core::Result<BrokerAddress> ParseBrokerURL(const std::string& url) {
  BrokerAddress a;
  std::string_view rest(url);
  if (rest.starts_with("amqps://")) {
    a.ssl = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("amqp://")) {
    rest.remove_prefix(7);
  } else {
    return core::Fail("invalid AMQP URL: unknown scheme");
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    // The first colon ends the user name, so the password may contain further colons.
    const auto colon = info.find(':');
    auto user = core::QueryUnescape(info.substr(0, colon), false);
    auto password = core::QueryUnescape(colon == std::string_view::npos ? "" : info.substr(colon + 1), false);
    if (!user || !password) return core::Fail("invalid AMQP URL: bad escape in the user information");
    a.user = *user;
    a.password = *password;
    authority.remove_prefix(at + 1);
  }
  // With no colon, substr(0, npos) keeps the whole authority as the host and the port stays at the
  // scheme's default.
  const auto colon = authority.rfind(':');
  a.host = std::string(authority.substr(0, colon));
  a.port = a.ssl ? 5671 : 5672;
  if (colon != std::string_view::npos) {
    std::string error;
    const auto port = core::ParseInt64(authority.substr(colon + 1), &error);
    if (!port || *port <= 0 || *port > 65535) return core::Fail("invalid AMQP URL: bad port");
    a.port = static_cast<int>(*port);
  }
  auto vhost = core::QueryUnescape(path, false);
  if (!vhost) return core::Fail("invalid AMQP URL: bad escape in the virtual host");
  a.vhost = slash == std::string_view::npos ? "/" : *vhost;
  return a;
}

// A delivery being assembled: the method frame creates it, the header frame sets its size and the
// body frames fill it. AMQP does not interleave two messages on one channel, so one slot per
// channel is enough.
struct PartialDelivery {
  Delivery delivery;
  bool have_header = false;
  std::uint64_t body_size = 0;
  bool oversize = false;        // refused: the body is read past, not kept
  std::uint64_t skipped = 0;    // bytes of an oversize body read so far
};

}  // namespace

// Lock order is io before mutex: code that holds io may take mutex, and nothing takes io while
// holding mutex. Sink callbacks run with io held, so they must not call back into the connection.
struct AmqpConnection::Impl {
  amqp_connection_state_t conn = nullptr;
  int wake_fd = -1;
  int heartbeat_seconds = 0;

  std::mutex mutex;
  std::deque<std::function<void()>> commands;  // guarded by mutex
  bool accepting = true;                       // guarded by mutex
  // Atomic because IsClosed reads it without a lock; code that holds io looks at broken instead.
  std::atomic<bool> closed{false};
  std::atomic<bool> close_requested{false};

  // Held by whoever uses conn and the state below: the owner thread except while
  // it waits in poll, and a worker that sends its reply itself.
  std::mutex io;
  bool broken = false;
  // Starts at 1 because channel 0 carries the connection's own methods. CloseChannel does not give
  // numbers back.
  int next_channel = 1;
  std::map<int, std::shared_ptr<DeliverySink>> sinks;
  std::map<int, bool> auto_ack;
  std::map<int, PartialDelivery> partial;
  int reply_channel = 0;  // its number, kept for reopening
  bool reply_open = false;

  std::jthread thread;

  // This body runs before the jthread member is destroyed, so the thread must be joined by then.
  // Close does that, and a failed Dial has not started one. Destroying conn also frees its socket.
  ~Impl() {
    if (conn != nullptr) amqp_destroy_connection(conn);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Raises the eventfd counter, which ends Loop's poll. Several wakes may merge into one, which is
  // enough because RunCommands takes the whole queue.
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Runs `fn` on the owner thread and gives its result; fails at once when the
  // connection is closed.
  template <class T>
  core::Result<T> Call(std::function<core::Result<T>()> fn) {
    // Shared because std::function needs a copyable callable and a promise can't be copied.
    auto promise = std::make_shared<std::promise<core::Result<T>>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mutex);
      if (!accepting) return core::Fail("connection is not open");
      commands.push_back([this, promise, fn = std::move(fn)] {
        // The connection may break between queuing and running. Loop also runs its leftover
        // commands with broken set, so callers still waiting at shutdown get this error.
        if (broken) {
          promise->set_value(core::Fail("connection is not open"));
        } else {
          promise->set_value(fn());
        }
      });
    }
    Wake();
    // Blocks until the owner thread has run the command, so calling this on the owner thread would
    // wait forever.
    return future.get();
  }

  // Needs io held, and may run on the owner thread or on a worker inside AckAndPublish. The early
  // return keeps the sinks from being told twice.
  void MarkBroken(const core::Error& why) {
    if (broken) return;
    broken = true;
    closed = true;
    core::LogDebug("rmq connection lost", {{"error", why}});
    // Moved out first, so the channel state is already cleared when OnClosed runs.
    auto lost = std::move(sinks);
    sinks.clear();
    partial.clear();
    reply_open = false;
    for (auto& [channel, sink] : lost) sink->OnClosed();
  }

  void ForgetChannel(int channel) {
    partial.erase(channel);
    if (auto it = sinks.find(channel); it != sinks.end()) {
      // The copy keeps the sink alive after its entry is erased.
      auto sink = it->second;
      sinks.erase(it);
      sink->OnClosed();
    }
  }

  // Checks the reply of a synchronous method; answers the broker's close and
  // marks what it closed.
  core::Status Check(int channel, const amqp_rpc_reply_t& reply) {
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return core::Ok();
    core::Error error = AmqpReplyError(reply);
    // A channel exception ends this channel alone; the connection and its other channels carry on.
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, static_cast<amqp_channel_t>(channel), AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      ForgetChannel(channel);
    } else if (ConnectionLost(reply)) {
      // Only a close sent by the broker needs close-ok; a loss such as a socket error has nothing
      // to answer.
      if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      }
      MarkBroken(error);
    }
    return std::unexpected(error);
  }

  // For sends that wait for no reply. The statuses listed below give up the whole connection,
  // while any other error fails just this call.
  core::Status CheckStatus(int status) {
    if (status == AMQP_STATUS_OK) return core::Ok();
    core::Error error = AmqpStatusError(status);
    if (status == AMQP_STATUS_SOCKET_ERROR || status == AMQP_STATUS_CONNECTION_CLOSED ||
        status == AMQP_STATUS_SSL_ERROR || status == AMQP_STATUS_HEARTBEAT_TIMEOUT || status == AMQP_STATUS_TIMEOUT) {
      MarkBroken(error);
    }
    return std::unexpected(error);
  }

  bool AutoAck(int channel) const {
    auto it = auto_ack.find(channel);
    return it != auto_ack.end() && it->second;
  }

  // Requires an entry in partial, which OnHeader and OnBody have just looked up. It is erased
  // before the sink runs, leaving the slot free for the channel's next delivery.
  void Dispatch(int channel) {
    auto it = partial.find(channel);
    Delivery d = std::move(it->second.delivery);
    partial.erase(it);
    auto s = sinks.find(channel);
    if (s == sinks.end()) return;
    // Saved because d is moved into the sink, and a refusal still needs the tag.
    const std::uint64_t tag = d.delivery_tag;
    if (s->second->OnDelivery(std::move(d))) return;
    core::LogError("rmq delivery refused: local queue full", {{"channel", channel}});
    // The final 1 asks the broker to requeue the message. With automatic acks the broker has
    // already settled it, so there is nothing to reject.
    if (!AutoAck(channel)) amqp_basic_reject(conn, static_cast<amqp_channel_t>(channel), tag, 1);
  }

  void Refuse(int channel) {
    auto it = partial.find(channel);
    const PartialDelivery p = std::move(it->second);
    partial.erase(it);
    core::LogError("rmq message refused: body too large",
                   {{"size", p.body_size}, {"limit", kMaxAmqpBodySize}, {"routing_key", p.delivery.routing_key}});
    if (!AutoAck(channel)) {
      // Unlike in Dispatch, requeue is 0: the body would be just as large next time and the
      // message would come round again.
      amqp_basic_reject(conn, static_cast<amqp_channel_t>(channel), p.delivery.delivery_tag, 0);
    }
  }

  void HandleFrame(const amqp_frame_t& frame) {
    switch (frame.frame_type) {
      case AMQP_FRAME_METHOD: return OnMethod(frame.channel, frame.payload.method);
      case AMQP_FRAME_HEADER: return OnHeader(frame.channel, frame);
      case AMQP_FRAME_BODY: return OnBody(frame.channel, frame.payload.body_fragment);
      default: return;
    }
  }

  // A delivery's start, or the broker closing a channel, the connection or a consumer.
  void OnMethod(int channel, const amqp_method_t& m) {
    if (m.id == AMQP_BASIC_DELIVER_METHOD) {
      const auto* d = static_cast<const amqp_basic_deliver_t*>(m.decoded);
      PartialDelivery p;
      p.delivery.delivery_tag = d->delivery_tag;
      // Copied, since the decoded frame's memory is released after the frame has been handled.
      p.delivery.routing_key = Text(d->routing_key);
      partial[channel] = std::move(p);
    } else if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
      core::LogDebug(channel == reply_channel ? "rmq reply channel closed by the broker"
                                              : "rmq channel closed by the broker",
                     {{"error", AmqpCloseError(m)}});
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, static_cast<amqp_channel_t>(channel), AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (channel == reply_channel) reply_open = false;
      ForgetChannel(channel);
    } else if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      MarkBroken(AmqpCloseError(m));
    } else if (m.id == AMQP_BASIC_CANCEL_METHOD) {
      // The broker has ended the consumer, for example because its queue was deleted. Dropping the
      // sink tells its owner, and from then on AckNow refuses the channel.
      ForgetChannel(channel);
    }
  }

  // A delivery's properties and declared body size.
  void OnHeader(int channel, const amqp_frame_t& frame) {
    auto it = partial.find(channel);
    // A header with no delivery started, or a second one for the same delivery, is ignored.
    if (it == partial.end() || it->second.have_header) return;
    const auto* props = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
    Delivery& d = it->second.delivery;
    // Properties are optional on the wire; a field means something only when its flag bit is set.
    if (props->_flags & AMQP_BASIC_REPLY_TO_FLAG) d.reply_to = Text(props->reply_to);
    if (props->_flags & AMQP_BASIC_CORRELATION_ID_FLAG) d.correlation_id = Text(props->correlation_id);
    if (props->_flags & AMQP_BASIC_HEADERS_FLAG) {
      for (int i = 0; i < props->headers.num_entries; ++i) {
        const amqp_table_entry_t& e = props->headers.entries[i];
        if (Text(e.key) == "replyToExchange") d.reply_to_exchange = FieldText(e.value);
      }
    }
    it->second.have_header = true;
    it->second.body_size = frame.payload.properties.body_size;
    // The declared size is the peer's word: never reserve beyond the limit.
    if (it->second.body_size > kMaxAmqpBodySize) {
      it->second.oversize = true;
    } else {
      d.body.reserve(it->second.body_size);
    }
    // An empty message has no body frames, so OnBody would not run and the delivery would never be
    // handed on.
    if (it->second.body_size == 0) Dispatch(channel);
  }

  // A piece of a delivery's body; the last one hands the delivery on (or refuses an oversized one).
  void OnBody(int channel, const amqp_bytes_t& b) {
    auto it = partial.find(channel);
    if (it == partial.end() || !it->second.have_header) return;
    if (it->second.oversize) {
      it->second.skipped += b.len;
      if (it->second.skipped >= it->second.body_size) Refuse(channel);
      return;
    }
    it->second.delivery.body.append(static_cast<const char*>(b.bytes), b.len);
    // With body_size 300000 and frames of at most 131064 bytes, two frames give 262128 and the
    // third adds the last 37872, which triggers the hand-over.
    if (it->second.delivery.body.size() >= it->second.body_size) Dispatch(channel);
  }

  core::Status AckNow(int channel, std::uint64_t delivery_tag) {
    // A sink entry is the sign that the channel is still open. Sending on a channel the broker has
    // closed would be an error for the whole connection.
    if (sinks.find(channel) == sinks.end()) return core::Fail("channel is not open");
    return CheckStatus(amqp_basic_ack(conn, static_cast<amqp_channel_t>(channel), delivery_tag, 0));
  }

  // Replies have a channel of their own, opened on first use and again after the broker closed it.
  // A publish to a missing exchange makes the broker close the channel, and this way the
  // consumers' channels are not hit.
  core::Status PublishNow(const std::string& exchange, const std::string& routing_key,
                          const std::string& correlation_id, const std::string& body) {
    if (!reply_open) {
      // A number freed by the broker's close is ours again once close-ok is sent.
      if (reply_channel == 0) reply_channel = next_channel++;
      amqp_channel_open(conn, static_cast<amqp_channel_t>(reply_channel));
      if (auto st = Check(reply_channel, amqp_get_rpc_reply(conn)); !st) return st;
      reply_open = true;
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = Bytes(correlation_id);
    // The two zeros are mandatory and immediate, so the broker drops an unroutable reply without
    // notice. Success means that the message was written, not that the broker accepted it.
    return CheckStatus(amqp_basic_publish(conn, static_cast<amqp_channel_t>(reply_channel), Bytes(exchange),
                                          Bytes(routing_key), 0, 0, &props, Bytes(body)));
  }

  // Reads the frames that are ready; false when the connection broke.
  bool ReadFrames() {
    for (int i = 0; i < kMaxFramesPerTurn; ++i) {
      amqp_frame_t frame;
      // A zero timeout makes this a check instead of a wait, so AMQP_STATUS_TIMEOUT below just
      // means that no complete frame is ready.
      timeval zero{0, 0};
      const int rc = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
      if (rc == AMQP_STATUS_TIMEOUT) return true;
      if (rc != AMQP_STATUS_OK) {
        MarkBroken(AmqpStatusError(rc));
        return false;
      }
      HandleFrame(frame);
      if (broken) return false;
      // Must follow HandleFrame, because it may free the memory the frame points into.
      amqp_maybe_release_buffers(conn);
    }
    return true;
  }

  void RunCommands() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      // Swapped out so that the commands run without mutex and callers can go on queuing. What
      // they add meanwhile waits for the next turn, and the order is kept.
      batch.swap(commands);
    }
    for (auto& c : batch) c();
  }

  // Body of the owner thread. It holds io except around poll, which is the window in which
  // AckAndPublish can send from a worker. A heartbeat of 10 seconds gives a poll of at most 10 *
  // 1000 / 4 = 2500 ms.
  void Loop(std::stop_token stop) {
    const int fd = amqp_get_sockfd(conn);
    // Often enough to send heartbeats on time and to notice missing ones.
    const int poll_ms = heartbeat_seconds > 0 ? std::max(10, heartbeat_seconds * 1000 / 4) : 1000;
    std::unique_lock held(io);
    while (!stop.stop_requested() && !close_requested) {
      RunCommands();
      if (broken || !ReadFrames()) break;
      // Data the library has already buffered does not make the socket readable, so polling now
      // could leave it lying until the timeout. Starting over also runs new commands between two
      // batches of frames.
      if (amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn)) continue;
      held.unlock();
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, poll_ms);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        // Resets the counter to zero; otherwise each later poll would return at once.
        [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
      }
      // A worker may have used or broken the connection meanwhile, so the state is checked afresh
      // from the top of the loop.
      held.lock();
    }
    if (!broken) {
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      // Set even after an orderly close, so the leftover commands below fail and don't touch the
      // closed connection.
      broken = true;
    }
    closed = true;
    std::deque<std::function<void()>> rest;
    {
      // Refusing new commands and taking the queued ones happen under one lock. A command is thus
      // either in rest and gets its failure, or is turned away when queued; with a gap between the
      // two steps a caller could wait in Call forever.
      std::lock_guard lock(mutex);
      accepting = false;
      rest.swap(commands);
    }
    for (auto& c : rest) c();
    // After a lost connection the map is already empty. On a requested close the sinks are
    // released here without OnClosed.
    sinks.clear();
  }
};

AmqpConnection::AmqpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AmqpConnection::~AmqpConnection() { Close(); }

// No lock is needed here, because this thread alone uses conn until Loop starts. Returning early
// destroys impl, which frees the connection and the eventfd.
core::Result<std::unique_ptr<AmqpConnection>> AmqpConnection::Dial(const std::string& url, bool accept_all,
                                                                  const DialOptions& options) {
  auto parsed = ParseBrokerURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  const BrokerAddress& info = *parsed;

  auto impl = std::make_unique<Impl>();
  impl->conn = amqp_new_connection();
  impl->heartbeat_seconds = options.heartbeat_seconds;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->conn == nullptr || impl->wake_fd < 0) return core::Fail("out of resources");

  amqp_socket_t* socket = nullptr;
  if (info.ssl) {
    socket = amqp_ssl_socket_new(impl->conn);
    if (socket == nullptr) return core::Fail("can't create TLS socket");
    // accept_all switches off both the chain check and the host name check. Otherwise both are
    // needed, as a valid chain alone would also admit a certificate issued for another host.
    amqp_ssl_socket_set_verify_peer(socket, accept_all ? 0 : 1);
    amqp_ssl_socket_set_verify_hostname(socket, accept_all ? 0 : 1);
    // The TLS settings must be in place before the socket is opened below, since opening it
    // performs the TLS handshake.
    if (amqp_ssl_socket_set_ssl_versions(socket, AMQP_TLSv1_2, AMQP_TLSvLATEST) != AMQP_STATUS_OK) {
      return core::Fail("can't restrict TLS versions");
    }
    if (!options.ca_file.empty()) {
      if (int rc = amqp_ssl_socket_set_cacert(socket, options.ca_file.c_str()); rc != AMQP_STATUS_OK) {
        return core::Fail(fmt::format("can't load trust anchors {}: {}", options.ca_file, amqp_error_string2(rc)));
      }
    } else {
      // Without a CA file, OpenSSL's default certificate locations supply the trust anchors.
      SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)));
    }
  } else {
    socket = amqp_tcp_socket_new(impl->conn);
    if (socket == nullptr) return core::Fail("can't create socket");
  }
  timeval dial = ToTimeval(options.dial_timeout);
  if (int rc = amqp_socket_open_noblock(socket, info.host.c_str(), info.port, &dial); rc != AMQP_STATUS_OK) {
    return core::Fail(fmt::format("dial tcp {}:{}: {}", info.host, info.port, amqp_error_string2(rc)));
  }
  // The login gets the same allowance again, separate from connecting, so a dial can take about
  // twice dial_timeout.
  amqp_set_handshake_timeout(impl->conn, &dial);
  timeval rpc = ToTimeval(options.rpc_timeout);
  amqp_set_rpc_timeout(impl->conn, &rpc);
  // Without this capability the broker ends a consumer silently when its queue is
  // deleted; with it, it sends basic.cancel, which ends the delivery stream.
  amqp_table_entry_t capability{};
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  const amqp_table_t properties{1, &property};
  const amqp_rpc_reply_t login = amqp_login_with_properties(
      impl->conn, info.vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE, options.heartbeat_seconds,
      &properties, AMQP_SASL_METHOD_PLAIN, info.user.c_str(), info.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected(AmqpReplyError(login));

  // The pointer stays valid when impl is moved below, because the move hands over the same object,
  // and Close joins the thread before that object goes.
  Impl* raw = impl.get();
  impl->thread = std::jthread([raw](std::stop_token stop) { raw->Loop(stop); });
  return std::unique_ptr<AmqpConnection>(new AmqpConnection(std::move(impl)));
}

core::Result<int> AmqpConnection::OpenChannel() {
  Impl* d = impl_.get();
  return d->Call<int>([d]() -> core::Result<int> {
    const int channel = d->next_channel++;
    // amqp_get_rpc_reply reports the latest synchronous call on conn, so no other call may come
    // between the two. The number is used up even when opening fails.
    amqp_channel_open(d->conn, static_cast<amqp_channel_t>(channel));
    if (auto st = d->Check(channel, amqp_get_rpc_reply(d->conn)); !st) return std::unexpected(st.error());
    return channel;
  });
}

core::Status AmqpConnection::Qos(int channel, const ChannelConfig& c) {
  Impl* d = impl_.get();
  return d->Call<void>([d, channel, c]() -> core::Status {
    amqp_basic_qos(d->conn, static_cast<amqp_channel_t>(channel), static_cast<uint32_t>(c.PrefetchSize),
                   static_cast<uint16_t>(c.PrefetchCount), c.Global ? 1 : 0);
    return d->Check(channel, amqp_get_rpc_reply(d->conn));
  });
}

core::Status AmqpConnection::DeclareExchange(int channel, const ExchangeConfig& c) {
  Impl* d = impl_.get();
  return d->Call<void>([d, channel, c]() -> core::Status {
    const auto ch = static_cast<amqp_channel_t>(channel);
    // With nowait the broker sends no declare-ok, and waiting for one would last until the RPC
    // timeout. The method is therefore sent directly and just the send is checked; a refusal by
    // the broker arrives later as a channel close in OnMethod.
    if (c.NoWait) {
      amqp_exchange_declare_t m{};
      m.exchange = Bytes(c.Name);
      m.type = Bytes(c.Kind);
      m.durable = c.Durable;
      m.auto_delete = c.AutoDelete;
      m.internal = c.Internal;
      m.nowait = 1;
      m.arguments = amqp_empty_table;
      return d->CheckStatus(amqp_send_method(d->conn, ch, AMQP_EXCHANGE_DECLARE_METHOD, &m));
    }
    // The 0 is the passive flag: a missing exchange is created, not just looked up.
    amqp_exchange_declare(d->conn, ch, Bytes(c.Name), Bytes(c.Kind), 0, c.Durable, c.AutoDelete, c.Internal,
                          amqp_empty_table);
    return d->Check(channel, amqp_get_rpc_reply(d->conn));
  });
}

core::Status AmqpConnection::DeclareQueue(int channel, const QueueConfig& c) {
  Impl* d = impl_.get();
  return d->Call<void>([d, channel, c]() -> core::Status {
    const auto ch = static_cast<amqp_channel_t>(channel);
    if (c.NoWait) {
      amqp_queue_declare_t m{};
      m.queue = Bytes(c.Name);
      m.durable = c.Durable;
      m.exclusive = c.Exclusive;
      m.auto_delete = c.AutoDelete;
      m.nowait = 1;
      m.arguments = amqp_empty_table;
      return d->CheckStatus(amqp_send_method(d->conn, ch, AMQP_QUEUE_DECLARE_METHOD, &m));
    }
    amqp_queue_declare(d->conn, ch, Bytes(c.Name), 0, c.Durable, c.Exclusive, c.AutoDelete, amqp_empty_table);
    return d->Check(channel, amqp_get_rpc_reply(d->conn));
  });
}

core::Status AmqpConnection::BindQueue(int channel, const std::string& queue, const std::string& exchange,
                                       const std::string& key, bool no_wait) {
  Impl* d = impl_.get();
  return d->Call<void>([d, channel, queue, exchange, key, no_wait]() -> core::Status {
    const auto ch = static_cast<amqp_channel_t>(channel);
    // As with the declarations, nowait means that no reply may be awaited.
    if (no_wait) {
      amqp_queue_bind_t m{};
      m.queue = Bytes(queue);
      m.exchange = Bytes(exchange);
      m.routing_key = Bytes(key);
      m.nowait = 1;
      m.arguments = amqp_empty_table;
      return d->CheckStatus(amqp_send_method(d->conn, ch, AMQP_QUEUE_BIND_METHOD, &m));
    }
    amqp_queue_bind(d->conn, ch, Bytes(queue), Bytes(exchange), Bytes(key), amqp_empty_table);
    return d->Check(channel, amqp_get_rpc_reply(d->conn));
  });
}

core::Status AmqpConnection::Consume(int channel, const std::string& queue, const ConsumeConfig& c,
                                     std::shared_ptr<DeliverySink> sink) {
  Impl* d = impl_.get();
  return d->Call<void>([d, channel, queue, c, sink]() -> core::Status {
    // Deliveries may follow consume-ok at once: the sink must be in place first.
    d->sinks[channel] = sink;
    d->auto_ack[channel] = c.AutoAck;
    amqp_basic_consume(d->conn, static_cast<amqp_channel_t>(channel), Bytes(queue), Bytes(c.Consumer), c.NoLocal,
                       c.AutoAck, c.Exclusive, amqp_empty_table);
    const amqp_rpc_reply_t reply = amqp_get_rpc_reply(d->conn);
    // Erased before Check, so that ForgetChannel finds no sink: a failed consume is reported by
    // the return value and not by OnClosed as well.
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) d->sinks.erase(channel);
    return d->Check(channel, reply);
  });
}

core::Status AmqpConnection::Ack(int channel, std::uint64_t delivery_tag) {
  Impl* d = impl_.get();
  return d->Call<void>([d, channel, delivery_tag]() -> core::Status { return d->AckNow(channel, delivery_tag); });
}

core::Status AmqpConnection::Reject(int channel, std::uint64_t delivery_tag) {
  Impl* d = impl_.get();
  return d->Call<void>([d, channel, delivery_tag]() -> core::Status {
    if (d->sinks.find(channel) == d->sinks.end()) return core::Fail("channel is not open");
    // The final 0 means no requeue: the broker drops the message or dead-letters it, as the queue
    // is set up.
    return d->CheckStatus(amqp_basic_reject(d->conn, static_cast<amqp_channel_t>(channel), delivery_tag, 0));
  });
}

core::Status AmqpConnection::Publish(const std::string& exchange, const std::string& routing_key,
                                     const std::string& correlation_id, const std::string& body) {
  Impl* d = impl_.get();
  // References suffice because Call blocks until the function has run. AckAndPublish can return
  // earlier, so its function owns its strings.
  return d->Call<void>([d, &exchange, &routing_key, &correlation_id, &body]() -> core::Status {
    return d->PublishNow(exchange, routing_key, correlation_id, body);
  });
}

// Acks first and publishes only if that worked. `done` is called once, on this thread or the owner
// thread, with a flag that tells whether the ack went out. It can run with io held, so it must not
// call a blocking operation of this connection.
void AmqpConnection::AckAndPublish(int channel, std::uint64_t delivery_tag, std::string exchange,
                                   std::string routing_key, std::string correlation_id, std::string body,
                                   ReplyDone done) {
  Impl* d = impl_.get();
  auto reply = [d, channel, delivery_tag, exchange = std::move(exchange), routing_key = std::move(routing_key),
                correlation_id = std::move(correlation_id), body = std::move(body), done] {
    if (d->broken) return done(core::Fail("can't ack message: connection is not open"), false);
    if (auto st = d->AckNow(channel, delivery_tag); !st) return done(core::Wrapf("can't ack message", st.error()), false);
    if (auto st = d->PublishNow(exchange, routing_key, correlation_id, body); !st) {
      return done(core::Wrapf("can't publish message", st.error()), true);
    }
    done(core::Ok(), true);
  };
  // Sent from this thread when the connection is free and the reply channel open
  // (nothing to wait for from the broker): a hand-over to the owner thread costs
  // a wake-up per request.
  if (std::unique_lock io(d->io, std::try_to_lock); io.owns_lock() && d->reply_open && !d->broken) {
    bool open = false;
    {
      std::lock_guard lock(d->mutex);
      open = d->accepting;
    }
    if (open) {
      reply();
      // Loop may be waiting in poll; the wake lets it notice the break now and not at the timeout.
      if (d->broken) d->Wake();
      return;
    }
  }
  {
    std::lock_guard lock(d->mutex);
    if (d->accepting) {
      d->commands.push_back(std::move(reply));
      d->Wake();
      return;
    }
  }
  // Reached once Loop has stopped taking commands; nothing would run the reply any more, so the
  // failure is reported from this thread.
  done(core::Fail("can't ack message: connection is not open"), false);
}

void AmqpConnection::CloseChannel(int channel) {
  Impl* d = impl_.get();
  (void)d->Call<void>([d, channel]() -> core::Status {
    // The local state goes first: the sink gets no OnClosed for a close requested here, and a late
    // delivery finds no sink and is dropped.
    d->sinks.erase(channel);
    d->auto_ack.erase(channel);
    d->partial.erase(channel);
    amqp_channel_close(d->conn, static_cast<amqp_channel_t>(channel), AMQP_REPLY_SUCCESS);
    return core::Ok();
  });
}

bool AmqpConnection::IsClosed() const { return impl_->closed; }

// A second call does nothing, since a joined thread is no longer joinable. The flag is set before
// the wake, so Loop sees it when poll returns, and the join then waits until the queued commands
// have been answered. Must not run on the owner thread, which can't join itself.
void AmqpConnection::Close() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->close_requested = true;
  impl_->Wake();
  impl_->thread.join();
}

}  // namespace quillmark::messaging
