#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "fakes/brokers/listening_process.h"
#include "fakes/brokers/process.h"
#include "fakes/tls_certs/tls_certs.h"

namespace quillmark::fakes {

// A private RabbitMQ node for one test program: its own epmd, node name, ports,
// database and log folders in a temporary folder, a plain and a TLS listener
// (server certificate from a throw-away authority), and one administrator account.
// Started without systemd; stopped, killed, frozen and restarted by process id
// (the database stays for a restart). Not thread-safe: one test thread drives it.
class RabbitMqBroker : public ListeningProcess {
 public:
  struct Options {
    std::string user = "agent";
    std::string password = "s3cret";
    int heartbeat_seconds = 10;  // what the broker proposes
  };

  // Launches the node and waits until both listeners accept (about 7 s).
  static core::Result<std::unique_ptr<RabbitMqBroker>> Start(Options options);
  ~RabbitMqBroker();
  RabbitMqBroker(const RabbitMqBroker&) = delete;
  RabbitMqBroker& operator=(const RabbitMqBroker&) = delete;

  int AmqpPort() const { return amqp_port_; }
  int AmqpsPort() const { return amqps_port_; }
  const std::string& CaFile() const { return pki_.ca_file; }
  const std::string& User() const { return options_.user; }
  const std::string& Password() const { return options_.password; }
  const std::string& Dir() const { return dir_; }

 private:
  RabbitMqBroker() = default;

  Options options_;
  std::string dir_;
  TestPki pki_;
  int amqp_port_ = 0, amqps_port_ = 0, dist_port_ = 0, epmd_port_ = 0;
  ChildProcess epmd_;
};

}  // namespace quillmark::fakes
