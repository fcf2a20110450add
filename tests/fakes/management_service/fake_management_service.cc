/*
 * Runs an HTTP server on its own threads and answers from state that the test sets and reads
 * through the public methods. One thread accepts connections and gives each a worker, which reads
 * requests in turn until the peer closes or Stop() shuts the socket down. Handle() records a
 * request, then tries the bursts, the canned replies and the default answers, in that order. One
 * mutex covers that state, so a test may change or read it while requests run; a second one covers
 * the sockets and threads. Stop() must join these threads before Impl goes, since they work on it
 * through a raw pointer.
 */
#include "fakes/management_service/fake_management_service.h"

#include <utility>  // first: Boost.Asio needs it under C++23

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/clock.h"
#include "core/format.h"
#include "management/wire_format.h"

namespace quillmark::fakes {

using object::Object;
using management::SyncedOrg;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Malformed escapes are kept as they came; the test then sees them.
std::string Unescape(std::string_view text, bool plus_is_space) {
  return core::QueryUnescape(text, plus_is_space).value_or(std::string(text));
}

// The "name" of an object's record (either form, any case of the key's first letter).
std::string RecordName(const Object& o) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which is not
  // an object, so the name comes out empty instead of the worker thread throwing.
  const auto doc = http::Json::parse(object::KeepsRawData(o.Version) ? o.RawData.value_or("") : o.Data, nullptr, false);
  if (!doc.is_object()) return {};
  // The lower-case key wins when both are there: {"Name":"a","name":"b"} gives "b". A value that
  // is not a string is passed over and the next key tried.
  for (const char* key : {"name", "Name"}) {
    if (const auto it = doc.find(key); it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// An answer in the making.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The content type is ignored, because Serve() sets application/json on every response.
  void set_content(std::string text, const char*) { body = std::move(text); }
  void set_header(const std::string& k, const std::string& v) { headers.emplace_back(k, v); }
};

}  // namespace

// `options` and `port` are set before the accept thread starts and not changed afterwards, so they
// are read without a lock.
struct FakeManagementService::Impl {
  Options options;
  asio::io_context io;
  // Must come after `io`, which it is built on; members are destroyed in reverse order, so the
  // acceptor and the sockets go before their context. Calls on them are blocking, so nothing runs
  // `io`.
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread accept_thread;
  // Guards `sockets`, `workers` and `stopped`. Being separate from `mutex`, it lets Stop() shut
  // connections down while a request is being answered.
  std::mutex connections_mutex;
  // Entries stay after their connection ends. The descriptor therefore remains open, and Stop()
  // cannot hit an unrelated one that has reused its number.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;
  bool stopped = false;

  // Guards every field below it. Methods that say the caller holds the lock must not take it
  // again, as std::mutex is not recursive.
  std::mutex mutex;
  management::SyncConfigResponse config{std::chrono::seconds(1), 4 * 1024 * 1024, std::chrono::hours(1)};
  std::vector<SyncedOrg> enabled_orgs;
  std::vector<SyncedOrg> disabled_orgs;
  management::SyncObjectsResponse push_answer;
  std::string sso_pattern = "https://console.invalid/sso?user=%s";
  std::map<std::string, SSORefusal> sso_refusals;
  // Keyed by Route(), for example "POST /sync/objects".
  std::map<std::string, std::deque<CannedReply>> expectations;
  std::map<std::string, int> refusals;  // id: pushes still to refuse it
  // Holds one request at most, which the next parsed push takes and clears.
  std::optional<std::pair<management::ResyncMode, std::optional<std::string>>> resync;
  struct PendingBurst {
    int status;
    int requests;
    std::chrono::seconds retry_after;
    std::string path;
  };
  std::deque<PendingBurst> bursts;
  std::vector<RecordedCall> calls;
  std::vector<Object> received;
  std::map<std::string, Object> latest;
  std::vector<std::string> disabled;
  std::map<std::string, std::chrono::system_clock::time_point> last_disabled;
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> tombstones;
  ManagementSummary summary;
  // Ids accepted per type; Summary() hands out only the sizes of these sets.
  std::map<object::ObjectType, std::set<std::string>> distinct;

  static std::string Route(const std::string& method, const std::string& path) { return method + " " + path; }

  void AcceptLoop() {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      // The lock makes accepting and stopping exclude each other. Either the worker is listed
      // before Stop() takes the list, or `stopped` is seen here and the new connection is dropped,
      // so no worker goes unjoined.
      std::lock_guard lock(connections_mutex);
      if (ec || stopped) return;
      sockets.push_back(socket);
      workers.emplace_back([this, socket] { Serve(*socket); });
    }
  }

  void Serve(tcp::socket& socket) {
    // Lives as long as the connection, because a read may take in bytes of the next request, which
    // the next round needs.
    beast::flat_buffer buffer;
    while (true) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(socket, buffer, req, ec);
      // The normal way out: the peer closed, or Stop() shut the socket down.
      if (ec) break;
      Reply reply;
      Handle(req, reply);
      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      res.set(bhttp::field::content_type, "application/json");
      // Comes after the default content type, so a canned Content-Type replaces it. set()
      // overwrites, so of two headers with the same name the last one is sent.
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Needs the final body, as it derives Content-Length from it; a client on a kept-alive
      // connection finds the end of the answer by that.
      res.prepare_payload();
      bhttp::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    // Only shuts down and does not close, since Stop() may use the same native handle from another
    // thread.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  void Handle(const bhttp::request<bhttp::string_body>& req, Reply& res) {
    RecordedCall call;
    call.method = std::string(req.method_string());
    const std::string_view target(req.target().data(), req.target().size());
    const auto question = target.find('?');
    // Without a "?" `question` is npos and substr() takes the whole target. A plus sign stays a
    // plus in the path, while in the query below it means a space.
    call.path = Unescape(target.substr(0, question), false);
    // A path outside the base path is kept whole, and the routes are then matched against it as it
    // is.
    if (call.path.starts_with(options.base_path)) call.path = call.path.substr(options.base_path.size());
    if (question != std::string_view::npos) {
      std::string_view query = target.substr(question + 1);
      // Cuts first and unescapes afterwards, so an escaped "&" or "=" inside a value does not
      // split it. "a=1&b&a=2" gives a: "1", b: "" and a: "2"; the multimap keeps both values of a.
      while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        call.query.emplace(Unescape(pair.substr(0, eq), true),
                           eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1), true));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
    for (const auto& field : req) {
      call.header.Add(std::string(field.name_string()), std::string(field.value()));
    }
    call.body = req.body();

    // Held until the answer is complete, so requests from several connections are handled one at a
    // time and the order of `calls` is the order in which they changed the state.
    std::lock_guard lock(mutex);
    // Recorded before an answer is chosen, so requests that meet a burst or end in 404 show up in
    // Calls() too.
    calls.push_back(call);
    // Returning here leaves the canned replies untouched: a burst does not use one up.
    if (TakeBurst(call.path, res)) return;
    auto it = expectations.find(Route(call.method, call.path));
    // A used-up queue stays in the map, so finding the route is not enough; with an empty queue
    // the default answer applies again.
    if (it != expectations.end() && !it->second.empty()) {
      CannedReply reply = std::move(it->second.front());
      it->second.pop_front();
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
      return;
    }
    Answer(call, res);
  }

  // An organisation whose object the service takes is synced, enabled again if it
  // was disabled; a deleted one is neither. The caller holds the lock.
  void Synced(const Object& org) {
    // Taken out of both lists first, so a repeated push does not list the organisation twice and a
    // new name replaces the old one. It goes back in at the end of the enabled list.
    std::erase_if(enabled_orgs, [&](const SyncedOrg& o) { return o.id == org.Id; });
    std::erase_if(disabled_orgs, [&](const SyncedOrg& o) { return o.id == org.Id; });
    if (!org.DeletedAt) enabled_orgs.push_back({org.Id, RecordName(org)});
  }

  // The caller holds the lock.
  bool TakeBurst(const std::string& path, Reply& res) {
    // The oldest burst that fits the path wins; those for other paths are skipped and keep their
    // count.
    for (auto it = bursts.begin(); it != bursts.end(); ++it) {
      if (!it->path.empty() && it->path != path) continue;
      res.status = it->status;
      res.set_header("Retry-After", std::to_string(it->retry_after.count()));
      res.set_content(http::MarshalIndent(http::Json{{"domain", "fake"},
                                                     {"code", it->status == 429 ? "TooManyRequests" : "Unavailable"},
                                                     {"message", "the service is busy"}}),
                      "application/json");
      // With requests = 2 the first hit leaves 1 and the second removes the burst. Erasing
      // invalidates `it`, so the loop must be left straight away.
      if (--it->requests <= 0) bursts.erase(it);
      return true;
    }
    return false;
  }

  // Default answers from the state; the caller holds the lock.
  void Answer(const RecordedCall& call, Reply& res) {
    const std::string& path = call.path;
    auto reply = [&res](int status, const http::Json& body) {
      res.status = status;
      res.set_content(http::MarshalIndent(body), "application/json");
    };
    auto bad_request = [&](const std::string& why) {
      reply(400, http::Json{{"domain", "fake"}, {"code", "BadRequest"}, {"message", why}});
    };
    if (call.method == "POST" && path == "/sync/config") return reply(200, http::Json(config));
    if (call.method == "POST" && path == "/sync/objects") {
      auto request = http::UnmarshalString<management::SyncObjectsRequest>(call.body);
      // Leaves before any counter or list is touched, so a malformed push shows only in Calls().
      if (!request) return bad_request(request.error().Text());
      ++(request->items.empty() ? summary.empty_batches : summary.batches);
      const auto arrived = std::chrono::system_clock::now();
      // A copy, so the resync request and the refusals added below go out with this answer only
      // and the standing one stays as set.
      management::SyncObjectsResponse answer = push_answer;
      if (resync) {
        answer.resync = resync->first;
        answer.org_id = resync->second;
        resync.reset();
      }
      for (auto& o : request->items) {
        // Noted before the refusal checks, so a refused tombstone is listed here although the
        // summary does not count it.
        if (o.DeletedAt) tombstones.emplace_back(o.Id, arrived);
        if (const auto refused = refusals.find(o.Id); refused != refusals.end()) {
          answer.not_synced_ids.push_back(o.Id);
          // With 2 pushes set, the first leaves 1, the second removes the entry, and the third
          // push of the object is accepted.
          if (--refused->second <= 0) refusals.erase(refused);
          continue;
        }
        // Looks in the standing answer, not in `answer`. Its ids are refused on every push until
        // SetPushAnswer() changes them, and they are already in `answer`, which began as a copy.
        if (std::find(push_answer.not_synced_ids.begin(), push_answer.not_synced_ids.end(), o.Id) ==
            push_answer.not_synced_ids.end()) {
          ++summary.objects;
          if (o.DeletedAt) ++summary.tombstones;
          distinct[o.Type].insert(o.Id);
          if (o.Type == object::ObjectType::kOrg) Synced(o);
          // Must copy before the next line moves `o` away; the other way round would store a
          // moved-from object.
          latest[o.Id] = o;
          if (options.keep_objects) received.push_back(std::move(o));
        }
      }
      return reply(200, http::Json(answer));
    }
    const std::string vcds = "/vcds/";
    if (path.starts_with(vcds)) {
      // For "/vcds/v1/synced_orgs" the rest is "v1/synced_orgs" and the tail "/synced_orgs". The
      // id itself is not checked: each one sees the same lists.
      const auto rest = path.substr(vcds.size());
      const auto slash = rest.find('/');
      const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
      if (call.method == "GET" && tail == "/synced_orgs") {
        const auto flag = call.query.find("is_enabled");
        if (flag == call.query.end()) return bad_request("is_enabled missing");
        // Any value but "true" selects the disabled list.
        management::SyncedOrgs orgs{flag->second == "true" ? enabled_orgs : disabled_orgs};
        return reply(200, http::Json(orgs));
      }
      const std::string prefix = "/synced_orgs/";
      if (call.method == "POST" && tail.starts_with(prefix)) {
        auto update = http::UnmarshalString<management::OrgStatusUpdate>(call.body);
        if (!update || update->action != management::kActionDisable) return bad_request("unknown action");
        const std::string org = tail.substr(prefix.size());
        // Each call is logged and counted, even for an organisation that is unknown or already
        // disabled; only the time of the last call is kept.
        disabled.push_back(org);
        last_disabled[org] = std::chrono::system_clock::now();
        ++summary.disabled_orgs;
        const auto was = std::find_if(enabled_orgs.begin(), enabled_orgs.end(), [&](const SyncedOrg& o) { return o.id == org; });
        // Copied before the erase below, which invalidates `was`. An organisation that was not
        // enabled gets an empty name, and one already in the disabled list keeps its entry.
        const std::string name = was == enabled_orgs.end() ? std::string() : was->name;
        if (was != enabled_orgs.end()) enabled_orgs.erase(was);
        if (std::none_of(disabled_orgs.begin(), disabled_orgs.end(), [&](const SyncedOrg& o) { return o.id == org; })) {
          disabled_orgs.push_back({org, name});
        }
        return reply(200, http::Json::object());
      }
    }
    if (call.method == "POST" && path == "/sso_link") {
      auto request = http::UnmarshalString<management::SSOLinkRequest>(call.body);
      if (!request || request->user_vcd_id.empty()) return bad_request("user_vcd_id missing");
      const std::string& user = request->user_vcd_id;
      if (const auto refusal = sso_refusals.find(user); refusal != sso_refusals.end()) {
        if (refusal->second == SSORefusal::kUnknownUser) {
          return reply(404, http::Json{{"domain", "sso"},
                                       {"code", "userNotFound"},
                                       {"message", "failed to find the user by VCD ID " + user}});
        }
        return reply(403, http::Json{{"domain", "sso"},
                                     {"code", "notOrgAdmin"},
                                     {"message", "user " + user + " is not an organization administrator"}});
      }
      std::string link = sso_pattern;
      if (const auto at = link.find("%s"); at != std::string::npos) link.replace(at, 2, request->user_vcd_id);
      ++summary.sso_links;
      return reply(200, http::Json(management::SSOLinkResponse{link}));
    }
    // Also reached by a known path with the wrong method, for example GET on "/sync/config".
    reply(404, http::Json{{"domain", "fake"}, {"code", "NotFound"}, {"message", "no route " + call.method + " " + path}});
  }
};

FakeManagementService::FakeManagementService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<FakeManagementService>> FakeManagementService::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Stays valid when `impl` is moved into the returned object, because the move passes on the
  // pointer and not the Impl itself.
  Impl* raw = impl.get();
  boost::system::error_code ec;
  // Takes a numeric address only; a name such as "localhost" is not resolved and fails.
  const auto address = asio::ip::make_address(raw->options.host, ec);
  if (ec) return core::Fail("fake management service: bad host " + raw->options.host);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(raw->options.port));
  raw->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before it worked, so `ec` ends up holding the first failure.
  if (!ec) raw->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) raw->acceptor.bind(endpoint, ec);
  if (!ec) raw->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Fail("fake management service: cannot listen on " + raw->options.host + ": " + ec.message());
  // Read back from the socket, because with port 0 the system picks the number while binding.
  raw->port = raw->acceptor.local_endpoint().port();
  raw->accept_thread = std::thread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<FakeManagementService>(new FakeManagementService(std::move(impl)));
}

FakeManagementService::~FakeManagementService() { Stop(); }

void FakeManagementService::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->connections_mutex);
    // Makes a second call harmless, such as the destructor's after an explicit Stop().
    if (impl_->stopped) return;
    impl_->stopped = true;
    // shutdown() wakes the threads blocked in accept and read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& socket : impl_->sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
    // Moved out to be joined without the lock: the accept thread needs that lock to see `stopped`
    // and leave. No worker can be added once the flag is set, so the list is complete.
    workers = std::move(impl_->workers);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  for (auto& w : workers) w.join();
}

std::string FakeManagementService::Address() const { return fmt::format("http://{}:{}", impl_->options.host, impl_->port); }
int FakeManagementService::Port() const { return impl_->port; }
const std::string& FakeManagementService::BasePath() const { return impl_->options.base_path; }

void FakeManagementService::SetSyncConfig(const management::SyncConfigResponse& config) {
  std::lock_guard lock(impl_->mutex);
  impl_->config = config;
}

void FakeManagementService::SetSyncedOrgs(bool enabled, std::vector<SyncedOrg> orgs) {
  std::lock_guard lock(impl_->mutex);
  (enabled ? impl_->enabled_orgs : impl_->disabled_orgs) = std::move(orgs);
}

void FakeManagementService::SetPushAnswer(management::SyncObjectsResponse answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->push_answer = std::move(answer);
}

void FakeManagementService::SetSSOLinkPattern(std::string pattern) {
  std::lock_guard lock(impl_->mutex);
  impl_->sso_pattern = std::move(pattern);
}

void FakeManagementService::RefuseSSOLink(std::string user_vcd_id, SSORefusal why) {
  std::lock_guard lock(impl_->mutex);
  impl_->sso_refusals[std::move(user_vcd_id)] = why;
}

void FakeManagementService::RefuseObjects(const std::vector<std::string>& ids, int pushes) {
  std::lock_guard lock(impl_->mutex);
  // Overwrites what is left of an earlier refusal of the same id; the counts do not add up.
  for (const auto& id : ids) impl_->refusals[id] = pushes;
}

void FakeManagementService::RequestResync(management::ResyncMode mode, std::optional<std::string> org_id) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier request that no push has picked up yet.
  impl_->resync.emplace(std::move(mode), std::move(org_id));
}

void FakeManagementService::Burst(int status, int requests, std::chrono::seconds retry_after, std::string path) {
  // TakeBurst() answers before it counts down, so an entry with 0 requests would still hit one.
  if (requests <= 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->bursts.push_back({status, requests, retry_after, std::move(path)});
}

void FakeManagementService::Expect(std::string method, std::string path, CannedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->expectations[Impl::Route(method, path)].push_back(std::move(reply));
}

std::size_t FakeManagementService::PendingExpectations() {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  // A test can check for 0 to see that each canned reply was used.
  for (const auto& [route, queue] : impl_->expectations) n += queue.size();
  return n;
}

std::vector<RecordedCall> FakeManagementService::Calls() {
  std::lock_guard lock(impl_->mutex);
  // A copy made under the lock, so the caller can go through it while further requests arrive.
  return impl_->calls;
}

std::vector<Object> FakeManagementService::ReceivedObjects() {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

ManagementSummary FakeManagementService::Summary() {
  std::lock_guard lock(impl_->mutex);
  ManagementSummary out = impl_->summary;
  for (const auto& [type, ids] : impl_->distinct) out.distinct_by_type[type] = ids.size();
  return out;
}

std::map<std::string, Object> FakeManagementService::Intake() {
  std::lock_guard lock(impl_->mutex);
  return impl_->latest;
}

std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> FakeManagementService::Tombstones() {
  std::lock_guard lock(impl_->mutex);
  return impl_->tombstones;
}

std::map<std::string, std::chrono::system_clock::time_point> FakeManagementService::LastDisabled() {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_disabled;
}

std::vector<std::string> FakeManagementService::DisabledOrgs() {
  std::lock_guard lock(impl_->mutex);
  return impl_->disabled;
}

AddressDoer::AddressDoer(std::string address, std::shared_ptr<http::Doer> client)
    : address_(std::move(address)), client_(std::move(client)) {}

core::Result<http::Response> AddressDoer::Do(http::Request request) {
  if (request.url.starts_with("/")) request.url = address_ + request.url;
  return client_->Do(std::move(request));
}

std::shared_ptr<management::ManagementService> NewClientOf(const FakeManagementService& fake) {
  // Address() holds the port chosen in Start(), and the client is given the base path that
  // Handle() takes off again.
  auto doer = std::make_shared<AddressDoer>(fake.Address(), http::NewClient(http::Config{}, "test/1", core::SystemClock()));
  return management::NewManagementService(std::move(doer), fake.BasePath());
}

}  // namespace quillmark::fakes
