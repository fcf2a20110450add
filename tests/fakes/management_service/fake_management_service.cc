#include "fakes/management_service/fake_management_service.h"

#include <algorithm>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "management/wire_format.h"

namespace quillmark::fakes {

using management::Object;
using management::SyncedOrg;

struct FakeManagementService::Impl {
  Options options;
  httplib::Server server;
  int port = 0;
  std::jthread thread;

  std::mutex mutex;
  management::SyncConfigResponse config{std::chrono::seconds(1), 4 * 1024 * 1024, std::chrono::hours(1)};
  std::vector<SyncedOrg> enabled_orgs;
  std::vector<SyncedOrg> disabled_orgs;
  management::SyncObjectsResponse push_answer;
  std::string sso_pattern = "https://console.invalid/sso?user=%s";
  std::map<std::string, std::deque<CannedReply>> expectations;
  std::vector<RecordedCall> calls;
  std::vector<Object> received;
  std::vector<std::string> disabled;

  static std::string Route(const std::string& method, const std::string& path) { return method + " " + path; }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedCall call;
    call.method = req.method;
    call.path = req.path;
    if (call.path.starts_with(options.base_path)) call.path = call.path.substr(options.base_path.size());
    for (const auto& [k, v] : req.params) call.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") call.header.Add(k, v);
    }
    call.body = req.body;

    std::lock_guard lock(mutex);
    calls.push_back(call);
    auto it = expectations.find(Route(call.method, call.path));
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

  // Default answers from the state; the caller holds the lock.
  void Answer(const RecordedCall& call, httplib::Response& res) {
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
      if (!request) return bad_request(request.error().Text());
      for (auto& o : request->items) {
        if (std::find(push_answer.not_synced_ids.begin(), push_answer.not_synced_ids.end(), o.id) ==
            push_answer.not_synced_ids.end()) {
          received.push_back(std::move(o));
        }
      }
      return reply(200, http::Json(push_answer));
    }
    const std::string vcds = "/vcds/";
    if (path.starts_with(vcds)) {
      const auto rest = path.substr(vcds.size());
      const auto slash = rest.find('/');
      const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
      if (call.method == "GET" && tail == "/synced_orgs") {
        const auto flag = call.query.find("is_enabled");
        if (flag == call.query.end()) return bad_request("is_enabled missing");
        management::SyncedOrgs orgs{flag->second == "true" ? enabled_orgs : disabled_orgs};
        return reply(200, http::Json(orgs));
      }
      const std::string prefix = "/synced_orgs/";
      if (call.method == "POST" && tail.starts_with(prefix)) {
        auto update = http::UnmarshalString<management::OrgStatusUpdate>(call.body);
        if (!update || update->action != management::kActionDisable) return bad_request("unknown action");
        const std::string org = tail.substr(prefix.size());
        disabled.push_back(org);
        std::erase_if(enabled_orgs, [&](const SyncedOrg& o) { return o.id == org; });
        return reply(200, http::Json::object());
      }
    }
    if (call.method == "POST" && path == "/sso_link") {
      auto request = http::UnmarshalString<management::SSOLinkRequest>(call.body);
      if (!request || request->user_vcd_id.empty()) return bad_request("user_vcd_id missing");
      std::string link = sso_pattern;
      if (const auto at = link.find("%s"); at != std::string::npos) link.replace(at, 2, request->user_vcd_id);
      return reply(200, http::Json(management::SSOLinkResponse{link}));
    }
    reply(404, http::Json{{"domain", "fake"}, {"code", "NotFound"}, {"message", "no route " + call.method + " " + path}});
  }
};

FakeManagementService::FakeManagementService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<FakeManagementService>> FakeManagementService::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  Impl* raw = impl.get();
  impl->server.set_keep_alive_timeout(1);
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); };
  raw->server.Get(".*", handler);
  raw->server.Post(".*", handler);
  raw->server.Put(".*", handler);
  raw->server.Delete(".*", handler);
  raw->server.Patch(".*", handler);
  if (raw->options.port == 0) {
    raw->port = raw->server.bind_to_any_port(raw->options.host);
  } else {
    raw->port = raw->server.bind_to_port(raw->options.host, raw->options.port) ? raw->options.port : -1;
  }
  if (raw->port <= 0) return core::Fail("fake management service: cannot bind " + raw->options.host);
  raw->thread = std::jthread([raw] { raw->server.listen_after_bind(); });
  // stop() only reaches a server that is already listening.
  for (int i = 0; i < 5000 && !raw->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<FakeManagementService>(new FakeManagementService(std::move(impl)));
}

FakeManagementService::~FakeManagementService() { Stop(); }

void FakeManagementService::Stop() {
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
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

void FakeManagementService::Expect(std::string method, std::string path, CannedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->expectations[Impl::Route(method, path)].push_back(std::move(reply));
}

std::size_t FakeManagementService::PendingExpectations() {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& [route, queue] : impl_->expectations) n += queue.size();
  return n;
}

std::vector<RecordedCall> FakeManagementService::Calls() {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

std::vector<Object> FakeManagementService::ReceivedObjects() {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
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

}  // namespace quillmark::fakes
