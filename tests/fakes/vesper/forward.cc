/*
 * Turns a received request into an outgoing one, sends it through an HTTP client and maps the
 * result back to a handler's answer. Request headers pass unless StaysBehind names them, while
 * only two named response headers return. One client is made per ForwardTo call and reused by the
 * handler it returns.
 */
#include "core/clock.h"
#include "fakes/vesper/fake_vesper.h"
#include "http/client.h"

namespace quillmark::fakes {
namespace {

// Headers that belong to one connection, or to the agent-core service's own authentication.
bool StaysBehind(const std::string& name) {
  for (const char* hop : {"Authorization", "Host", "Content-Length", "Connection", "Transfer-Encoding"}) {
    if (http::Header::NameEquals(name, hop)) return true;
  }
  return false;
}

}  // namespace

FakeVesper::Handler ForwardTo(std::string address) {
  auto client = http::NewClient(http::Config{}, "fake-vesper-forward/1", core::SystemClock());
  return [address = std::move(address), client](const FakeVesper::Request& in) -> FakeVesper::Response {
    http::Request out;
    out.method = in.method;
    out.url = address + in.target;
    for (const auto& [name, value] : in.headers) {
      if (!StaysBehind(name)) out.header.Add(name, value);
    }
    out.body = in.body;
    auto res = client->Do(std::move(out));
    if (!res) return {502, {{"Content-Type", "text/plain"}}, "management service unreachable"};
    FakeVesper::Response answer{res->status_code, {}, std::move(res->body)};
    for (const char* name : {"Content-Type", "Retry-After"}) {
      // An empty value counts as an absent header and is left out.
      if (auto value = res->header.Get(name); !value.empty()) answer.headers.emplace_back(name, value);
    }
    return answer;
  };
}

}  // namespace quillmark::fakes
