// Round trip of sign-on-shaped requests through each broker to the agent's
// transport (trivial handler), beside the same round trip through a minimal echo
// client written straight on the same library (the bare floor). Ours and the echo
// alternate round by round; the i-th request of one of our rounds is paired with
// the i-th of the echo's round that follows, and the agent-added latency is the
// distribution of these paired differences (unclamped: negative when ours was
// faster), sequential and with 16 requests in flight. Every hop sends without
// Nagle's delay: the requesters and echoes set TCP_NODELAY, Mosquitto runs with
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

constexpr int kRounds = 20;
constexpr int kPerRound = 64;  // requests per round: 1280 pairs per mode
constexpr int kInFlight = 16;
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

// One round: kPerRound round trips with `window` outstanding. `send(id)` starts
// one, `receive()` gives the id of the next answer (empty on failure). Gives the
// latency of each request in the order they were sent.
std::vector<double> Round(int window, const std::function<void(const std::string&)>& send,
                          const std::function<std::string()>& receive) {
  std::map<std::string, std::pair<int, Clock::time_point>> started;
  std::vector<double> ms(kPerRound, -1);
  int next = 0, done = 0;
  auto start_one = [&] {
    const std::string id = "req-" + std::to_string(next);
    started[id] = {next++, Clock::now()};
    send(id);
  };
  while (next < window && next < kPerRound) start_one();
  while (done < kPerRound) {
    const std::string id = receive();
    auto it = started.find(id);
    if (it == started.end()) {
      std::fprintf(stderr, "lost answer\n");
      std::exit(1);
    }
    ms[it->second.first] = std::chrono::duration<double, std::milli>(Clock::now() - it->second.second).count();
    started.erase(it);
    ++done;
    if (next < kPerRound) start_one();
  }
  return ms;
}

struct Paired {
  Percentiles ours, echo, added;
};

// Ours and the echo alternate round by round; request i of our round is paired
// with request i of the echo's.
Paired Alternate(const std::function<std::vector<double>()>& ours_round,
                 const std::function<std::vector<double>()>& echo_round) {
  std::vector<double> ours, echo, added;
  for (int r = 0; r < kRounds; ++r) {
    const auto a = ours_round();
    const auto b = echo_round();
    for (int i = 0; i < kPerRound; ++i) added.push_back(a[i] - b[i]);
    ours.insert(ours.end(), a.begin(), a.end());
    echo.insert(echo.end(), b.begin(), b.end());
  }
  return {Measure(ours), Measure(echo), Measure(added)};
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

std::vector<double> AmqpRound(qm::fakes::AmqpRequester& requester, const std::string& exchange,
                              const std::string& key, int window) {
  return Round(
      window,
      [&](const std::string& id) {
        if (!requester.Send(exchange, key, AmqpRequestBody(id), id, "replyExchange")) std::exit(1);
      },
      [&]() -> std::string {
        auto r = requester.Receive(10s);
        return r ? r->correlation_id : std::string();
      });
}

std::vector<double> MqttRound(qm::fakes::MqttRequester& requester, const std::string& topic, int window) {
  return Round(
      window,
      [&](const std::string& id) {
        const auto body = qm::fakes::MqttRequester::RequestEnvelope(id, "urn:vcloud:user:0000", "urn:vcloud:org:0000",
                                                                   "/api/demo/sso", "lang=en&embedded=true");
        if (!requester.Publish(topic, body)) std::exit(1);
      },
      [&]() -> std::string {
        auto m = requester.Receive(10s);
        return m ? RequestIdOf(m->payload) : std::string();
      });
}

void Report(const char* transport, int window, const Paired& p) {
  std::printf("%-5s %-11s ours p50 %7.3f ms p99 %7.3f ms | echo p50 %7.3f ms p99 %7.3f ms | "
              "paired added p50 %7.3f ms p99 %7.3f ms\n",
              transport, window == 1 ? "sequential" : "16-inflight", p.ours.p50, p.ours.p99, p.echo.p50, p.echo.p99,
              p.added.p50, p.added.p99);
}

struct Figures {
  double added_p99 = -1e9;  // worse of the two modes
  // One request at a time: with 16 in flight a request also waits behind the
  // requester's own serial publishing, for ours and the echo alike.
  double ours_p99 = 0;
};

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

  auto requester = qm::fakes::AmqpRequester::Connect(b.AmqpPort(), b.User(), b.Password());
  if (!requester) std::exit(1);
  auto& r = **requester;
  std::this_thread::sleep_for(500ms);  // consumers settle
  qm::messaging::SetTcpNoDelayTowards("127.0.0.1", b.AmqpPort());
  // Warm-up.
  AmqpRound(r, "demoExtension.sso.exchange", "demoExtension.sso.queue", 1);
  AmqpRound(r, "", "echo.queue", 1);
  Figures f;
  for (int window : {1, kInFlight}) {
    const Paired p = Alternate([&] { return AmqpRound(r, "demoExtension.sso.exchange", "demoExtension.sso.queue", window); },
                               [&] { return AmqpRound(r, "", "echo.queue", window); });
    Report("amqp", window, p);
    f.added_p99 = std::max(f.added_p99, p.added.p99);
    if (window == 1) f.ours_p99 = p.ours.p99;
  }
  (*rmq)->Stop();
  return f;
}

Figures MqttBench() {
  const std::string token = "ext-token-0123456789";
  auto broker = qm::fakes::MosquittoBroker::Start({{"demo/sso/0.0.1", token}, {"echo", "echo-pass"}, {"vcd", "vcd-pass"}});
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().Text().c_str());
    std::exit(1);
  }
  auto& b = **broker;

  // The echo peer on Paho over the same secure WebSocket: answers from the
  // callback. It connects first, so that the descriptor set to send without delay
  // here is the echo's alone; ours does that for itself.
  mqtt::async_client echo("wss://localhost:" + std::to_string(b.WssPort()) + "/messaging/mqtt", "echo-peer");
  mqtt::connect_options opts;
  mqtt::ssl_options ssl;
  ssl.set_trust_store(b.CaFile());
  opts.set_ssl(ssl);
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_user_name("echo");
  opts.set_password("echo-pass");
  echo.set_message_callback([&](mqtt::const_message_ptr m) {
    const std::string id = RequestIdOf(m->to_string());
    const std::string reply = R"({"type":"API_RESPONSE","headers":{"requestId":")" + id +
                              R"("},"httpResponse":{"statusCode":200,"headers":{},"body":")" +
                              qm::core::Base64Encode(kSsoBody) + "\"}}";
    echo.publish("topic/extension/echo/sso/0.0.1/vcd", reply.data(), reply.size(), 1, false);
  });
  echo.connect(opts)->wait();
  echo.subscribe("topic/extension/echo/sso/0.0.1/ext", 1)->wait();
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

  auto ours_req = qm::fakes::MqttRequester::Connect(b.PlainPort(), "vcd", "vcd-pass", "vcd-ours",
                                                   "topic/extension/demo/sso/0.0.1/vcd");
  auto echo_req = qm::fakes::MqttRequester::Connect(b.PlainPort(), "vcd", "vcd-pass", "vcd-echo",
                                                   "topic/extension/echo/sso/0.0.1/vcd");
  if (!ours_req || !echo_req) std::exit(1);
  qm::messaging::SetTcpNoDelayTowards("127.0.0.1", b.PlainPort());
  // Wait until our channel has subscribed: a warm-up request comes back.
  if (!WaitFor(
          [&] {
            (*ours_req)->Publish("topic/extension/demo/sso/0.0.1/ext",
                                 qm::fakes::MqttRequester::RequestEnvelope("warm", "u", "o", "/api/demo/sso", ""));
            return (*ours_req)->Receive(200ms).has_value();
          },
          30s)) {
    std::fprintf(stderr, "MQTT channel did not come up\n");
    std::exit(1);
  }
  while ((*ours_req)->Receive(100ms)) {
  }
  MqttRound(**ours_req, "topic/extension/demo/sso/0.0.1/ext", 1);
  MqttRound(**echo_req, "topic/extension/echo/sso/0.0.1/ext", 1);
  Figures f;
  for (int window : {1, kInFlight}) {
    const Paired p = Alternate([&] { return MqttRound(**ours_req, "topic/extension/demo/sso/0.0.1/ext", window); },
                               [&] { return MqttRound(**echo_req, "topic/extension/echo/sso/0.0.1/ext", window); });
    Report("mqtt", window, p);
    f.added_p99 = std::max(f.added_p99, p.added.p99);
    if (window == 1) f.ours_p99 = p.ours.p99;
  }
  echo.disconnect()->wait();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // `amqp` or `mqtt` runs one transport only.
  const std::string only = argc > 1 ? argv[1] : "";
  // Request records are info level on the MQTT side; the figures are of the transport.
  qm::core::DefaultLogger().SetLevel(qm::core::Level::kWarning);
  std::printf("sso_bench: %d rounds of %d requests per mode, ours and echo alternating; "
              "added = ours - echo, paired request by request\n",
              kRounds, kPerRound);
  if (only != "mqtt") {
    const Figures amqp = AmqpBench();
    std::printf("figure sso_added_p99_ms_amqp %.3f\n", amqp.added_p99);
    std::printf("figure sso_p99_ms_amqp %.3f\n", amqp.ours_p99);
  }
  if (only != "amqp") {
    const Figures mqtt = MqttBench();
    std::printf("figure sso_added_p99_ms_mqtt %.3f\n", mqtt.added_p99);
    std::printf("figure sso_p99_ms_mqtt %.3f\n", mqtt.ours_p99);
  }
  return 0;
}
