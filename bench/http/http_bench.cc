// Requests per second of the HTTP client against a local HTTPS keep-alive server,
// beside a bare reused curl handle, and the cost of encoding and decoding a push
// request of 1,000 objects of about 4 KiB.
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "fakes/tls_certs/tls_certs.h"
#include "http/client.h"
#include "management/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillmark;

// Total per measurement, shared out among the threads: 4000 for one thread, 500 each for eight.
// Rate divides the full total by the elapsed time, so a thread count that doesn't divide it evenly
// would overstate the rate (3 threads would send only 3999).
constexpr int kRequests = 4000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Returning the full byte count tells libcurl that the chunk was consumed; any other count makes
// it abort the transfer with a write error. Without a callback the body would go to stdout.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One reused easy handle in a minimal loop.
bool RawLoop(const std::string& url, const std::string& ca, int count) {
  // Reusing the handle lets libcurl keep the connection open between transfers. It lives for one
  // call, so each thread's first request pays for the TCP and TLS handshakes.
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  // Keeps libcurl from using signals for time-outs, which is needed because up to eight threads
  // run this loop at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = curl_easy_perform(h) == CURLE_OK;
  curl_easy_cleanup(h);
  return ok;
}

bool OurLoop(http::Client& client, const std::string& url, int count) {
  for (int i = 0; i < count; ++i) {
    http::Request r;
    r.url = url;
    // The request is moved into the call, so each round builds a new one.
    auto resp = client.Do(std::move(r));
    if (!resp || resp->status_code != 200) return false;
  }
  return true;
}

// Runs `loop` on all threads at once, so whatever it shares, such as the one client behind
// OurLoop, must bear concurrent use. The time includes starting and joining the threads. A failed
// loop only prints a warning, and the rate is still worked out from the full total.
template <class F>
double Rate(int threads, F&& loop) {
  const auto start = Clock::now();
  std::vector<std::jthread> workers;
  std::atomic<bool> ok{true};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      if (!loop(kRequests / threads)) ok = false;
    });
  }
  // Destroying the jthreads joins them, so the clock and `ok` are read only after the last request
  // has finished.
  workers.clear();
  const double s = Seconds(Clock::now() - start);
  if (!ok) std::fprintf(stderr, "some requests failed\n");
  return kRequests / s;
}

management::SyncObjectsRequest PushOf(int count, std::size_t object_bytes) {
  management::SyncObjectsRequest request;
  request.partner_tenant_id = "tenant";
  for (int i = 0; i < count; ++i) {
    object::Object o;
    o.Id = fmt::format("urn:vcloud:vm:{:08x}-0000-4000-8000-000000000000", i);
    o.Version = 1;
    o.Type = object::ObjectType(4);
    o.OrgId = "urn:vcloud:org:1";
    o.CreatedAt = 1'700'000'000'000'000'000 + i;
    o.UpdatedAt = o.CreatedAt + 1;
    std::string raw = R"({"name":"vm-)" + std::to_string(i) + R"(","disks":[)";
    // The margin of 120 bytes leaves room for one more entry, its comma and the closing brackets.
    // For 4096, entries are added while the text is below 3976 bytes, so it ends just short of the
    // target.
    for (int d = 0; raw.size() + 120 < object_bytes; ++d) {
      if (d > 0) raw += ",";
      raw += fmt::format(R"({{"id":"disk-{}","sizeMb":{},"storageProfile":"gold-tier-storage-policy","bus":"scsi"}})", d,
                         1024 * d);
    }
    raw += "]}";
    o.RawData = std::move(raw);
    request.items.push_back(std::move(o));
  }
  return request;
}

}  // namespace

int main() {
  core::DefaultLogger().SetLevel(core::Level::kWarning);
  const std::string dir = fakes::MakeTempDir("quillmark-bench-");
  auto pki = fakes::MakeTestPki(dir);
  if (!pki) {
    std::fprintf(stderr, "%s\n", pki.error().Text().c_str());
    return 1;
  }
  httplib::SSLServer server(pki->cert_file.c_str(), pki->key_file.c_str());
  server.set_keep_alive_timeout(1);
  // Far above the 4000 requests one connection may carry, so the server's limit never forces a new
  // handshake in mid-measurement.
  server.set_keep_alive_max_count(1'000'000);
  server.set_tcp_nodelay(true);
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  // Binding before the listener thread starts makes the port known here for the URL.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = fmt::format("https://localhost:{}/ping", port);

  http::Config config;
  config.ca_file = pki->ca_file;
  config.timeout = std::chrono::seconds(30);
  auto client = http::NewClient(config, "quillmark-bench/1");

  std::printf("http_bench: %d HTTPS GETs over keep-alive connections to 127.0.0.1\n", kRequests);
  for (int threads : {1, 8}) {
    OurLoop(*client, url, 50);  // warm the pool and TLS sessions
    const double raw = Rate(threads, [&](int n) { return RawLoop(url, pki->ca_file, n); });
    const double ours = Rate(threads, [&](int n) { return OurLoop(*client, url, n); });
    std::printf("  %d thread(s): Do %.0f req/s, raw curl %.0f req/s, ratio ours/raw %.2f (goal >= 0.80)\n", threads,
                ours, raw, ours / raw);
  }
  // Stopping makes the listening call return; joining first would wait forever.
  server.stop();
  listener.join();

  const auto push = PushOf(1000, 4096);
  std::size_t raw_bytes = 0;
  for (const auto& o : push.items) raw_bytes += o.RawData ? o.RawData->size() : 0;
  constexpr int kRounds = 5;
  double encode_s = 0;
  double decode_s = 0;
  std::size_t body_bytes = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    auto encoded = management::EncodeSyncObjectsRequest(push);
    if (!encoded) return 1;
    const std::string& body = *encoded;
    auto t1 = Clock::now();
    auto back = http::UnmarshalString<management::SyncObjectsRequest>(body);
    auto t2 = Clock::now();
    // The clock has already been read, so this check isn't counted in the decoding time.
    if (!back || back->items.size() != push.items.size()) {
      std::fprintf(stderr, "decode failed\n");
      return 1;
    }
    body_bytes = body.size();
    encode_s += Seconds(t1 - t0);
    decode_s += Seconds(t2 - t1);
  }
  const double mib = static_cast<double>(body_bytes) / (1024.0 * 1024.0);
  // Link time is the body's bits over 100 million per second: 5 MiB is 41,943,040 bits, or about
  // 419 ms.
  std::printf("push of %zu objects (%.1f MiB raw data, %.1f MiB indented body): encode %.1f ms, decode %.1f ms "
              "(a 100 Mbit/s link needs %.0f ms to carry the body)\n",
              push.items.size(), static_cast<double>(raw_bytes) / (1024.0 * 1024.0), mib, 1000 * encode_s / kRounds,
              1000 * decode_s / kRounds, mib * 8 * 1024 * 1024 / 100e6 * 1000);
  std::filesystem::remove_all(dir);
  return 0;
}
