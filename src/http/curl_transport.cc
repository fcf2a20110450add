// The libcurl engine behind NewTransport (and NewCurlTransport).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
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
#include <openssl/ssl.h>

#include "core/format.h"
#include "core/strings.h"
#include "http/client.h"
#include "http/curl_errors.h"
#include "http/transport.h"
#include "http/url.h"

namespace quillmark::http {
namespace {

// Carries out HTTP exchanges with libcurl for the engine that NewTransport returns. An exchange
// takes a slot from the pool, configures its easy handle and lets Pump drive the slot's multi
// handle while the callbacks fill the slot's Transfer. A buffered answer is moved out of the
// Transfer and the slot goes back at once; a streamed one keeps the slot inside the body stream
// until that is closed. Slots share name lookups, and optionally TLS sessions and cookies, through
// a lock-guarded share handle. Giving a slot back wipes its Transfer, so errors and results must
// be read first, and libcurl's global set-up has to precede the first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Name lookups, TLS sessions and cookies are shared; connections are not (a
// connection cache shared between threads is unsafe in libcurl).
class Share {
 public:
  // Locking is installed before the first kind of data is shared. The share handle keeps this
  // object's address as callback data, which is why the class can be neither copied nor assigned.
  Share(bool sessions, bool cookies) : handle_(curl_share_init()) {
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (sessions) curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (cookies) curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* Handle() const { return handle_; }

 private:
  // The access mode is ignored, so even shared reads take the lock exclusively. There is one mutex
  // for each kind of data, so a name lookup does not wait for the cookie jar.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  // CURL_LOCK_DATA_LAST is greater than every real kind, so the modulo in the callbacks leaves the
  // index unchanged and merely keeps it inside the array.
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* handle_;
  std::array<std::mutex, kLocks> locks_;
};

// Marks an SSL connection whose peer check has passed, so a reused connection
// is not checked again while a new or resumed one always is.
int CheckedIndex() {
  // Allocated once for the process. Setting and reading the mark must use the same index, or a
  // checked connection would look unchecked.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// State of the exchange in progress on a handle.
struct Transfer {
  // Points into the Pool's options. Reset leaves it alone; ResetHandle sets it before the
  // callbacks can run.
  const TransportOptions* options = nullptr;
  int status = 0;
  Header header;
  // Set by the blank line after a status of 200 or more, or by the first body bytes. It ends the
  // wait of a streaming exchange and switches the header deadline off.
  bool headers_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Set when the caller's stop token fired, so that the outcome is reported as a cancellation
  // instead of a libcurl failure.
  bool canceled = false;
  std::string body;  // unread response bytes
  // Bytes of body before this offset have already been handed to the reader.
  std::size_t body_offset = 0;
  std::size_t body_bytes = 0;  // decoded bytes received in all
  long header_bytes = 0;
  // The last header line, kept open for folded continuation lines.
  std::optional<std::pair<std::string, std::string>> open_header;
  std::optional<core::TimePoint> header_deadline;
  std::string request_body;
  std::shared_ptr<BodyStream> upload;
  // Makes a new stream of the same body, for a rewind when the current stream cannot seek.
  std::function<core::Result<std::shared_ptr<BodyStream>>()> get_body;
  std::optional<core::Error> upload_error;
  // Our own reason for aborting (a hook, a limit), preferred over libcurl's.
  std::string failure;
  TransportErrorClass failure_class = TransportErrorClass::kOther;
  // libcurl keeps pointers to these lists without copying them, so they must live until the
  // exchange is over.
  std::vector<curl_slist*> lists;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // Takes ownership and hands the same pointer back, so the call can sit inside a
  // curl_easy_setopt. A null list is passed through and not recorded.
  curl_slist* Keep(curl_slist* list) {
    if (list != nullptr) lists.push_back(list);
    return list;
  }
  void Reset() {
    status = 0;
    header = Header();
    headers_done = false;
    finished = false;
    result = CURLE_OK;
    canceled = false;
    body.clear();
    body_offset = 0;
    body_bytes = 0;
    header_bytes = 0;
    open_header.reset();
    header_deadline.reset();
    request_body.clear();
    upload.reset();
    get_body = nullptr;
    upload_error.reset();
    failure.clear();
    failure_class = TransportErrorClass::kOther;
    for (curl_slist* l : lists) curl_slist_free_all(l);
    lists.clear();
    errbuf[0] = '\0';
  }
  ~Transfer() {
    for (curl_slist* l : lists) curl_slist_free_all(l);
  }
};

// One easy handle with its own multi handle, whose connection cache keeps the
// handle's connections alive between exchanges.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // True while the easy handle is inside the multi handle. It keeps Finish and the destructor from
  // removing the handle twice.
  bool attached = false;
  bool cookie_engine = false;
  Transfer transfer;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // The easy handle leaves the multi handle before either is cleaned up. The transfer member is
  // destroyed after this body, so the error buffer and lists that libcurl points to outlive the
  // easy handle.
  ~Slot() {
    if (attached) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  // Records the outcome and detaches the easy handle, which ends a running transfer. The multi
  // handle survives with its connection cache, so the slot can serve another exchange.
  void Finish(CURLcode result) {
    transfer.finished = true;
    transfer.result = result;
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }
};

// Called by libcurl once per header line. Any return value other than n makes libcurl abort the
// transfer, and the reason left in failure then takes precedence over libcurl's own text.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.header_bytes += static_cast<long>(n);
  // The count runs over the whole exchange, so interim answers use up the same allowance as the
  // final one. A limit of zero or less means no limit.
  if (t.options->max_response_header_bytes > 0 && t.header_bytes > t.options->max_response_header_bytes) {
    t.failure = "server response headers exceeded the limit";
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && t.open_header) {
    // Obsolete line folding: part of the previous value.
    t.open_header->second += ' ';
    t.open_header->second += core::TrimSpace(line);
    return n;
  }
  // A header is added only when the next line shows that it is complete. For "X-A: one" followed
  // by "  two", the second line extends the open value to "one two", and the blank line at the end
  // of the block then stores it.
  if (t.open_header) {
    t.header.Add(std::move(t.open_header->first), std::move(t.open_header->second));
    t.open_header.reset();
  }
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer came before.
    t.header = Header();
    t.headers_done = false;
    const auto space = line.find(' ');
    t.status = 0;
    if (space != std::string_view::npos) {
      // Reads digits up to the first other character: "HTTP/1.1 204 No Content" gives 2, 20, then
      // 204. A status line without a space leaves 0.
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t.status = t.status * 10 + (line[i] - '0');
      }
    }
    return n;
  }
  if (line.empty()) {
    // The blank line after an interim answer such as 103 does not count as the end of the headers,
    // so a streaming caller keeps waiting for the final status.
    if (t.status >= 200) t.headers_done = true;
    return n;
  }
  // Splits at the first colon, so later ones stay in the value: "X-Peer: a:80" becomes "X-Peer"
  // and "a:80". A line without a colon is skipped without failing the exchange.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.open_header.emplace(std::string(core::TrimSpace(line.substr(0, colon))),
                        std::string(core::TrimSpace(line.substr(colon + 1))));
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.headers_done = true;
  t.body_bytes += n;
  // Checked before the chunk is stored. With a limit of 100 and 90 bytes received, a chunk of 20
  // makes 110 and is refused whole; the earlier 90 stay in body, where a streaming reader still
  // gets them before the error.
  if (t.options->max_body_bytes > 0 && t.body_bytes > t.options->max_body_bytes) {
    t.failure = fmt::format("response body exceeds the limit of {} bytes", t.options->max_body_bytes);
    return 0;
  }
  t.body.append(data, n);
  return n;
}

std::size_t OnUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto n = t.upload->Read(buffer, size * count);
  // The stream's own error is kept for FailureOf, since libcurl would report just an aborted
  // callback. A read of 0 bytes tells libcurl that the body has ended.
  if (!n) {
    t.upload_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// libcurl rewinds the body when it must send the request again, as on a kept
// connection that the server had closed meanwhile.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (auto* seekable = dynamic_cast<SeekableBodyStream*>(t.upload.get())) {
    return seekable->Seek(offset, SEEK_SET) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
  // A replacement stream begins at the start of the body, so it can serve a rewind to 0 and no
  // other offset.
  if (offset != 0 || !t.get_body) return CURL_SEEKFUNC_CANTSEEK;
  auto fresh = t.get_body();
  if (!fresh) {
    t.upload_error = fresh.error();
    return CURL_SEEKFUNC_FAIL;
  }
  t.upload = std::move(*fresh);
  return CURL_SEEKFUNC_OK;
}

// libcurl calls this with the SSL_CTX of a new connection before the handshake, so what the hook
// sets applies to that handshake. A failing hook stops the connection.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (auto st = t.options->tls.configure(ssl_ctx); !st) {
    t.failure = st.error().Text();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// Runs once the connection stands, TLS handshake included, and before the request is sent, so a
// peer that fails the check never receives the request. libcurl calls it for reused connections
// too, hence the mark on the SSL object.
int OnPrereq(void* user, char*, char*, int, int) {
  auto& slot = *static_cast<Slot*>(user);
  Transfer& t = slot.transfer;
  curl_tlssessioninfo* info = nullptr;
  // Without TLS information the peer cannot be checked, so the exchange is refused rather than let
  // through.
  if (curl_easy_getinfo(slot.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr) {
    t.failure = "TLS peer checks: no TLS information for the connection";
    t.failure_class = TransportErrorClass::kCertificate;
    return CURL_PREREQFUNC_ABORT;
  }
  if (info->internals == nullptr) return CURL_PREREQFUNC_OK;  // no TLS on this connection
  if (info->backend != CURLSSLBACKEND_OPENSSL) {
    // The checks read OpenSSL's session: with another back-end they could not run.
    t.failure = "TLS peer checks need the OpenSSL back-end of libcurl";
    t.failure_class = TransportErrorClass::kCertificate;
    return CURL_PREREQFUNC_ABORT;
  }
  auto* ssl = static_cast<SSL*>(info->internals);
  if (SSL_get_ex_data(ssl, CheckedIndex()) != nullptr) return CURL_PREREQFUNC_OK;
  if (auto st = t.options->tls.check_peer(ssl); !st) {
    t.failure = st.error().Text();
    t.failure_class = TransportErrorClass::kCertificate;
    return CURL_PREREQFUNC_ABORT;
  }
  // Only the address matters: any non-null pointer says that the check has passed. The mark is set
  // after success, so a refused connection stays unmarked.
  static char mark;
  SSL_set_ex_data(ssl, CheckedIndex(), &mark);
  return CURL_PREREQFUNC_OK;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // The range test must come first: strchr also finds the terminating NUL, and control
    // characters, spaces and non-ASCII bytes have to be refused anyway. "X-Trace" passes, while "X
    // Trace" fails at the space.
    return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
  });
}

bool HasLineBreak(std::string_view s) {
  // The explicit length 3 makes the NUL part of the searched set; a plain literal would end before
  // it. A line break inside a value would otherwise begin a header line of its own.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Maps a TLS protocol number to libcurl's lower bound: 0x0303 allows TLS 1.2 and later. Any other
// number, zero included, leaves the choice to libcurl.
long SslVersion(std::uint16_t code) {
  switch (code) {
    case 0x0301: return CURL_SSLVERSION_TLSv1_0;
    case 0x0302: return CURL_SSLVERSION_TLSv1_1;
    case 0x0303: return CURL_SSLVERSION_TLSv1_2;
    case 0x0304: return CURL_SSLVERSION_TLSv1_3;
    default: return CURL_SSLVERSION_DEFAULT;
  }
}

// Rounds up and never gives less than 1, because libcurl reads a timeout of 0 as no limit or as
// its default. 1500 microseconds become 2 ms, and a duration already in the past becomes 1 ms.
long Millis(core::Duration d) {
  return static_cast<long>(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

// Drives one slot's multi handle until `done` holds or the exchange ends.
void Pump(Slot& slot, const std::stop_token& stop, core::Clock& clock, const std::function<bool()>& done) {
  Transfer& t = slot.transfer;
  while (!t.finished && !done()) {
    if (stop.stop_requested()) {
      t.canceled = true;
      slot.Finish(CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    // The longest sleep between two rounds. A nearer header deadline shortens it: with 250 ms left
    // the poll waits 250 ms, with 5 s left it stays at 1000.
    int wait_ms = 1000;
    if (t.header_deadline && !t.headers_done) {
      const core::Duration left = *t.header_deadline - clock.Now();
      if (left <= core::Duration::zero()) {
        t.failure = "timeout awaiting response headers";
        t.failure_class = TransportErrorClass::kTimeout;
        slot.Finish(CURLE_OPERATION_TIMEDOUT);
        return;
      }
      wait_ms = static_cast<int>(std::min<long>(wait_ms, Millis(left)));
    }
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(slot.multi, &running); mc != CURLM_OK) {
      slot.Finish(CURLE_SEND_ERROR);
      // FailureOf passes this buffer to CurlError as the detail, so the multi handle's message
      // reaches the caller.
      std::snprintf(t.errbuf.data(), t.errbuf.size(), "%s", curl_multi_strerror(mc));
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &queued)) {
      // The result is read from the message before Finish removes the handle, since libcurl may
      // invalidate the message on removal.
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot.easy) slot.Finish(msg->data.result);
    }
    if (t.finished || done()) return;
    // Sleeps until there is socket activity, a libcurl timer is due, the wait runs out or
    // CancelHook wakes it. The loop then looks at the stop token first.
    curl_multi_poll(slot.multi, nullptr, 0, wait_ms, nullptr);
  }
}

// Wakes the slot's poll when the caller's context is cancelled.
class CancelHook {
 public:
  // curl_multi_wakeup may be called from another thread, so the callback touches nothing else of
  // the slot. Without the hook, a cancellation during a quiet poll would go unnoticed for up to a
  // second. A token that can never be stopped needs no callback.
  CancelHook(const std::stop_token& stop, CURLM* multi) {
    if (stop.stop_possible()) {
      callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(
          stop, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
    }
  }

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

class Pool {
 public:
  explicit Pool(TransportOptions options)
      : options_(std::move(options)), share_(options_.tls_session_cache, options_.cookies) {}
  // Easy handles must be gone before the share handle they use, because libcurl refuses to clean
  // up a share that is still in use.
  ~Pool() { free_.clear(); }

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        // Last in, first out: the slot returned most recently, with the freshest connections, is
        // used first.
        auto slot = std::move(free_.back());
        free_.pop_back();
        return slot;
      }
    }
    return std::make_unique<Slot>();
  }

  // Wipes the transfer before the slot becomes visible to other threads, so references into it
  // must not be used after this call. With a limit of 4, a fifth idle slot is destroyed along with
  // its connections; a limit of zero or less keeps them all.
  void Give(std::unique_ptr<Slot> slot) {
    slot->transfer.Reset();
    std::lock_guard lock(mutex_);
    if (options_.max_idle_handles > 0 && free_.size() >= static_cast<std::size_t>(options_.max_idle_handles)) return;
    free_.push_back(std::move(slot));
  }

  const TransportOptions& options() const { return options_; }
  CURLSH* share() const { return share_.Handle(); }

 private:
  TransportOptions options_;
  Share share_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> free_;
};

// "<op>: <text>", or the text alone when the engine leaves the operation to its caller.
std::string Prefixed(const TransportOptions& options, std::string_view op, std::string_view text) {
  if (!options.prefix_errors) return std::string(text);
  return fmt::format("{}: {}", op, text);
}

// Looks for the most specific cause first: a reason recorded by our own callbacks, then the error
// of the upload stream, then libcurl's result with its error buffer. It must run before the slot
// is given back, which clears all three.
core::Error FailureOf(const Transfer& t, std::string_view op) {
  const TransportOptions& options = *t.options;
  const std::string_view prefix = options.prefix_errors ? op : std::string_view();
  if (!t.failure.empty()) {
    return core::Error::WithKind(Prefixed(options, op, t.failure),
                                 std::make_shared<TransportError>(t.failure_class, static_cast<int>(t.result)));
  }
  if (t.upload_error) return options.prefix_errors ? core::Error::Wrap(std::string(op), *t.upload_error) : *t.upload_error;
  return CurlError(t.result, t.errbuf.data(), prefix);
}

// Owns the slot for as long as the body is being read. The shared pointer keeps the pool, and with
// it the options and the share handle, alive even if the engine is gone by then.
class CurlBodyStream final : public BodyStream {
 public:
  CurlBodyStream(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot, std::stop_token stop, core::Clock& clock,
                 std::string op)
      : pool_(std::move(pool)), slot_(std::move(slot)), stop_(std::move(stop)), clock_(clock), op_(std::move(op)),
        hook_(std::make_unique<CancelHook>(stop_, slot_->multi)) {}
  ~CurlBodyStream() override { Close(); }

  core::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (!slot_) return core::Fail("read on closed response body");
    Transfer& t = slot_->transfer;
    // Buffered bytes are handed out before any failure is reported. With 10 bytes buffered and a
    // size of 4, the calls give 4, 4 and 2; the next one pumps for more. A result of 0 after a
    // successful exchange marks the end.
    while (t.body_offset >= t.body.size()) {
      t.body.clear();
      t.body_offset = 0;
      if (t.finished) {
        if (t.canceled) return core::Fail("context canceled");
        if (t.result != CURLE_OK) return core::Fail(FailureOf(t, op_));
        return 0;
      }
      Pump(*slot_, stop_, clock_, [&t] { return !t.body.empty(); });
    }
    const std::size_t n = std::min(size, t.body.size() - t.body_offset);
    std::memcpy(buffer, t.body.data() + t.body_offset, n);
    t.body_offset += n;
    return n;
  }

  void Close() override {
    if (!slot_) return;
    // The hook goes first: destroying a stop callback waits for one that is running on another
    // thread, so no wakeup can reach the multi handle after the slot has moved on to another
    // exchange.
    hook_.reset();
    // An unfinished exchange is abandoned; libcurl closes its connection.
    if (!slot_->transfer.finished) slot_->Finish(CURLE_OK);
    pool_->Give(std::move(slot_));
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  std::stop_token stop_;
  core::Clock& clock_;
  std::string op_;
  // Declared last because its initializer uses stop_ and slot_.
  std::unique_ptr<CancelHook> hook_;
};

class Engine final : public RoundTripper {
 public:
  Engine(TransportOptions options, core::Clock& clock)
      : pool_(std::make_shared<Pool>(std::move(options))), clock_(clock) {}

  core::Result<Response> RoundTrip(Request request) override {
    const TransportOptions& options = pool_->options();
    if (!options.follow_redirects) return Exchange(std::move(request));
    // Each call of the lambda is a complete exchange, with a slot and a configuration of its own.
    return FollowRedirects([this](Request r) { return Exchange(std::move(r)); }, std::move(request),
                           options.check_redirect);
  }

 private:
  core::Result<Response> Exchange(Request request);
  core::Status Configure(Slot& slot, Request& request, const std::string& op);

  std::shared_ptr<Pool> pool_;
  core::Clock& clock_;
};

// A handle set back to libcurl's defaults for a new exchange.
void ResetHandle(Slot& slot, const TransportOptions& options) {
  slot.transfer.Reset();
  slot.transfer.options = &options;
  // curl_easy_reset drops the list of cookie files without freeing it (7.88);
  // clearing it first keeps the shared jar and frees the list.
  if (slot.cookie_engine) curl_easy_setopt(slot.easy, CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(slot.easy);
}

// The request's method, URL and headers as HTTP allows them; gives the parsed URL.
core::Result<Url> CheckRequest(const Request& request, const TransportOptions& options, std::string_view op) {
  if (!IsToken(request.method)) {
    return core::Fail(fmt::format("building HTTP request failed: net/http: invalid method {}", core::Quote(request.method)));
  }
  auto url = ParseUrl(request.url);
  if (!url) {
    return core::Fail(fmt::format("building HTTP request failed: parse {}: {}", core::Quote(RedactURL(request.url)),
                                  url.error().Text()));
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return core::Fail(Prefixed(options, op, fmt::format("unsupported protocol scheme {}", core::Quote(url->scheme))));
  }
  for (const auto& [name, value] : request.header.Entries()) {
    if (!IsToken(name) || HasLineBreak(value)) {
      return core::Fail(fmt::format("building HTTP request failed: net/http: invalid header field {}",
                                    core::Quote(name)));
    }
  }
  return url;
}

// The URL handed to libcurl. With a server name of its own, that name is sent
// and verified while the connection goes to the real host, whose name then
// travels in "Host" (added to `headers` unless the caller set one).
std::string TargetUrl(Slot& slot, const Url& url, const Request& request, const TransportOptions& options,
                      curl_slist*& headers) {
  // Nothing needs renaming for plain HTTP, or when the server name is unset or equals the host.
  if (url.scheme != "https" || options.server_name.empty() || options.server_name == url.host) return request.url;
  const std::string port = url.port.empty() ? "443" : url.port;
  Url renamed = url;
  renamed.host = options.server_name;
  // With server name "front.test" and a URL for "real.test" on port 8443, the entry reads
  // "front.test:8443:real.test:8443": requests for the first pair connect to the second. The port
  // falls back to 443 when the URL names none.
  curl_slist* connect_to = slot.transfer.Keep(
      curl_slist_append(nullptr, fmt::format("{}:{}:{}:{}", options.server_name, port, url.host, port).c_str()));
  curl_easy_setopt(slot.easy, CURLOPT_CONNECT_TO, connect_to);
  if (!request.header.Has("Host")) headers = curl_slist_append(headers, ("Host: " + url.HostPort()).c_str());
  return renamed.String();
}

void SetCallbacksAndConnections(Slot& slot, const std::string& target, CURLSH* share,
                                const TransportOptions& options) {
  CURL* easy = slot.easy;
  Transfer& t = slot.transfer;
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed in RoundTrip, where check_redirect applies; libcurl must return the 3xx
  // answer as it is.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Otherwise a proxy's answer to CONNECT would pass through OnHeader, and its 200 and blank line
  // would look like the end of the real response headers.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (options.http1_only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!options.keep_alive) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // libcurl takes whole seconds here, so 2500 ms becomes 2. A shorter setting than one second is
  // not passed on and leaves libcurl's default in force.
  if (options.idle_timeout >= std::chrono::seconds(1)) {
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count()));
  }
  // libcurl also decodes the answer, so OnBody receives and counts the unpacked bytes.
  if (options.compression) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
}

void SetTls(Slot& slot, const TransportOptions& options) {
  CURL* easy = slot.easy;
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, SslVersion(options.min_tls_version));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options.insecure ? 0L : 1L);
  // The value 2 demands that the certificate matches the host name in the URL, which is the
  // configured server name when TargetUrl has replaced it.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options.insecure ? 0L : 2L);
  if (options.roots_from_hooks) {
    // libcurl adds its default bundle after the context hook has run; without
    // these every public authority would be trusted beside the given roots.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (!options.ca_file.empty()) {
    // The file replaces the system's roots: libcurl would otherwise still search its default folder.
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, options.tls_session_cache ? 1L : 0L);
  if (options.tls.configure) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslCtx);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &slot.transfer);
  }
  // The peer hook is left out in insecure mode, along with libcurl's own certificate checks.
  if (options.tls.check_peer && !options.insecure) {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &slot);
  }
}

// Where connections go: the Unix socket, a proxy (never for loopback), and the cookie jar.
void SetRoute(Slot& slot, const Url& url, const Request& request, const TransportOptions& options) {
  CURL* easy = slot.easy;
  if (!options.unix_socket_path.empty()) curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket_path.c_str());
  if (!options.unix_socket_path.empty() || IsLoopbackHost(url.host)) {
    // The asterisk turns proxies off for all hosts, including those libcurl would take from
    // environment variables.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  } else if (options.proxy) {
    const std::string proxy = options.proxy(request);
    // libcurl copies string options, so the local string may go out of scope afterwards.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  }
  if (!options.proxy_connect_header.Empty()) {
    curl_slist* proxy_headers = nullptr;
    for (const auto& [k, v] : options.proxy_connect_header.Entries()) {
      proxy_headers = curl_slist_append(proxy_headers, (k + ": " + v).c_str());
    }
    // Separate lists keep these headers on the CONNECT request to the proxy and the ordinary ones
    // on the request to the server.
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, slot.transfer.Keep(proxy_headers));
  }
  if (options.cookies) {
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    // Remembered on the slot, not in the transfer, because ResetHandle needs it at the start of
    // the next exchange, after the transfer has been cleared.
    slot.cookie_engine = true;
  }
}

// The engine's time limits, the whole exchange's cut to the caller's deadline.
void SetTimeLimits(Slot& slot, const Request& request, const TransportOptions& options, core::Clock& clock) {
  CURL* easy = slot.easy;
  if (options.connect_timeout > core::Duration::zero()) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(options.connect_timeout));
  }
  std::optional<core::Duration> limit;
  if (options.timeout > core::Duration::zero()) limit = options.timeout;
  if (request.context.deadline) {
    const core::Duration left = *request.context.deadline - clock.Now();
    // The shorter limit wins: with a timeout of 30 s and a deadline 12 s away, libcurl gets 12000
    // ms. A deadline that has just passed gives 1 ms through Millis, not 0, which would lift the
    // limit.
    if (!limit || left < *limit) limit = left;
  }
  if (limit) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(*limit));
  if (options.stall_timeout >= std::chrono::seconds(1)) {
    // Together with the next option this aborts a transfer that stays below one byte per second
    // for the whole stall time.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options.stall_timeout).count()));
  }
  if (options.response_header_timeout > core::Duration::zero()) {
    // Counted from configuration, so name lookup, connecting and sending the request use up this
    // time too. Pump enforces it.
    slot.transfer.header_deadline = clock.Now() + options.response_header_timeout;
  }
}

// An empty body is sent as no body; a bodiless POST, PUT or PATCH still says
// "Content-Length: 0". The request's body moves into the transfer.
void SetMethodAndBody(Slot& slot, Request& request) {
  CURL* easy = slot.easy;
  Transfer& t = slot.transfer;
  const std::string& method = request.method;
  const bool has_body = !request.body.empty() || request.body_stream != nullptr;
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (method == "GET" && !has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  // This replaces just the method word; the options below decide whether a body is sent. A DELETE
  // without a body thus goes out in the form of a GET, while a PATCH takes the form of a POST.
  if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (request.body_stream != nullptr) {
    t.upload = request.body_stream;
    t.get_body = request.get_body;
    // A length of -1 tells libcurl that the size is unknown, as when the caller gave no
    // Content-Length.
    curl_off_t length = -1;
    if (const std::string given = request.header.Get("Content-Length"); !given.empty()) {
      length = static_cast<curl_off_t>(std::strtoll(given.c_str(), nullptr, 10));
    }
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnUpload);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &OnSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
  } else if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
    // libcurl does not copy POSTFIELDS, and a streamed answer can outlive the request. The body
    // therefore moves into the transfer first, and its address is taken after the move.
    t.request_body = std::move(request.body);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.request_body.data());
  }
}

// Headers as given, after those in `headers`; libcurl's own defaults that the
// caller did not ask for are suppressed (no form Content-Type, no Accept, no
// Expect). Only the first User-Agent value goes on the wire; libcurl writes
// Content-Length itself.
void SetHeaders(Slot& slot, const Request& request, const TransportOptions& options, curl_slist* headers) {
  bool user_agent_sent = false;
  for (const auto& [name, value] : request.header.Entries()) {
    if (Header::NameEquals(name, "Content-Length")) continue;
    if (Header::NameEquals(name, "User-Agent")) {
      if (user_agent_sent) continue;
      user_agent_sent = true;
    }
    // In libcurl's list syntax "Name;" sends a header with an empty value, whereas "Name:" removes
    // the header. The suppression of defaults below relies on the second form.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  for (const char* name : {"Accept", "Content-Type"}) {
    if (!request.header.Has(name)) headers = curl_slist_append(headers, (std::string(name) + ":").c_str());
  }
  // A positive timeout leaves libcurl free to send its own "Expect: 100-continue" and limits the
  // wait for the interim answer.
  if (options.expect_continue_timeout > core::Duration::zero()) {
    curl_easy_setopt(slot.easy, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(options.expect_continue_timeout));
  } else if (!request.header.Has("Expect")) {
    headers = curl_slist_append(headers, "Expect:");
  }
  // From here on the transfer owns the list, including a Host line that TargetUrl may have put at
  // its head.
  curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, slot.transfer.Keep(headers));
}

core::Status Engine::Configure(Slot& slot, Request& request, const std::string& op) {
  const TransportOptions& options = pool_->options();
  // Must come first: the later steps store lists, the body and the header deadline in the
  // transfer, and a reset after them would wipe these.
  ResetHandle(slot, options);
  auto url = CheckRequest(request, options, op);
  if (!url) return core::Fail(url.error());
  // Nobody owns this list until SetHeaders hands it to the transfer, so an early return between
  // TargetUrl and SetHeaders would leak it.
  curl_slist* headers = nullptr;
  const std::string target = TargetUrl(slot, *url, request, options, headers);
  SetCallbacksAndConnections(slot, target, pool_->share(), options);
  SetTls(slot, options);
  SetRoute(slot, *url, request, options);
  SetTimeLimits(slot, request, options, clock_);
  SetMethodAndBody(slot, request);
  SetHeaders(slot, request, options, headers);
  return core::Ok();
}

core::Result<Response> Engine::Exchange(Request request) {
  // An exchange whose context is already cancelled or past its deadline ends here, without taking
  // a slot.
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
    // The scope ends the hook before the slot is given back or passed to a body stream, which
    // installs a hook of its own.
    CancelHook hook(stop, slot->multi);
    if (request.stream) {
      // A streaming exchange stops pumping once the headers are in. Body bytes that arrived in the
      // same round stay in the transfer for the first Read.
      Pump(*slot, stop, clock_, [&t] { return t.headers_done; });
    } else {
      Pump(*slot, stop, clock_, [] { return false; });
    }
  }
  if (t.finished && (t.canceled || t.result != CURLE_OK)) {
    // Built before Give, which clears the transfer that the text comes from.
    core::Error error = t.canceled ? ContextError(request.context, clock_) : FailureOf(t, op);
    pool_->Give(std::move(slot));
    return core::Fail(std::move(error));
  }

  Response response;
  response.status_code = t.status;
  response.header = std::move(t.header);
  if (!request.stream) {
    // Moved out before Give resets the transfer; the reset would otherwise discard the body.
    response.body = std::move(t.body);
    pool_->Give(std::move(slot));
    return response;
  }
  response.body_stream = std::make_unique<CurlBodyStream>(pool_, std::move(slot), stop, clock_, op);
  return response;
}

}  // namespace

// The clock is kept by reference in the engine and its body streams, so it must outlive both.
// Global set-up comes first because constructing the engine already creates a share handle.
std::shared_ptr<RoundTripper> NewTransport(TransportOptions options, core::Clock& clock) {
  GlobalInit();
  return std::make_shared<Engine>(std::move(options), clock);
}

std::shared_ptr<RoundTripper> NewCurlTransport(const Config& config, core::Clock& clock) {
  TransportOptions options;
  options.insecure = config.insecure;
  options.ca_file = config.ca_file;
  options.unix_socket_path = config.unix_socket_path;
  options.cookies = config.enable_cookies;
  // libcurl applies this limit to the whole connection phase, so name lookup and the TCP connect
  // count against the handshake timeout as well.
  options.connect_timeout = config.tls_handshake_timeout;
  options.timeout = config.timeout;
  // Without a time limit, a peer that stops sending must not hold the call forever.
  if (config.timeout <= core::Duration::zero()) options.stall_timeout = std::chrono::minutes(1);
  options.max_body_bytes = config.max_body_bytes;
  return NewTransport(std::move(options), clock);
}

}  // namespace quillmark::http
