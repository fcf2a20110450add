/*
 * Runs an HTTPS server on the loopback address that imitates the Cloud Director API for tests.
 * Start creates certificates, binds a port and runs one io_context on several threads; AcceptLoop
 * gives each connection its own Serve coroutine. Serve reads a request, records it, applies
 * latency and injected faults, then either relays an MQTT upgrade to a broker or sends the answer
 * that Handle picks. The FakeVcd methods at the end run on the test's threads and share tokens,
 * faults and logs with the server threads, so each group has its own mutex.
 */
#include <utility>  // first: Boost.Asio needs it under C++23

#include "fakes/vcd/fake_vcd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/base64.h"
#include "core/format.h"
#include "fakes/tls_certs/tls_certs.h"
#include "fakes/vcd/fake_vcd_impl.h"

namespace quillmark::fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using vcd::Call;
using vcd::Format;
using vcd::Reply;

constexpr std::string_view kProviderLoginPath = "/cloudapi/1.0.0/sessions/provider";
constexpr std::string_view kTenantLoginPath = "/api/sessions";
// Cloud Director serves its MQTT broker to extensions here, over a WebSocket.
constexpr std::string_view kMqttPath = "/messaging/mqtt";

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return core::HexBytes(raw);
}

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Text that cannot be decoded is used as it came, so a bad escape never rejects a request. Queries
// pass true, since '+' means a space there; paths pass false.
std::string Unescape(std::string_view text, bool plus_is_space) {
  return core::QueryUnescape(text, plus_is_space).value_or(std::string(text));
}

// Format and version asked for by an Accept value such as "application/*+xml;version=37.1".
struct Accept {
  // Empty when the media type ends in neither "json" nor "xml". Handle then refuses legacy calls
  // but lets cloudapi calls through.
  std::optional<Format> format;
  std::string version;
};

Accept ParseAccept(std::string_view value) {
  Accept out;
  const auto semi = value.find(';');
  const std::string media = vcd::BareMediaType(value);
  if (media.ends_with("json")) {
    out.format = Format::kJson;
  } else if (media.ends_with("xml")) {
    out.format = Format::kXml;
  }
  if (semi == std::string_view::npos) return out;
  std::string_view params = value.substr(semi + 1);
  while (!params.empty()) {
    const auto next = params.find(';');
    std::string_view p = params.substr(0, next);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    if (p.starts_with("version=")) out.version = std::string(p.substr(8));
    if (next == std::string_view::npos) break;
    params.remove_prefix(next + 1);
  }
  return out;
}

// Empty segments are dropped, so "/api//vApp/" gives "api" and "vApp".
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (slash != 0) out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return pattern == path;
}

}  // namespace

// Names compare without regard to case and the first match wins. A missing header and an empty one
// look the same to the caller.
std::string VcdRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

std::string VcdRequest::Param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

namespace vcd {

// The network side of the fake. Everything that varies between requests is either atomic or
// guarded by the mutex declared just above it; the remaining fields are set before the threads
// start and then only read, until Stop.
class Server {
 public:
  explicit Server(Shared& s) : shared(s) {}

  // Owned by FakeVcd::Impl, which must outlive this object.
  Shared& shared;
  std::string dir;
  TestPki pki;
  int port = 0;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  // Atomic because SetLatency may change it while connections are being served; Serve loads it
  // afresh for each request.
  std::atomic<std::int64_t> latency_us{0};

  mutable std::mutex tokens_mutex;
  std::unordered_set<std::string> tokens;
  int tokens_issued = 0;

  mutable std::mutex faults_mutex;
  std::vector<VcdFault> faults;

  // Guards both the request log and the route counts. The served counter is atomic and needs no
  // lock.
  mutable std::mutex log_mutex;
  std::vector<VcdRequest> log;
  std::map<std::string, std::uint64_t> routes;
  std::atomic<std::uint64_t> served{0};

  // ---- connections ----

  asio::awaitable<void> AcceptLoop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Only a cancelled accept or a closed acceptor ends the loop. Other errors concern a
        // single connection attempt, so the loop goes on accepting.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      // Turns off Nagle's algorithm, so small answers are sent at once instead of waiting for
      // earlier data to be acknowledged.
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Lives as long as the connection, because a read may take in bytes beyond the current
    // request. The next read, or the relay, picks them up from here.
    beast::flat_buffer buffer;
    while (true) {
      // A Beast parser handles one message only, so each request needs a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      // Allows 64 MiB in place of Beast's 1 MiB default for requests. A larger body fails the read
      // and ends the connection.
      parser.body_limit(64 * 1024 * 1024);
      co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto req = parser.release();
      // Recording comes before the faults, so the log and the served count include requests that
      // are then dropped.
      VcdRequest request = Record(req);
      if (const auto us = latency_us.load(); us > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(us));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      std::optional<VcdFault> fault = TakeFault(request);
      // The client sees the connection end with neither an HTTP answer nor a TLS shutdown. Such a
      // request does not reach the route counts.
      if (fault && fault->kind == VcdFault::Kind::kDrop) {
        beast::get_lowest_layer(stream).close(ec);
        co_return;
      }
      if (fault && fault->kind == VcdFault::Kind::kSlow) {
        asio::steady_timer timer(co_await asio::this_coro::executor, fault->delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Clearing the fault lets the delayed request be answered as usual, including by the
        // relay.
        fault.reset();
      }
      std::optional<Reply> refused;
      if (!fault && request.path == kMqttPath) {
        refused = RelayRefusal(request);
        if (!refused) {
          // Counted here because a relayed connection returns without reaching the Count call
          // below.
          Count("GET /messaging/mqtt");
          // Relay takes the stream and buffer by reference. Awaiting it keeps this frame, which
          // owns them, alive until both directions have ended.
          co_await asio::co_spawn(asio::make_strand(io), Relay(stream, buffer, std::move(req)), asio::use_awaitable);
          co_return;
        }
      }
      // A status fault skips Handle, so the request has no effect on the fake's state. A malformed
      // fault does run Handle, so whatever the request changed stays changed although the answer
      // is damaged.
      Reply reply = refused                                             ? std::move(*refused)
                    : fault && fault->kind == VcdFault::Kind::kStatus ? FaultReply(*fault)
                                                                      : Handle(request);
      if (fault && fault->kind == VcdFault::Kind::kMalformed) {
        // Half the body is kept: 101 bytes become 50. A body of one byte or none would end up
        // empty, so it becomes "<". The length header is worked out later from the cut body, so
        // the HTTP message stays well formed and only the document is broken.
        reply.body.resize(reply.body.size() / 2);
        if (reply.body.empty()) reply.body = "<";
      }
      Count(reply.route.empty() ? request.method + " " + request.path : reply.route);
      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
      std::string joined_links;
      for (const auto& [k, v] : reply.headers) {
        // With this option, links "a" and "b" go out as one header, "a, b". Without it each gets
        // its own header line, as insert, unlike set, keeps earlier fields of the same name.
        if (shared.options.joined_link_headers && k == "Link") {
          joined_links += (joined_links.empty() ? "" : ", ") + v;
          continue;
        }
        res.insert(k, v);
      }
      if (!joined_links.empty()) res.insert("Link", joined_links);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Must follow the body and the version, since it derives Content-Length from them.
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) break;
    }
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(stream).close(ec);
  }

  // ---- the MQTT relay ----

  // Why an upgrade to the broker is refused, or nothing when it may go ahead.
  std::optional<Reply> RelayRefusal(const VcdRequest& req) const {
    // The checks run in a fixed order: a request that is no upgrade gets 400 even without a token,
    // and a missing broker is only reported to authenticated callers. Port 0 means that no broker
    // is configured.
    const std::string route = "GET /messaging/mqtt";
    if (!IEquals(req.Header("Upgrade"), "websocket")) return Plain(400, route, "expected a WebSocket upgrade");
    if (!Authorised(req)) return Plain(401, route, "Either no authentication token was supplied or it expired");
    if (shared.options.mqtt_broker.port == 0) return Plain(404, route, "no MQTT broker here");
    return std::nullopt;
  }

  // Runs on a strand of its own: the two directions share each TLS stream.
  asio::awaitable<void> Relay(beast::ssl_stream<tcp::socket>& client, beast::flat_buffer& client_buffer,
                              bhttp::request<bhttp::string_body> upgrade) {
    const VcdMqttBroker& broker = shared.options.mqtt_broker;
    const auto executor = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    tcp::socket socket(executor);
    // make_address takes only a literal IP address. A host name sets ec, which skips the connect
    // and leads to the 502 below.
    const tcp::endpoint endpoint(asio::ip::make_address(broker.host, ec), static_cast<unsigned short>(broker.port));
    if (!ec) co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await Answer(client, Plain(502, "", "MQTT broker unreachable: " + ec.message()), upgrade.version());
      co_return;
    }
    // The broker should see its own address as Host, not the fake's. The client's other headers go
    // on unchanged.
    upgrade.set(bhttp::field::host, fmt::format("{}:{}", broker.host, broker.port));
    if (!broker.tls) {
      co_await RelayOver(client, client_buffer, socket, std::move(upgrade));
      co_return;
    }
    ssl::context context(ssl::context::tls_client);
    if (broker.ca_file.empty()) {
      context.set_verify_mode(ssl::verify_none);
    } else {
      // A file that cannot be loaded leaves its error in ec. The handshake is then skipped and the
      // client gets the 502 that reports TLS errors.
      context.load_verify_file(broker.ca_file, ec);
      context.set_verify_mode(ssl::verify_peer);
      context.set_verify_callback(ssl::host_name_verification(broker.host));
    }
    beast::ssl_stream<tcp::socket> upstream(std::move(socket), context);
    if (!ec) co_await upstream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await Answer(client, Plain(502, "", "MQTT broker TLS: " + ec.message()), upgrade.version());
      beast::get_lowest_layer(upstream).close(ec);
      co_return;
    }
    co_await RelayOver(client, client_buffer, upstream, std::move(upgrade));
  }

  // Hands the upgrade to the broker and its answer back; after a switch of protocols,
  // copies bytes both ways until either side closes.
  template <class Upstream>
  asio::awaitable<void> RelayOver(beast::ssl_stream<tcp::socket>& client, beast::flat_buffer& client_buffer,
                                  Upstream& upstream, bhttp::request<bhttp::string_body> upgrade) {
    // A template, so that one body serves both a plain socket and a TLS stream to the broker.
    boost::system::error_code ec;
    co_await bhttp::async_write(upstream, upgrade, asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer upstream_buffer;
    bhttp::response<bhttp::string_body> answer;
    if (!ec) co_await bhttp::async_read(upstream, upstream_buffer, answer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_await Answer(client, Plain(502, "", "MQTT broker: " + ec.message()), upgrade.version());
      beast::get_lowest_layer(upstream).close(ec);
      co_return;
    }
    co_await bhttp::async_write(client, answer, asio::redirect_error(asio::use_awaitable, ec));
    // Anything but 101 means the broker declined. The client has already been sent that answer as
    // it stands, so both connections can close.
    if (ec || answer.result() != bhttp::status::switching_protocols) {
      beast::get_lowest_layer(upstream).close(ec);
      beast::get_lowest_layer(client).close(ec);
      co_return;
    }
    // Bytes that came with the upgrade or with its answer go first.
    if (client_buffer.size() > 0) {
      // The client may send MQTT data right behind its upgrade. Those bytes already sit in the
      // buffer, so Pipe, which reads from the stream, would never see them.
      co_await asio::async_write(upstream, client_buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
      client_buffer.consume(client_buffer.size());
    }
    if (!ec && upstream_buffer.size() > 0) {
      co_await asio::async_write(client, upstream_buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
    }
    // Closing both sockets makes the reads and writes still pending in either direction fail,
    // which is how the end of one Pipe stops the other.
    auto close_both = [&] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(upstream).close(ignored);
      beast::get_lowest_layer(client).close(ignored);
    };
    if (ec) {
      close_both();
      co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    // Serves as an event, not a clock: it never expires by itself, and cancel wakes whoever is
    // waiting on it.
    asio::steady_timer other_done(executor, asio::steady_timer::time_point::max());
    bool down_ended = false;
    // The broker-to-client direction runs as a coroutine of its own. Its completion handler refers
    // to locals of this frame, so the frame must not end before the handler has run. Binding it to
    // the same strand keeps it from running at the same time as the code below.
    asio::co_spawn(executor, Pipe(upstream, client), asio::bind_executor(executor, [&](std::exception_ptr) {
                     down_ended = true;
                     close_both();
                     other_done.cancel();
                   }));
    co_await Pipe(client, upstream);
    close_both();
    // If the other direction has already ended, its cancel found no waiter, and waiting now would
    // last forever; hence the flag. The strand rules out a cancel slipping in between the check
    // and the wait.
    if (!down_ended) co_await other_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  template <class From, class To>
  static asio::awaitable<void> Pipe(From& from, To& to) {
    // Copies one direction without looking at the content. The next read waits until the chunk is
    // written, so a slow receiver holds back the sender and memory stays at one chunk.
    std::array<char, 16 * 1024> chunk;
    boost::system::error_code ec;
    while (true) {
      const std::size_t n =
          co_await from.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) co_return;
      co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // A plain answer on a connection that then closes.
  static asio::awaitable<void> Answer(beast::ssl_stream<tcp::socket>& client, const Reply& reply, unsigned version) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(reply.status));
    res.set(bhttp::field::content_type, reply.content_type);
    res.body() = reply.body;
    res.keep_alive(false);
    res.prepare_payload();
    boost::system::error_code ec;
    co_await bhttp::async_write(client, res, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(client).close(ec);
  }

  VcdRequest Record(const bhttp::request<bhttp::string_body>& req) {
    VcdRequest out;
    out.method = std::string(req.method_string());
    const std::string_view target(req.target().data(), req.target().size());
    const auto question = target.find('?');
    // The target is split at '?' before decoding, so an escaped "%3F" stays part of the path.
    out.path = Unescape(target.substr(0, question), false);
    if (question != std::string_view::npos) {
      out.query = std::string(target.substr(question + 1));
      std::string_view query = out.query;
      // "a=1&b" gives a with "1" and b with an empty value; names and values are decoded
      // separately, after the split, so an escaped '&' or '=' does not divide them.
      while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        out.params.emplace(Unescape(pair.substr(0, eq), true),
                           eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1), true));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
      }
    }
    for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    out.body = req.body();
    served.fetch_add(1, std::memory_order_relaxed);
    // Keeping whole requests is optional. The served count and the route counts work either way.
    if (shared.options.record_requests) {
      std::lock_guard lock(log_mutex);
      log.push_back(out);
    }
    return out;
  }

  void Count(const std::string& route) {
    std::lock_guard lock(log_mutex);
    ++routes[route];
  }

  // Picks the first live fault, in the order they were added, that fits the method and path.
  // Expired ones are removed first. The caller gets a copy, because the entry itself may be erased
  // here.
  std::optional<VcdFault> TakeFault(const VcdRequest& req) {
    std::lock_guard lock(faults_mutex);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(faults, [&](const VcdFault& f) { return f.until <= now; });
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if ((!it->method.empty() && it->method != req.method) || !PathMatches(it->path, req.path)) continue;
      VcdFault hit = *it;
      // A fault with times 2 goes to 1 on its first hit, then to 0 on its second and is removed.
      // One that starts at 0 is never counted down and lasts until it expires or is cleared.
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return hit;
    }
    return std::nullopt;
  }

  // Empty fields fall back to an XML error document and its media type. All these answers are
  // counted under the single route "fault", not under the path that was asked for.
  static Reply FaultReply(const VcdFault& fault) {
    Reply reply;
    reply.status = fault.status;
    reply.body = fault.body.empty() ? vcd::ErrorXml(fault.status, "INTERNAL_SERVER_ERROR", "injected failure") : fault.body;
    reply.content_type = fault.content_type.empty() ? "application/vnd.vmware.vcloud.error+xml;version=37.1"
                                                    : fault.content_type;
    reply.headers = fault.headers;
    reply.route = "fault";
    return reply;
  }

  // ---- dispatch ----

  std::vector<std::string> offered;  // set once at start

  std::vector<std::string> OfferedVersions() const {
    const VcdVersions& v = shared.options.versions;
    std::vector<std::string> out = v.others;
    if (v.offer_37_1) out.emplace_back(vcd::kLegacyVersion);
    if (v.offer_39_0) out.emplace_back(vcd::kExtensionVersion);
    // Sorted by number, because as text "9.0" would come after "37.1". Each entry must therefore
    // begin with a number, or std::stod throws.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      return std::stod(a) < std::stod(b);
    });
    return out;
  }

  // Compares text, not numbers, so "37.10" does not match an offered "37.1".
  bool Offered(const std::string& version) const {
    return std::find(offered.begin(), offered.end(), version) != offered.end();
  }

  Reply Versions() const {
    const VcdVersions& v = shared.options.versions;
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SupportedVersions xmlns=\"http://www.vmware.com/vcloud/versions\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
    for (const auto& version : offered) {
      // The legacy version follows its option. For the others the number decides: "36.3" is
      // deprecated, "39.0" is not.
      const bool deprecated = version == vcd::kLegacyVersion ? v.deprecate_37_1 : std::stod(version) < 37.0;
      out += fmt::format("    <VersionInfo deprecated=\"{}\">\n        <Version>{}</Version>\n", deprecated, version);
      out += fmt::format("        <LoginUrl>{}{}</LoginUrl>\n", shared.base, kTenantLoginPath);
      if (v.provider_login_url) {
        out += fmt::format("        <ProviderLoginUrl>{}{}</ProviderLoginUrl>\n", shared.base, kProviderLoginPath);
      }
      out += "    </VersionInfo>\n";
    }
    out += "</SupportedVersions>\n";
    Reply reply;
    reply.content_type = "application/xml;version=1.0";
    reply.body = std::move(out);
    reply.route = "GET /api/versions";
    return reply;
  }

  Reply Login(const VcdRequest& req, std::string_view path) {
    const std::string route = fmt::format("POST {}", path);
    const Accept accept = ParseAccept(req.Header("Accept"));
    // The version is checked before the credentials, so even a correct password gets 406 when
    // Accept names no offered version.
    if (accept.version.empty() || !Offered(accept.version)) {
      return Plain(406, route, "The requested version is not supported; name one in Accept");
    }
    const std::string auth = req.Header("Authorization");
    bool ok = false;
    if (auth.starts_with("Basic ")) {
      if (auto decoded = core::Base64Decode(std::string_view(auth).substr(6))) {
        // Splits at the first colon and at the last '@' before it, so the user may contain '@' and
        // the password both characters: "ann@x@System:p@s:1" gives user "ann@x", organisation
        // "System" and password "p@s:1".
        const auto at = decoded->rfind('@', decoded->find(':'));
        const auto colon = decoded->find(':');
        if (at != std::string::npos && colon != std::string::npos && at < colon) {
          const std::string user = decoded->substr(0, at);
          const std::string org = decoded->substr(at + 1, colon - at - 1);
          const std::string password = decoded->substr(colon + 1);
          ok = user == shared.options.login && IEquals(org, "System") && password == shared.options.password;
        }
      }
    }
    if (!ok) {
      Reply reply = Plain(401, route, "");
      reply.content_type = "application/vnd.vmware.vcloud.error+xml;version=" + accept.version;
      reply.body = vcd::ErrorXml(401, "UNAUTHORIZED", "Unable to authenticate");
      return reply;
    }
    const std::string token = RandomHex(24);
    {
      // The lock covers only the token set and its counter and is released before HandleLegacy
      // runs.
      std::lock_guard lock(tokens_mutex);
      tokens.insert(token);
      ++tokens_issued;
    }
    // The body of a login answer is the session document, so the request is passed on as a GET of
    // api/session. It is always XML, whatever format Accept names.
    VcdRequest session_req = req;
    session_req.method = "GET";
    Call call{session_req, Format::kXml, accept.version, {"api", "session"}};
    Reply reply = vcd::HandleLegacy(shared, call);
    // The token is returned in the new and the old header style; Authorised accepts it back as a
    // Bearer token or in x-vcloud-authorization.
    reply.headers.emplace_back("X-VMWARE-VCLOUD-ACCESS-TOKEN", token);
    reply.headers.emplace_back("X-VMWARE-VCLOUD-TOKEN-TYPE", "Bearer");
    reply.headers.emplace_back("x-vcloud-authorization", token);
    // Replaces the route HandleLegacy may have set, so the request is counted as a login.
    reply.route = route;
    return reply;
  }

  static Reply Plain(int status, std::string route, std::string text) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/plain";
    reply.body = std::move(text);
    reply.route = std::move(route);
    return reply;
  }

  bool Authorised(const VcdRequest& req) const {
    std::string token;
    const std::string auth = req.Header("Authorization");
    // "Bearer " is 7 characters long, and the size test makes sure that a token follows. Any other
    // Authorization value, Basic included, falls through to the older header.
    if (auth.size() > 7 && IEquals(auth.substr(0, 7), "Bearer ")) {
      token = auth.substr(7);
    } else {
      token = req.Header("x-vcloud-authorization");
    }
    if (token.empty()) return false;
    std::lock_guard lock(tokens_mutex);
    return tokens.contains(token);
  }

  // Version list and logins come first because they need no token. After that the order decides
  // which error a client sees: an unknown path gives 404, then a missing token 401, then a bad
  // version 406.
  Reply Handle(const VcdRequest& req) {
    if (req.path == "/api/versions" && req.method == "GET") return Versions();
    if (req.method == "POST" && (req.path == kTenantLoginPath || req.path == kProviderLoginPath)) {
      return Login(req, req.path);
    }
    const bool legacy = req.path.starts_with("/api/");
    const bool cloud = req.path.starts_with("/cloudapi/");
    if (!legacy && !cloud) return Plain(404, "unknown", "no such resource");
    const Accept accept = ParseAccept(req.Header("Accept"));
    // XML is only the default for error documents here. A legacy call that names no format is
    // refused further down, whereas cloudapi calls need none.
    Call call{req, accept.format.value_or(Format::kXml), accept.version, Segments(req.path)};
    if (!Authorised(req)) {
      Reply reply = cloud ? vcd::CloudError(401, "UNAUTHORIZED", "Either no authentication token was supplied or it expired")
                          : vcd::LegacyError(call, 401, "UNAUTHORIZED", "This operation is denied: the session is not authenticated");
      reply.route = "unauthorised";
      return reply;
    }
    if (accept.version.empty() || !Offered(accept.version)) {
      return Plain(406, "not acceptable", fmt::format("API version \"{}\" is not supported", accept.version));
    }
    if (cloud) return vcd::HandleCloudApi(shared, call);
    if (!accept.format) return Plain(406, "not acceptable", "ask for application/*+xml or application/*+json");
    return vcd::HandleLegacy(shared, call);
  }

  void Stop() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      if (acceptor) acceptor->close(ec);
    });
    // Makes run return on every thread despite the work guards. The joins must come next, since
    // the threads use this object's members and the directory may only go once they are done.
    io.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, which matters because Stop runs
    // inside a destructor.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace vcd

FakeVcd::Impl::Impl(Options options) : shared(std::move(options)) {}

// Also runs when Start gives up early. No threads exist then, and Stop just removes the temporary
// directory.
FakeVcd::Impl::~Impl() {
  if (server) server->Stop();
}

core::Result<std::unique_ptr<FakeVcd>> FakeVcd::Start(Options options) {
  // A caller that sets no password gets a random one and can read it through Password.
  if (options.password.empty()) options.password = RandomHex(12);
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->server = std::make_unique<vcd::Server>(impl->shared);
  vcd::Server& server = *impl->server;
  server.dir = MakeTempDir("fake-vcd-");
  auto pki = MakeTestPki(server.dir);
  if (!pki) return core::Wrapf("fake vcd certificates", pki.error());
  server.pki = *pki;
  // These Asio calls throw on failure. Catching here turns that into an error result, as for the
  // certificates.
  try {
    server.tls.use_certificate_chain_file(server.pki.cert_file);
    server.tls.use_private_key_file(server.pki.key_file, ssl::context::pem);
    // Port 0 lets the system choose a free port, so several fakes can run side by side. The real
    // number is read back below.
    server.acceptor = std::make_unique<tcp::acceptor>(server.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  } catch (const std::exception& e) {
    return core::Fail(fmt::format("fake vcd start: {}", e.what()));
  }
  server.port = server.acceptor->local_endpoint().port();
  impl->shared.base = fmt::format("https://127.0.0.1:{}", server.port);
  server.latency_us = impl->shared.options.latency.count();
  // The base address and the offered versions must be in place before the threads start, because
  // request handling reads them without a lock.
  server.offered = server.OfferedVersions();
  asio::co_spawn(server.io, server.AcceptLoop(), asio::detached);
  // At least one thread runs, even if the option is zero or negative.
  const int threads = std::max(1, impl->shared.options.threads);
  for (int i = 0; i < threads; ++i) {
    server.threads.emplace_back([io = &server.io] {
      // Keeps run from returning when nothing is pending, so the threads last until Stop.
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
  return std::unique_ptr<FakeVcd>(new FakeVcd(std::move(impl)));
}

FakeVcd::FakeVcd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl and Server are complete types, as unique_ptr needs for deleting them.
FakeVcd::~FakeVcd() = default;

std::string FakeVcd::BaseUrl() const { return impl_->shared.base; }
int FakeVcd::Port() const { return impl_->server->port; }
std::string FakeVcd::CaFile() const { return impl_->server->pki.ca_file; }
const std::string& FakeVcd::Login() const { return impl_->shared.options.login; }
const std::string& FakeVcd::Password() const { return impl_->shared.options.password; }

std::string FakeVcd::LocationId() const {
  std::shared_lock lock(impl_->shared.mutex);
  return "System@" + impl_->shared.inventory.site.String();
}

// Requests with an old token get 401 until the client logs in again. The count of issued tokens is
// kept, so a test can see the new login.
void FakeVcd::ExpireTokens() {
  std::lock_guard lock(impl_->server->tokens_mutex);
  impl_->server->tokens.clear();
}

int FakeVcd::TokensIssued() const {
  std::lock_guard lock(impl_->server->tokens_mutex);
  return impl_->server->tokens_issued;
}

void FakeVcd::SetLatency(std::chrono::microseconds latency) { impl_->server->latency_us = latency.count(); }

// Goes to the end of the list, so an older fault that matches the same request is used first.
void FakeVcd::AddFault(VcdFault fault) {
  std::lock_guard lock(impl_->server->faults_mutex);
  impl_->server->faults.push_back(std::move(fault));
}

void FakeVcd::ClearFaults() {
  std::lock_guard lock(impl_->server->faults_mutex);
  impl_->server->faults.clear();
}

// Returns a copy made under the lock, so the caller can walk it while the server keeps adding. It
// is empty when recording is off.
std::vector<VcdRequest> FakeVcd::Requests() const {
  std::lock_guard lock(impl_->server->log_mutex);
  return impl_->server->log;
}

// Clears only the log; the request count and the route counts go on from where they were.
void FakeVcd::ClearRequests() {
  std::lock_guard lock(impl_->server->log_mutex);
  impl_->server->log.clear();
}

// Includes requests that were dropped or refused, so it can be higher than the sum of the route
// counts.
std::uint64_t FakeVcd::RequestCount() const { return impl_->server->served.load(); }

std::map<std::string, std::uint64_t> FakeVcd::RouteCounts() const {
  std::lock_guard lock(impl_->server->log_mutex);
  return impl_->server->routes;
}

std::string FakeVcd::ErrorDocument(int status, const std::string& message) {
  return vcd::ErrorXml(status, status == 403 ? "ACCESS_TO_RESOURCE_IS_FORBIDDEN" : "INTERNAL_SERVER_ERROR", message);
}

// The error code is the same general one as for other 500 answers, so only the message text tells
// that a key was duplicated.
std::string FakeVcd::DuplicateKeyErrorDocument() {
  return vcd::ErrorXml(500, "INTERNAL_SERVER_ERROR",
                       "[ 5c3f5dcd-1b0e-4b6b-9a0c-5a8f5d2c7e31 ] ERROR: duplicate key value violates unique constraint "
                       "\"pk_role_right\"\n  Detail: Key (role_id, right_id) already exists.");
}

// The status fills both the title and the heading: 502 gives "502 Proxy Error" in each.
std::string FakeVcd::HtmlErrorPage(int status) {
  return fmt::format(
      "<html>\r\n<head><title>{0} Proxy Error</title></head>\r\n<body>\r\n<center><h1>{0} Proxy Error</h1></center>\r\n"
      "</body>\r\n</html>\r\n",
      status);
}

}  // namespace quillmark::fakes
