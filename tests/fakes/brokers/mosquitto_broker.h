#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "fakes/brokers/listening_process.h"
#include "fakes/brokers/process.h"
#include "fakes/tls_certs/tls_certs.h"

namespace quillmark::fakes {

// A private Mosquitto for one test program: a WebSocket-over-TLS listener (server
// certificate from a throw-away authority) and a plain MQTT listener for the test's
// own peers, both on loopback ports chosen at start, a password file and no
// anonymous access. Stopped, killed, frozen and restarted by process id.
// Not thread-safe: one test thread drives it.
class MosquittoBroker : public ListeningProcess {
 public:
  struct Account {
    std::string user;
    std::string password;
  };

  // Launches the broker and waits until both listeners accept.
  static core::Result<std::unique_ptr<MosquittoBroker>> Start(std::vector<Account> accounts);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int WssPort() const { return wss_port_; }
  int PlainPort() const { return plain_port_; }
  const std::string& CaFile() const { return pki_.ca_file; }
  const std::string& Dir() const { return dir_; }
  // The broker's own log (connections, refusals).
  std::string Log() const;

  // Adds (or replaces) an account and has the running broker reload its password
  // file; new connections see it a moment later. May be called from any thread, but
  // not while Stop, Kill or Restart run.
  core::Status AddAccount(const Account& account);

 private:
  MosquittoBroker() = default;
  core::Status WritePassword(const Account& account);

  std::string dir_;
  TestPki pki_;
  int wss_port_ = 0, plain_port_ = 0;
  std::mutex passwd_mutex_;  // one writer of the password file at a time
};

}  // namespace quillmark::fakes
