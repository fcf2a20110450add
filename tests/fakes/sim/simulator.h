#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "fakes/vcd/fake_vcd.h"
#include "object/object.h"

namespace quillmark::fakes {

class FakeManagementService;
class FakeVesper;

// Everything around the agent on one host, built from the fakes: a Cloud Director
// with a generated inventory, the agent-core service on its Unix socket forwarding
// to the management service, and a real message broker (Mosquitto behind Cloud
// Director's /messaging/mqtt, or RabbitMQ for the legacy extension service).
//
// Not thread-safe: one thread drives it. The destructor stops everything it started.
class Simulator {
 public:
  enum class Transport { kMqtt, kAmqp };

  // What one round of churn does; deletions of VMs grow or shrink so that the
  // number of VMs stays near where it started.
  struct ChurnOptions {
    int vms_added = 10;
    int vms_changed = 10;  // name, CPUs and memory
    int vms_deleted = 10;
    int vapps_added = 1;   // each with vms_per_new_vapp VMs
    int vms_per_new_vapp = 2;
    int vapps_moved = 1;   // to another VDC of the same organisation
    int vapps_deleted = 1;
    int users_added = 1;
    int users_changed = 1;  // renamed
    int users_deleted = 1;  // never an organisation's first user
    int roles_added = 1;
    int roles_changed = 1;  // renamed
    int roles_deleted = 1;  // only roles nobody holds
    // Every n-th round (0: never) publishes the plug-in to one organisation or takes
    // it away (never from the last one, nor from the organisation of
    // SendSignOnRequest's user): the agent walks or disables a whole organisation.
    int publication_every = 4;
  };

  struct Options {
    VcdDescription inventory;
    ChurnOptions churn;
    Transport transport = Transport::kMqtt;
    // AMQP: an existing RabbitMQ on 127.0.0.1 (plain port and an account); port 0
    // starts a private one.
    int amqp_port = 0;
    std::string amqp_user;
    std::string amqp_password;
    // The agent's brand name: its sign-on requests go to /api/<brand>/sso.
    std::string brand = "quillmark";
    // Where the agent's side finds the simulator (see WriteAgentFiles).
    std::string out_dir;
    // Keep Cloud Director's request log (the tokens it issued stand in it).
    bool record_vcd_requests = false;
    // Keep every object the management service accepts (small inventories).
    bool keep_objects = false;
  };

  // The agent's answer to a sign-on request, as it came back through the broker.
  struct SignOnAnswer {
    std::string route;  // where the request went and the answer came from
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;  // decoded from Base64
  };

  static core::Result<std::unique_ptr<Simulator>> Start(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Writes into out_dir: "sim.env" (shell assignments: the Cloud Director address and
  // login, the agent-core socket and service info file, ports, the AMQP account name),
  // "vcd-ca.crt", and the secrets "vcd.password" and, with AMQP, "amqp.password"
  // (mode 0600). sim.env is written last, by rename, so its presence means "ready".
  core::Status WriteAgentFiles() const;

  // One line: what the management service received, and what is still to come.
  std::string Summary() const;
  // True once the agent's extension exists in Cloud Director.
  bool ExtensionRegistered() const;
  // True once every object of the inventory reached the management service.
  bool WalkDelivered() const;
  // Pushes the management service has answered.
  std::size_t Batches() const;
  // Cloud Director's own account on the broker and the plain loopback port it
  // uses, for requesters of its own.
  struct BrokerAccount {
    int port = 0;
    std::string user;
    std::string password;
  };
  BrokerAccount Broker() const;

  // Sends one sign-on request through the broker as Cloud Director does, for the
  // first user of the first organisation with the plug-in, and gives a readable
  // account of the request and the answer.
  core::Result<std::string> SendSignOnRequest();
  // One sign-on request for `user` of `org`; an error when no answer came within `bound`.
  core::Result<SignOnAnswer> SignOn(const std::string& user, const std::string& org, const std::string& query,
                                    std::chrono::milliseconds bound);

  // What sign-on exchanges carried that must never reach a log: the callers'
  // tokens sent with the requests and the links in the answers.
  std::vector<std::string> SignOnSecrets() const;

  // The broker's outages; only for a broker the simulator started.
  // Kills it (SIGKILL) and starts it again on the same ports with the same accounts;
  // returns once it listens.
  core::Status RestartBroker();
  // Kills it and leaves it down until StartBroker. Vcd().ExpireTokens() meanwhile
  // makes the agent's next WebSocket upgrade need a new Cloud Director session.
  core::Status KillBroker();
  // Starts a killed broker again; returns once it listens.
  core::Status StartBroker();
  // SIGSTOP / SIGCONT: connections stay open and connects are queued, nobody answers.
  core::Status FreezeBroker();
  core::Status ThawBroker();
  // One round of changes to the inventory, drawn from `seed`, through Cloud
  // Director's own state (the walk sees them at once). Only changes made here are
  // followed by the mirrored inventory below.
  core::Status Churn(std::uint64_t seed);
  // The mirrored inventory is what the management service should hold: every
  // object a walk finds (see FakeVcd::Walked) and the cloud itself.
  // True when `id` was mirrored during the whole of [from, to].
  bool MirroredThroughout(const std::string& id, std::chrono::system_clock::time_point from,
                          std::chrono::system_clock::time_point to) const;
  // Object by object, what the intake gets wrong against the mirrored inventory now:
  // mirrored objects missing, tombstoned, of another type or organisation, or with
  // content older than the inventory's (names, role of a user, CPUs and memory of a
  // VM, vApps of a VDC); live objects that are not mirrored, unless their
  // organisation left and was disabled. One readable line each; empty when equal.
  std::vector<std::string> IntakeMismatches() const;

  // Cloud Director's bad moments, for the next `requests` requests on any path
  // (the broker's WebSocket upgrade included) that come within `spell`: a busy
  // server is busy for a while, however few ask.
  enum class VcdBurstKind {
    kExpiredSession,  // 401: every session token expires at once (`requests` is not used)
    kTooManyRequests,  // 429 with "Retry-After: <retry_after>"
    kUnavailable,      // 503 with "Retry-After: <retry_after>"
    kSlow,             // the normal answer, `retry_after` late
    kReset,            // the connection closed without an answer
  };
  static constexpr std::chrono::milliseconds kVcdBurstSpell{5000};
  void VcdBurst(VcdBurstKind kind, int requests, std::chrono::seconds retry_after,
                std::chrono::milliseconds spell = kVcdBurstSpell);

  // Wall-clock arrival of every tombstone the management service received.
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> Tombstones() const;

  // Objects of the inventory the agent walks, per type.
  const std::map<object::ObjectType, std::size_t>& Expected() const;

  Transport TransportMode() const;
  FakeVcd& Vcd();
  FakeManagementService& Management();
  FakeVesper& Vesper();

 private:
  struct State;
  explicit Simulator(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillmark::fakes
