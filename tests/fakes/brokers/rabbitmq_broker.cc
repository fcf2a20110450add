/*
 * Runs two processes for one broker: epmd, the Erlang port mapper, and the RabbitMQ node that
 * registers with it. Configuration, certificates, database and logs all sit in one temporary
 * directory, and the node is pointed there through its environment. The mapper must accept
 * connections before the node is launched. The shared restart code handles the node alone, so the
 * mapper keeps running across a restart.
 */
#include "fakes/brokers/rabbitmq_broker.h"

#include <filesystem>
#include <fstream>
#include <map>

#include "core/files.h"

namespace quillmark::fakes {
namespace {

// Replaces the default bound of 20 seconds in Launch.
constexpr auto kReadyBound = std::chrono::seconds(60);

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

}  // namespace

core::Result<std::unique_ptr<RabbitMqBroker>> RabbitMqBroker::Start(Options options) {
  std::unique_ptr<RabbitMqBroker> b(new RabbitMqBroker());
  b->options_ = std::move(options);
  b->dir_ = MakeTempDir("quillmark-rabbitmq");
  const std::string etc = b->dir_ + "/etc";
  std::filesystem::create_directories(etc);
  std::filesystem::create_directories(b->dir_ + "/home");
  auto pki = MakeTestPki(etc);
  if (!pki) return std::unexpected(pki.error());
  b->pki_ = *pki;
  b->amqp_port_ = FreeLoopbackPort();
  b->amqps_port_ = FreeLoopbackPort();
  b->dist_port_ = FreeLoopbackPort();
  b->epmd_port_ = FreeLoopbackPort();

  // Clients of the TLS listener need no certificate of their own. Logging goes to the console, and
  // so into the output file from which a failed start quotes its last lines.
  WriteText(etc + "/rabbitmq.conf",
            "listeners.tcp.default = 127.0.0.1:" + std::to_string(b->amqp_port_) + "\n" +
                "listeners.ssl.default = 127.0.0.1:" + std::to_string(b->amqps_port_) + "\n" +
                "ssl_options.cacertfile = " + b->pki_.ca_file + "\n" +
                "ssl_options.certfile = " + b->pki_.cert_file + "\n" + "ssl_options.keyfile = " + b->pki_.key_file +
                "\n" + "ssl_options.verify = verify_none\n" + "ssl_options.fail_if_no_peer_cert = false\n" +
                "default_user = " + b->options_.user + "\n" + "default_pass = " + b->options_.password + "\n" +
                "loopback_users = none\n" + "heartbeat = " + std::to_string(b->options_.heartbeat_seconds) + "\n" +
                "log.console = true\nlog.console.use_colors = off\nlog.console.level = warning\nlog.file = false\n");
  WriteText(etc + "/rabbitmq-env.conf", "");
  // An Erlang term for the empty list: no plugins are enabled.
  WriteText(etc + "/enabled_plugins", "[].\n");

  const std::string epmd_port = std::to_string(b->epmd_port_);
  // Without -daemon epmd stays in the foreground, so the stored process id is the mapper's own and
  // can be used to stop it. The private port keeps it apart from a mapper on the default port.
  if (auto st = b->epmd_.Start({"/usr/bin/epmd", "-port", epmd_port, "-address", "127.0.0.1"},
                               {{"ERL_EPMD_ADDRESS", "127.0.0.1"}}, b->dir_ + "/epmd.out");
      !st) {
    return std::unexpected(st.error());
  }
  if (!WaitUntil([&] { return PortAccepts(b->epmd_port_); }, std::chrono::seconds(10))) {
    return core::Fail("epmd did not start");
  }
  const std::string& dir = b->dir_;
  Launch node;
  node.name = "rabbitmq";
  node.argv = {"/usr/lib/rabbitmq/bin/rabbitmq-server", "-noinput"};
  // The port makes the node name distinct: 5678 gives quillmark5678@localhost. The database lies
  // under `dir`, so a restarted node finds it again.
  node.env = {
      {"HOME", dir + "/home"},
      {"RABBITMQ_NODENAME", "quillmark" + std::to_string(b->amqp_port_) + "@localhost"},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(b->amqp_port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(b->dist_port_)},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"ERL_EPMD_PORT", epmd_port},
      {"ERL_CRASH_DUMP_SECONDS", "0"},
      {"RABBITMQ_CONFIG_FILE", etc + "/rabbitmq.conf"},
      {"RABBITMQ_CONF_ENV_FILE", etc + "/rabbitmq-env.conf"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", etc + "/enabled_plugins"},
      {"RABBITMQ_MNESIA_BASE", dir + "/mnesia"},
      {"RABBITMQ_LOG_BASE", dir + "/log"},
      {"RABBITMQ_PID_FILE", dir + "/rabbit.pid"},
      // The script then execs the VM itself, so the child's pid is the node's.
      {"RABBITMQ_ALLOW_INPUT", "1"},
      {"PATH", "/usr/lib/rabbitmq/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
  };
  node.output_file = dir + "/server.out";
  // Only the two client listeners decide readiness; the distribution port is not polled.
  node.ports = {b->amqp_port_, b->amqps_port_};
  node.ready_bound = kReadyBound;
  if (auto st = b->ListeningProcess::Start(std::move(node)); !st) return std::unexpected(st.error());
  return b;
}

RabbitMqBroker::~RabbitMqBroker() {
  // The node stops before the mapper it is registered with, and both end before the directory
  // holding their files is deleted.
  process_.Terminate();
  epmd_.Terminate(std::chrono::seconds(2));
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace quillmark::fakes
