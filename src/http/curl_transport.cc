// libcurl transport behind NewCurlTransport.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/format.h"
#include "http/client.h"
#include "http/curl_errors.h"

namespace quillmark::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Name lookups, TLS sessions and cookies are shared; connections are not (a
// connection cache shared between threads is unsafe in libcurl).
class Share {
 public:
  explicit Share(bool cookies) : handle_(curl_share_init()) {
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (cookies) curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* Handle() const { return handle_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* handle_;
  std::array<std::mutex, kLocks> locks_;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// State of the exchange in progress on a handle.
struct Transfer {
  int status = 0;
  Header header;
  bool headers_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool canceled = false;
  std::string body;  // unread response bytes
  std::size_t body_offset = 0;
  std::string request_body;
  std::shared_ptr<BodyStream> upload;
  std::optional<core::Error> upload_error;
  curl_slist* request_headers = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  void Reset() {
    status = 0;
    header = Header();
    headers_done = false;
    finished = false;
    result = CURLE_OK;
    canceled = false;
    body.clear();
    body_offset = 0;
    request_body.clear();
    upload.reset();
    upload_error.reset();
    if (request_headers != nullptr) curl_slist_free_all(request_headers);
    request_headers = nullptr;
    errbuf[0] = '\0';
  }
  ~Transfer() {
    if (request_headers != nullptr) curl_slist_free_all(request_headers);
  }
};

// One easy handle with its own multi handle, whose connection cache keeps the
// handle's connections alive between exchanges.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  bool attached = false;
  Transfer transfer;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (attached) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  void Finish(CURLcode result) {
    transfer.finished = true;
    transfer.result = result;
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer or a redirect came before.
    t.header = Header();
    t.headers_done = false;
    const auto space = line.find(' ');
    t.status = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t.status = t.status * 10 + (line[i] - '0');
      }
    }
    return n;
  }
  if (line.empty()) {
    const bool followed = IsRedirect(t.status) && t.header.Has("Location");
    if (t.status >= 200 && !followed) t.headers_done = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.header.Empty()) {
    // Obsolete line folding: part of the previous value.
    auto entries = t.header.Entries();
    Header folded;
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) folded.Add(entries[i].first, entries[i].second);
    folded.Add(entries.back().first, entries.back().second + " " + std::string(Trim(line)));
    t.header = std::move(folded);
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.header.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.headers_done = true;
  t.body.append(data, size * count);
  return size * count;
}

std::size_t OnUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto n = t.upload->Read(buffer, size * count);
  if (!n) {
    t.upload_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// "Post" from "POST", as in the operation part of a failed exchange's text.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
  });
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

class Pool;

// Drives one slot's multi handle until `done` holds or the exchange ends.
void Pump(Slot& slot, const std::stop_token& stop, const std::function<bool()>& done) {
  Transfer& t = slot.transfer;
  while (!t.finished && !done()) {
    if (stop.stop_requested()) {
      t.canceled = true;
      slot.Finish(CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(slot.multi, &running); mc != CURLM_OK) {
      slot.Finish(CURLE_SEND_ERROR);
      std::snprintf(t.errbuf.data(), t.errbuf.size(), "%s", curl_multi_strerror(mc));
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot.easy) slot.Finish(msg->data.result);
    }
    if (t.finished || done()) return;
    curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
  }
}

// Wakes the slot's poll when the caller's context is cancelled.
class CancelHook {
 public:
  CancelHook(const std::stop_token& stop, CURLM* multi) {
    if (stop.stop_possible()) {
      callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(
          stop, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
    }
  }

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(const Config& config) : config_(config), share_(config.enable_cookies) {}
  ~Pool() { free_.clear(); }

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto slot = std::move(free_.back());
        free_.pop_back();
        return slot;
      }
    }
    return std::make_unique<Slot>();
  }

  void Give(std::unique_ptr<Slot> slot) {
    slot->transfer.Reset();
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(slot));
  }

  const Config& config() const { return config_; }
  CURLSH* share() const { return share_.Handle(); }

 private:
  Config config_;
  Share share_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> free_;
};

class CurlBodyStream final : public BodyStream {
 public:
  CurlBodyStream(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot, std::stop_token stop, std::string op)
      : pool_(std::move(pool)), slot_(std::move(slot)), stop_(std::move(stop)), op_(std::move(op)),
        hook_(std::make_unique<CancelHook>(stop_, slot_->multi)) {}
  ~CurlBodyStream() override { Close(); }

  core::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (!slot_) return core::Fail("read on closed response body");
    Transfer& t = slot_->transfer;
    while (t.body_offset >= t.body.size()) {
      t.body.clear();
      t.body_offset = 0;
      if (t.finished) {
        if (t.canceled) return core::Fail("context canceled");
        if (t.result != CURLE_OK) return core::Fail(CurlError(t.result, t.errbuf.data(), op_));
        return 0;
      }
      Pump(*slot_, stop_, [&t] { return !t.body.empty(); });
    }
    const std::size_t n = std::min(size, t.body.size() - t.body_offset);
    std::memcpy(buffer, t.body.data() + t.body_offset, n);
    t.body_offset += n;
    return n;
  }

  void Close() override {
    if (!slot_) return;
    hook_.reset();
    // An unfinished exchange is abandoned; libcurl closes its connection.
    if (!slot_->transfer.finished) slot_->Finish(CURLE_OK);
    pool_->Give(std::move(slot_));
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  std::stop_token stop_;
  std::string op_;
  std::unique_ptr<CancelHook> hook_;
};

class CurlTransport final : public RoundTripper {
 public:
  CurlTransport(const Config& config, core::Clock& clock) : pool_(std::make_shared<Pool>(config)), clock_(clock) {}

  core::Result<Response> RoundTrip(Request request) override;

 private:
  core::Status Configure(Slot& slot, Request& request, const std::string& op);

  std::shared_ptr<Pool> pool_;
  core::Clock& clock_;
};

core::Status CurlTransport::Configure(Slot& slot, Request& request, const std::string& op) {
  const Config& config = pool_->config();
  CURL* easy = slot.easy;
  Transfer& t = slot.transfer;
  t.Reset();
  curl_easy_reset(easy);

  if (!IsToken(request.method)) {
    return core::Fail(fmt::format("building HTTP request failed: net/http: invalid method {}", core::Quote(request.method)));
  }
  {
    CURLU* parsed = curl_url();
    const CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0);
    char* scheme = nullptr;
    if (uc == CURLUE_OK) curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    const std::string scheme_text = scheme != nullptr ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK) {
      return core::Fail(fmt::format("building HTTP request failed: parse {}: {}", core::Quote(RedactURL(request.url)),
                                    curl_url_strerror(uc)));
    }
    if (scheme_text != "http" && scheme_text != "https") {
      return core::Fail(fmt::format("{}: unsupported protocol scheme {}", op, core::Quote(scheme_text)));
    }
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, config.insecure ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, config.insecure ? 0L : 2L);
  if (!config.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config.ca_file.c_str());
  if (!config.unix_socket_path.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, config.unix_socket_path.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  if (config.enable_cookies) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  if (config.tls_handshake_timeout > core::Duration::zero()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(config.tls_handshake_timeout).count();
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }

  std::optional<core::Duration> limit;
  if (config.timeout > core::Duration::zero()) limit = config.timeout;
  if (request.context.deadline) {
    const core::Duration left = *request.context.deadline - clock_.Now();
    if (!limit || left < *limit) limit = left;
  }
  if (limit) {
    const auto ms = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(*limit).count());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }

  // Method and body. An empty body is sent as no body.
  const std::string& method = request.method;
  const bool has_body = !request.body.empty() || request.body_stream != nullptr;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.body_stream != nullptr) {
      t.upload = request.body_stream;
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnUpload);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    } else if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
      t.request_body = std::move(request.body);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.request_body.data());
    }
  }

  // Headers as given; libcurl's own defaults that the caller did not ask for are
  // suppressed (no form Content-Type, no Accept, no Expect). Only the first
  // User-Agent value goes on the wire.
  curl_slist* list = nullptr;
  bool user_agent_sent = false;
  for (const auto& [name, value] : request.header.Entries()) {
    if (!IsToken(name) || HasLineBreak(value)) {
      curl_slist_free_all(list);
      return core::Fail(fmt::format("building HTTP request failed: net/http: invalid header field {}",
                                    core::Quote(name)));
    }
    if (Header::NameEquals(name, "User-Agent")) {
      if (user_agent_sent) continue;
      user_agent_sent = true;
    }
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!request.header.Has(name)) list = curl_slist_append(list, (std::string(name) + ":").c_str());
  }
  t.request_headers = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  return core::Ok();
}

core::Result<Response> CurlTransport::RoundTrip(Request request) {
  if (ContextDone(request.context, clock_)) return core::Fail(ContextError(request.context, clock_));
  const std::string op = fmt::format("{} {}", OpName(request.method), core::Quote(RedactURL(request.url)));
  auto slot = pool_->Take();
  if (auto st = Configure(*slot, request, op); !st) {
    pool_->Give(std::move(slot));
    return core::Fail(st.error());
  }
  curl_multi_add_handle(slot->multi, slot->easy);
  slot->attached = true;

  Transfer& t = slot->transfer;
  const std::stop_token stop = request.context.stop;
  {
    CancelHook hook(stop, slot->multi);
    if (request.stream) {
      Pump(*slot, stop, [&t] { return t.headers_done; });
    } else {
      Pump(*slot, stop, [] { return false; });
    }
  }
  if (t.finished && (t.canceled || t.result != CURLE_OK)) {
    core::Error error = t.canceled ? ContextError(request.context, clock_)
                        : t.upload_error ? core::Error::Wrap(op, *t.upload_error)
                                         : CurlError(t.result, t.errbuf.data(), op);
    pool_->Give(std::move(slot));
    return core::Fail(std::move(error));
  }

  Response response;
  response.status_code = t.status;
  response.header = std::move(t.header);
  if (!request.stream) {
    response.body = std::move(t.body);
    pool_->Give(std::move(slot));
    return response;
  }
  response.body_stream = std::make_unique<CurlBodyStream>(pool_, std::move(slot), stop, op);
  return response;
}

}  // namespace

std::shared_ptr<RoundTripper> NewCurlTransport(const Config& config, core::Clock& clock) {
  GlobalInit();
  return std::make_shared<CurlTransport>(config, clock);
}

}  // namespace quillmark::http
