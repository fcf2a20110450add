#include "fakes/brokers/rabbitmq_broker.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/files.h"

namespace quillmark::fakes {
namespace {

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
  WriteText(etc + "/enabled_plugins", "[].\n");

  const std::string epmd_port = std::to_string(b->epmd_port_);
  if (auto st = b->epmd_.Start({"/usr/bin/epmd", "-port", epmd_port, "-address", "127.0.0.1"},
                               {{"ERL_EPMD_ADDRESS", "127.0.0.1"}}, b->dir_ + "/epmd.out");
      !st) {
    return std::unexpected(st.error());
  }
  if (!WaitUntil([&] { return PortAccepts(b->epmd_port_); }, std::chrono::seconds(10))) {
    return core::Fail("epmd did not start");
  }
  if (auto st = b->Launch(); !st) return std::unexpected(st.error());
  return b;
}

core::Status RabbitMqBroker::Launch() {
  const std::string etc = dir_ + "/etc";
  const std::map<std::string, std::string> env = {
      {"HOME", dir_ + "/home"},
      {"RABBITMQ_NODENAME", "quillmark" + std::to_string(amqp_port_) + "@localhost"},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(amqp_port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
      {"ERL_CRASH_DUMP_SECONDS", "0"},
      {"RABBITMQ_CONFIG_FILE", etc + "/rabbitmq.conf"},
      {"RABBITMQ_CONF_ENV_FILE", etc + "/rabbitmq-env.conf"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", etc + "/enabled_plugins"},
      {"RABBITMQ_MNESIA_BASE", dir_ + "/mnesia"},
      {"RABBITMQ_LOG_BASE", dir_ + "/log"},
      {"RABBITMQ_PID_FILE", dir_ + "/rabbit.pid"},
      // The script then execs the VM itself, so the child's pid is the node's.
      {"RABBITMQ_ALLOW_INPUT", "1"},
      {"PATH", "/usr/lib/rabbitmq/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
  };
  if (auto st = node_.Start({"/usr/lib/rabbitmq/bin/rabbitmq-server", "-noinput"}, env, dir_ + "/server.out"); !st) {
    return st;
  }
  const bool ready = WaitUntil(
      [&] { return !node_.Running() || (PortAccepts(amqp_port_) && PortAccepts(amqps_port_)); }, kReadyBound);
  if (!ready || !node_.Running()) {
    auto out = core::ReadFile(dir_ + "/server.out");
    return core::Fail("rabbitmq did not start: " + (out ? out->substr(out->size() > 2000 ? out->size() - 2000 : 0) : ""));
  }
  return core::Ok();
}

RabbitMqBroker::~RabbitMqBroker() {
  node_.Terminate();
  epmd_.Terminate(std::chrono::seconds(2));
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void RabbitMqBroker::Kill() { node_.Kill(); }
void RabbitMqBroker::Freeze() { node_.Signal(SIGSTOP); }
void RabbitMqBroker::Thaw() { node_.Signal(SIGCONT); }
void RabbitMqBroker::Stop() { node_.Terminate(); }

core::Status RabbitMqBroker::Restart() {
  node_.Terminate();
  // The node's old listeners must be gone before the new node binds them.
  WaitUntil([&] { return !PortAccepts(amqp_port_) && !PortAccepts(amqps_port_); }, std::chrono::seconds(10));
  return Launch();
}

}  // namespace quillmark::fakes
