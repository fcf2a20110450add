#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "http/client.h"
#include "http/http_types.h"
#include "management/management_service.h"

namespace quillmark::fakes {

// One request as the fake received it. `path` is below the base path ("/sync/objects").
struct RecordedCall {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  http::Header header;
  std::string body;
};

// Counters of what the service took in, cheap to read while pushes go on.
struct ManagementSummary {
  std::size_t batches = 0;          // non-empty pushes answered by default
  std::size_t empty_batches = 0;    // pushes of an empty list (the agent's idle ticks)
  std::size_t objects = 0;          // objects accepted, counting re-pushes
  std::size_t tombstones = 0;       // accepted objects with a deletion time
  std::map<object::ObjectType, std::size_t> distinct_by_type;  // distinct ids accepted, per type
  std::size_t sso_links = 0;        // links issued
  std::size_t disabled_orgs = 0;
};

// Why the service refuses a user a sign-on link.
enum class SSORefusal {
  kUnknownUser,  // the service has no such user: 404, "failed to find the user by VCD ID <id>"
  kNotOrgAdmin,  // the user administers no organisation: 403
};

// An answer given instead of the default one.
struct CannedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The management service on a loopback port, answering the five operations of
// the agent: by default from its state (sync tuning, synced organisations, pushed
// objects, disabled organisations, sign-on links), or with recorded expectations
// that take precedence, first in first out per route. Any other route gets 404 with
// a domain error body. Thread-safe; the destructor stops the server.
class FakeManagementService {
 public:
  struct Options {
    std::string base_path = std::string(management::kBasePath);
    std::string host = "127.0.0.1";
    int port = 0;  // 0: an ephemeral port
    bool keep_objects = true;  // off: only Summary counts them (large inventories)
  };

  static core::Result<std::unique_ptr<FakeManagementService>> Start(Options options);
  static core::Result<std::unique_ptr<FakeManagementService>> Start() { return Start(Options{}); }
  ~FakeManagementService();
  FakeManagementService(const FakeManagementService&) = delete;
  FakeManagementService& operator=(const FakeManagementService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string Address() const;
  int Port() const;
  const std::string& BasePath() const;

  // Default answers.
  void SetSyncConfig(const management::SyncConfigResponse& config);
  // The synced organisations, enabled or disabled. From then on, as the service
  // does: an organisation whose object a push brings is enabled (again), one
  // disabled through the API moves to the disabled list, a deleted one leaves both.
  void SetSyncedOrgs(bool enabled, std::vector<management::SyncedOrg> orgs);
  // Answer to every push (the default accepts everything).
  void SetPushAnswer(management::SyncObjectsResponse answer);
  // Link for a user; "%s" in `pattern` is replaced by the user id.
  void SetSSOLinkPattern(std::string pattern);
  // Sign-on links for `user_vcd_id` are refused from now on, with a domain error body.
  void RefuseSSOLink(std::string user_vcd_id, SSORefusal why);

  // Faults of a busy or recovering service:
  // each of `ids` is left out ("notSynced") by the next `pushes` pushes that carry it;
  void RefuseObjects(const std::vector<std::string>& ids, int pushes);
  // the next push answer asks for a resynchronisation;
  void RequestResync(management::ResyncMode mode, std::optional<std::string> org_id = std::nullopt);
  // the next `requests` requests (on `path` below the base path; empty: any) get
  // `status` with "Retry-After" in seconds. Bursts apply before expectations.
  void Burst(int status, int requests, std::chrono::seconds retry_after, std::string path = {});

  // The next call of `method` on `path` (below the base path) gets `reply`.
  void Expect(std::string method, std::string path, CannedReply reply);
  std::size_t PendingExpectations();

  std::vector<RecordedCall> Calls();
  // Every object pushed and accepted, in arrival order.
  std::vector<object::Object> ReceivedObjects();
  // The latest accepted version of every object, by id (tombstones included).
  std::map<std::string, object::Object> Intake();
  // Every tombstone that reached the push handler (taken or refused), with the
  // wall-clock time it arrived, in arrival order.
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> Tombstones();
  // Organisation ids disabled through the API, in arrival order.
  std::vector<std::string> DisabledOrgs();
  // When each organisation was last disabled through the API (wall clock).
  std::map<std::string, std::chrono::system_clock::time_point> LastDisabled();
  ManagementSummary Summary();

  void Stop();

 private:
  struct Impl;
  explicit FakeManagementService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A Doer that sends requests with a path-only URL to `address` + path over a
// plain client; full URLs pass unchanged. Stands in for the agent-core client.
class AddressDoer final : public http::Doer {
 public:
  AddressDoer(std::string address, std::shared_ptr<http::Doer> client);
  core::Result<http::Response> Do(http::Request request) override;

 private:
  std::string address_;
  std::shared_ptr<http::Doer> client_;
};

// The real management service client, reaching `fake` over a plain HTTP client.
std::shared_ptr<management::ManagementService> NewClientOf(const FakeManagementService& fake);

}  // namespace quillmark::fakes
