/*
 * Prepares a temporary directory with certificates, a password file and a configuration, then
 * hands mosquitto to the shared launch code. Accounts take one path before and after the start:
 * each is hashed in a side file and appended to the password file. Once the broker runs, a signal
 * makes it take in the new entry. The directory lives as long as the object.
 */
#include "fakes/brokers/mosquitto_broker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/files.h"

namespace quillmark::fakes {

core::Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(std::vector<Account> accounts) {
  // Owned from the first step on, so an early error return runs the destructor, which deletes the
  // directory; Terminate does nothing if no process was started.
  std::unique_ptr<MosquittoBroker> b(new MosquittoBroker());
  b->dir_ = MakeTempDir("quillmark-mosquitto");
  auto pki = MakeTestPki(b->dir_);
  if (!pki) return std::unexpected(pki.error());
  b->pki_ = *pki;
  b->wss_port_ = FreeLoopbackPort();
  b->plain_port_ = FreeLoopbackPort();
  const std::string passwd = b->dir_ + "/passwd";
  for (const auto& a : accounts) {
    if (auto st = b->WritePassword(a); !st) return std::unexpected(st.error());
  }
  std::string conf;
  // Started as root, Mosquitto would switch to an unprivileged user, who could not read the 0600
  // password file.
  if (::geteuid() == 0) conf += "user root\n";
  // With per_listener_settings false, the password file and the ban on anonymous clients hold for
  // both listeners below.
  conf += "per_listener_settings false\nallow_anonymous false\npassword_file " + passwd + "\n";
  conf += "persistence false\nlog_dest stderr\nlog_type all\nconnection_messages true\n";
  // Replies are small packets right behind acknowledgements: without this the
  // broker's sends wait for delayed ACKs.
  conf += "websockets_headers_size 8192\nset_tcp_nodelay true\n";
  conf += "listener " + std::to_string(b->plain_port_) + " 127.0.0.1\nprotocol mqtt\n";
  conf += "listener " + std::to_string(b->wss_port_) + " 127.0.0.1\nprotocol websockets\nsocket_domain ipv4\n";
  conf += "cafile " + b->pki_.ca_file + "\ncertfile " + b->pki_.cert_file + "\nkeyfile " + b->pki_.key_file + "\n";
  std::ofstream(b->dir_ + "/mosquitto.conf", std::ios::trunc) << conf;
  Launch broker;
  broker.name = "mosquitto";
  broker.argv = {"/usr/sbin/mosquitto", "-c", b->dir_ + "/mosquitto.conf"};
  broker.output_file = b->dir_ + "/broker.log";
  broker.ports = {b->wss_port_, b->plain_port_};
  if (auto st = b->ListeningProcess::Start(std::move(broker)); !st) return std::unexpected(st.error());
  return b;
}

core::Status MosquittoBroker::WritePassword(const Account& account) {
  // Covers the side file as well as the password file: both have fixed names, so two writers at
  // once would overwrite each other's entry.
  std::lock_guard lock(passwd_mutex_);
  const std::string passwd = dir_ + "/passwd";
  // The password never goes on a command line (any user can read those): the tool
  // hashes a private file of plain "user:password" lines in place, which is then appended.
  const std::string fresh = dir_ + "/passwd.new";
  {
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return core::Fail("open " + fresh + ": " + core::SystemErrorText(errno));
    const std::string line = account.user + ":" + account.password + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) return core::Fail("write " + fresh + " failed");
  }
  ChildProcess tool;
  if (auto st = tool.Start({"/usr/bin/mosquitto_passwd", "-U", fresh}, {}, dir_ + "/passwd.out"); !st) return st;
  // Running also reaps the tool. If the bound passes, the destructor of `tool` kills it on return.
  if (!WaitUntil([&] { return !tool.Running(); }, std::chrono::seconds(10))) return core::Fail("mosquitto_passwd hangs");
  auto hashed = core::ReadFile(fresh);
  std::filesystem::remove(fresh);
  // Success is judged by the file itself: while the plain password can still be found in it,
  // nothing is appended.
  if (!hashed || hashed->find(account.password) != std::string::npos) return core::Fail("mosquitto_passwd -U failed");
  // O_APPEND leaves the entries of earlier accounts in place.
  const int fd = ::open(passwd.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail("open " + passwd + ": " + core::SystemErrorText(errno));
  const bool appended = ::write(fd, hashed->data(), hashed->size()) == static_cast<ssize_t>(hashed->size());
  ::close(fd);
  if (!appended) return core::Fail("write " + passwd + " failed");
  return core::Ok();
}

core::Status MosquittoBroker::AddAccount(const Account& account) {
  if (auto st = WritePassword(account); !st) return st;
  // SIGHUP makes Mosquitto read its password file again.
  process_.Signal(SIGHUP);
  return core::Ok();
}

std::string MosquittoBroker::Log() const {
  auto text = core::ReadFile(dir_ + "/broker.log");
  return text ? *text : std::string();
}

MosquittoBroker::~MosquittoBroker() {
  // The broker has to end before its directory goes, because it keeps its log there. The
  // error_code overload stops a failed removal from throwing out of the destructor.
  process_.Terminate();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace quillmark::fakes
