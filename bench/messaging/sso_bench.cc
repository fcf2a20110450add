// Round trip of sign-on-shaped requests through each broker to the agent's
// transport (trivial handler), beside the same round trip through a minimal echo
// client written straight on the same library (the bare floor). The added latency
// is the distribution of paired differences, ours minus the echo's, unclamped
// (negative when ours was faster):
// - sequential: ours and the echo alternate round by round, the i-th request of
//   our round paired with the i-th of the echo's;
// - 16 in flight: each of our requests is sent together with one of the echo's
//   (which goes first alternates pair by pair), 16 pairs outstanding, so a stall
//   of the machine or the broker delays both halves of a pair alike.
// Rounds of 16 in flight alternating are printed as well, and every mode is also
// run echo against echo (A/A: a second echo stands in for ours), which shows the
// noise floor of each method on this machine. Every hop sends without Nagle's
// delay: the requesters and echoes set TCP_NODELAY, Mosquitto runs with
// set_tcp_nodelay, RabbitMQ's listener has no delay by default; the agent's MQTT
// connection must do it itself.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sso_requests.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/logger.h"
#include "fakes/brokers/amqp_requester.h"
#include "fakes/brokers/mosquitto_broker.h"
#include "fakes/brokers/mqtt_requester.h"
#include "fakes/brokers/rabbitmq_broker.h"
#include "messaging/mq_client.h"
#include "messaging/mqtt_message_handler.h"
#include "messaging/rmq.h"
#include "messaging/rmq_message_handler.h"
#include "messaging/tcp_nodelay.h"

namespace qm = quillmark;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 40;
constexpr int kPerRound = 64;  // requests per round and side: 2560 pairs per mode
constexpr int kInFlight = 16;
// The sign-on consumer's prefetch in the service; the echo consumes with the same.
constexpr int kPrefetch = 16;
using qm::bench::AmqpRequestBody;
using qm::bench::kSsoBody;
using qm::bench::RequestIdOf;

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles Measure(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.99)};
}

// Starts request `id` at one side of the comparison.
using Send = std::function<void(const std::string& id)>;
// The id of the next answer from either side (empty on failure).
using Receive = std::function<std::string()>;

// `count` round trips with `window` outstanding; `send(i, id)` starts the i-th.
// Gives the latency of each request in the order they were sent.
std::vector<double> Run(int count, int window, const std::function<void(int, const std::string&)>& send,
                        const Receive& receive) {
  std::map<std::string, std::pair<int, Clock::time_point>> started;
  std::vector<double> ms(count, -1);
  int next = 0, done = 0;
  auto start_one = [&] {
    const std::string id = "req-" + std::to_string(next);
    started[id] = {next, Clock::now()};
    send(next++, id);
  };
  while (next < window && next < count) start_one();
  while (done < count) {
    const std::string id = receive();
    auto it = started.find(id);
    if (it == started.end()) {
      std::fprintf(stderr, "lost answer\n");
      std::exit(1);
    }
    ms[it->second.first] = std::chrono::duration<double, std::milli>(Clock::now() - it->second.second).count();
    started.erase(it);
    ++done;
    if (next < count) start_one();
  }
  return ms;
}

struct Paired {
  Percentiles ours, echo, added;
};

Paired Summarise(const std::vector<double>& ours, const std::vector<double>& echo) {
  std::vector<double> added(ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) added[i] = ours[i] - echo[i];
  return {Measure(ours), Measure(echo), Measure(added)};
}

// Ours and the echo alternate round by round; request i of our round is paired
// with request i of the echo's.
Paired Alternating(int window, const Send& ours, const Send& echo, const Receive& receive) {
  std::vector<double> a, b;
  for (int r = 0; r < kRounds; ++r) {
    const auto x = Run(kPerRound, window, [&](int, const std::string& id) { ours(id); }, receive);
    const auto y = Run(kPerRound, window, [&](int, const std::string& id) { echo(id); }, receive);
    a.insert(a.end(), x.begin(), x.end());
    b.insert(b.end(), y.begin(), y.end());
  }
  return Summarise(a, b);
}

// Pairs sent back to back, `pairs` of them outstanding: request 2p and 2p+1 form
// pair p, ours first in even pairs and the echo first in odd ones.
Paired Together(int pairs, const Send& ours, const Send& echo, const Receive& receive) {
  auto ours_at = [](int i) { return (i / 2) % 2 == i % 2; };
  std::vector<double> a, b;
  for (int r = 0; r < kRounds; ++r) {
    const auto v = Run(2 * kPerRound, 2 * pairs, [&](int i, const std::string& id) { ours_at(i) ? ours(id) : echo(id); },
                       receive);
    for (int i = 0; i < 2 * kPerRound; ++i) (ours_at(i) ? a : b).push_back(v[i]);
  }
  return Summarise(a, b);
}

void Report(const char* transport, const char* mode, const Paired& p) {
  std::printf("%-5s %-20s ours p50 %7.3f ms p99 %7.3f ms | echo p50 %7.3f ms p99 %7.3f ms | "
              "paired added p50 %7.3f ms p99 %7.3f ms\n",
              transport, mode, p.ours.p50, p.ours.p99, p.echo.p50, p.echo.p99, p.added.p50, p.added.p99);
}

struct Figures {
  double added_p99 = -1e9;  // worse of sequential and 16 in flight
  // One request at a time: with 16 in flight a request also waits behind the
  // requester's own serial publishing, for ours and the echo alike.
  double ours_p99 = 0;
};

// Every mode for ours against the echo, then for a second echo against the echo.
Figures Compare(const char* transport, const Send& ours, const Send& echo, const Send& echo2, const Receive& receive) {
  Figures f;
  const Paired sequential = Alternating(1, ours, echo, receive);
  const Paired together = Together(kInFlight, ours, echo, receive);
  Report(transport, "sequential", sequential);
  Report(transport, "16-inflight paired", together);
  Report(transport, "16-inflight rounds", Alternating(kInFlight, ours, echo, receive));
  f.added_p99 = std::max(sequential.added.p99, together.added.p99);
  f.ours_p99 = sequential.ours.p99;
  Report(transport, "A/A sequential", Alternating(1, echo2, echo, receive));
  Report(transport, "A/A 16-inflight pair", Together(kInFlight, echo2, echo, receive));
  Report(transport, "A/A 16-inflight rnds", Alternating(kInFlight, echo2, echo, receive));
  return f;
}

// The echo peer on rabbitmq-c: acknowledges and answers each message at once.
void AmqpEcho(int port, const std::string& user, const std::string& password, const std::string& queue,
              const std::string& reply_body, std::stop_token stop) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  amqp_socket_open(socket, "127.0.0.1", port);
  amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  amqp_channel_open(conn, 1);
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
  amqp_basic_qos(conn, 1, 0, kPrefetch, 0);
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  amqp_get_rpc_reply(conn);
  while (!stop.stop_requested()) {
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t env;
    timeval tv{0, 100'000};
    const amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) continue;
    amqp_basic_ack(conn, 1, env.delivery_tag, 0);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = env.message.properties.correlation_id;
    amqp_basic_publish(conn, 1, amqp_cstring_bytes("replyExchange"), env.message.properties.reply_to, 0, 0, &props,
                       amqp_bytes_t{reply_body.size(), const_cast<char*>(reply_body.data())});
    amqp_destroy_envelope(&env);
  }
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Figures AmqpBench() {
  auto broker = qm::fakes::RabbitMqBroker::Start({});
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().Text().c_str());
    std::exit(1);
  }
  auto& b = **broker;
  qm::messaging::HandlerConfig config;
  config.ExchangeConfig = {true, "demoExtension.sso.exchange", "direct", false, false, false, false};
  config.QueueConfig = {true, "demoExtension.sso.queue", false, false, false, false};
  config.QueueBindConfig.Keys = {"demoExtension.sso.queue"};
  config.ChannelConfig = {kPrefetch, 0, false};
  auto rmq = qm::messaging::NewRmq(
      qm::messaging::ConfigFromAmqpSettings({"localhost", b.AmqpPort(), false, "/", ""}, b.User(), b.Password(), false),
      qm::core::SystemClock(), {});
  if (!rmq) std::exit(1);
  (*rmq)->Register(config, std::make_shared<qm::messaging::RmqMessageHandler>(std::make_shared<qm::bench::FixedSsoExtension>()));
  std::jthread run([&] { (void)(*rmq)->Run(); });

  // The echo answers with the reply our handler writes, so both carry the same bytes.
  auto sample = qm::messaging::RmqMessageHandler(std::make_shared<qm::bench::FixedSsoExtension>())
                    .Handle("", "", {AmqpRequestBody("req-0")});
  const std::string echo_reply = (*sample)->Body;
  std::jthread echo([&](std::stop_token st) { AmqpEcho(b.AmqpPort(), b.User(), b.Password(), "echo.queue", echo_reply, st); });
  std::jthread echo2([&](std::stop_token st) { AmqpEcho(b.AmqpPort(), b.User(), b.Password(), "echo2.queue", echo_reply, st); });

  auto requester = qm::fakes::AmqpRequester::Connect(b.AmqpPort(), b.User(), b.Password());
  if (!requester) std::exit(1);
  auto& r = **requester;
  std::this_thread::sleep_for(500ms);  // consumers settle
  qm::messaging::SetTcpNoDelayTowards("127.0.0.1", b.AmqpPort());
  auto to = [&](std::string exchange, std::string key) -> Send {
    return [&r, exchange, key](const std::string& id) {
      if (!r.Send(exchange, key, AmqpRequestBody(id), id, "replyExchange")) std::exit(1);
    };
  };
  const Send ours = to("demoExtension.sso.exchange", "demoExtension.sso.queue");
  const Send bare = to("", "echo.queue");
  const Send bare2 = to("", "echo2.queue");
  const Receive receive = [&]() -> std::string {
    auto reply = r.Receive(10s);
    return reply ? reply->correlation_id : std::string();
  };
  for (const Send* warm : {&ours, &bare, &bare2}) Run(kPerRound, 1, [&](int, const std::string& id) { (*warm)(id); }, receive);
  const Figures f = Compare("amqp", ours, bare, bare2, receive);
  (*rmq)->Stop();
  return f;
}

// An echo peer on Paho over the broker's secure WebSocket, as vendor `name`:
// answers each request from the message callback.
std::unique_ptr<mqtt::async_client> MqttEcho(qm::fakes::MosquittoBroker& b, const std::string& name) {
  auto echo = std::make_unique<mqtt::async_client>("wss://localhost:" + std::to_string(b.WssPort()) + "/messaging/mqtt",
                                                   name + "-peer");
  mqtt::connect_options opts;
  mqtt::ssl_options ssl;
  ssl.set_trust_store(b.CaFile());
  opts.set_ssl(ssl);
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_user_name("echo");
  opts.set_password("echo-pass");
  mqtt::async_client* client = echo.get();
  const std::string reply_topic = "topic/extension/" + name + "/sso/0.0.1/vcd";
  echo->set_message_callback([client, reply_topic](mqtt::const_message_ptr m) {
    const std::string id = RequestIdOf(m->to_string());
    const std::string reply = R"({"type":"API_RESPONSE","headers":{"requestId":")" + id +
                              R"("},"httpResponse":{"statusCode":200,"headers":{},"body":")" +
                              qm::core::Base64Encode(kSsoBody) + "\"}}";
    client->publish(reply_topic, reply.data(), reply.size(), 1, false);
  });
  echo->connect(opts)->wait();
  echo->subscribe("topic/extension/" + name + "/sso/0.0.1/ext", 1)->wait();
  return echo;
}

Figures MqttBench() {
  const std::string token = "ext-token-0123456789";
  auto broker = qm::fakes::MosquittoBroker::Start({{"demo/sso/0.0.1", token}, {"echo", "echo-pass"}, {"vcd", "vcd-pass"}});
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().Text().c_str());
    std::exit(1);
  }
  auto& b = **broker;

  // The echo peers on Paho over the same secure WebSocket: answer from the
  // callback. They connect first, so that the descriptors set to send without
  // delay here are the echoes' alone; ours does that for itself.
  auto echo = MqttEcho(b, "echo");
  auto echo2 = MqttEcho(b, "echo2");
  if (qm::messaging::SetTcpNoDelayTowards("localhost", b.WssPort()) == 0) {
    std::fprintf(stderr, "echo connection not found\n");
    std::exit(1);
  }

  qm::http::Config http;
  http.ca_file = b.CaFile();
  auto client = qm::messaging::NewMQClient(http, "37.1", "https://localhost:" + std::to_string(b.WssPort()), nullptr,
                                           qm::core::SystemClock());
  auto handler = std::make_shared<qm::messaging::MqttMessageHandler>(std::make_shared<qm::bench::FixedSsoExtension>(), *client,
                                                                      "demo", "sso", "0.0.1");
  client->Subscribe(qm::messaging::MqttRequestTopic("demo", "sso", "0.0.1"), handler);
  client->Connect("demo", "sso", "0.0.1", token);

  // One requester takes the answers of every side.
  auto requester = qm::fakes::MqttRequester::Connect(b.PlainPort(), "vcd", "vcd-pass", "vcd-bench",
                                                    "topic/extension/+/sso/0.0.1/vcd");
  if (!requester) std::exit(1);
  auto& r = **requester;
  qm::messaging::SetTcpNoDelayTowards("127.0.0.1", b.PlainPort());
  auto to = [&](const std::string& vendor) -> Send {
    return [&r, topic = "topic/extension/" + vendor + "/sso/0.0.1/ext"](const std::string& id) {
      const auto body = qm::fakes::MqttRequester::RequestEnvelope(id, "urn:vcloud:user:0000", "urn:vcloud:org:0000",
                                                                 "/api/demo/sso", "lang=en&embedded=true");
      if (!r.Publish(topic, body)) std::exit(1);
    };
  };
  const Send ours = to("demo");
  const Send bare = to("echo");
  const Send bare2 = to("echo2");
  const Receive receive = [&]() -> std::string {
    auto m = r.Receive(10s);
    return m ? RequestIdOf(m->payload) : std::string();
  };
  // Wait until our channel has subscribed: a warm-up request comes back.
  if (!WaitFor(
          [&] {
            ours("warm");
            return r.Receive(200ms).has_value();
          },
          30s)) {
    std::fprintf(stderr, "MQTT channel did not come up\n");
    std::exit(1);
  }
  while (r.Receive(100ms)) {
  }
  for (const Send* warm : {&ours, &bare, &bare2}) Run(kPerRound, 1, [&](int, const std::string& id) { (*warm)(id); }, receive);
  const Figures f = Compare("mqtt", ours, bare, bare2, receive);
  echo->disconnect()->wait();
  echo2->disconnect()->wait();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // `amqp` or `mqtt` runs one transport only.
  const std::string only = argc > 1 ? argv[1] : "";
  // Request records are info level on the MQTT side; the figures are of the transport.
  qm::core::DefaultLogger().SetLevel(qm::core::Level::kWarning);
  std::printf("sso_bench: %d rounds of %d requests per side and mode; added = ours - echo, paired request by "
              "request; the figures take sequential and 16-inflight paired\n",
              kRounds, kPerRound);
  std::optional<Figures> amqp, mqtt;
  if (only != "mqtt") amqp = AmqpBench();
  if (only != "amqp") mqtt = MqttBench();
  if (amqp) {
    std::printf("figure sso_added_p99_ms_amqp %.3f\n", amqp->added_p99);
    std::printf("figure sso_p99_ms_amqp %.3f\n", amqp->ours_p99);
  }
  if (mqtt) {
    std::printf("figure sso_added_p99_ms_mqtt %.3f\n", mqtt->added_p99);
    std::printf("figure sso_p99_ms_mqtt %.3f\n", mqtt->ours_p99);
  }
  return 0;
}
