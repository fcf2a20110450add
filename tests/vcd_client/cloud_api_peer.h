/*
 * Lets a client test script the replies it gets and check afterwards what was really sent. The
 * constructor registers one routine for GET, POST, PUT and DELETE on any path and starts the
 * server. That routine turns a request into a SeenRequest, stores it, and sends back the PeerReply
 * of the handler set by Answer. Server threads and the test share the handler and the stored
 * requests under one mutex.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "http/test_server.h"

namespace quillmark::vcd_client::testing {

// One request as a loopback peer saw it.
struct SeenRequest {
  std::string method;
  std::string path;      // decoded
  std::string raw_path;  // as sent
  std::string raw_query;  // as sent, without "?"
  std::multimap<std::string, std::string> params;  // decoded
  std::string body;
  std::string accept;
  std::string content_type;

  // A missing key and an empty value both give an empty string.
  std::string Param(const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  }
};

struct PeerReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A loopback HTTP peer that records every request and answers through a
// handler the test sets. Thread-safe.
class LoopbackPeer {
 public:
  using Handler = std::function<PeerReply(const SeenRequest&)>;

  LoopbackPeer() {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen;
      seen.method = req.method;
      seen.path = req.path;
      const auto q = req.target.find('?');
      // Without a "?" q is npos, and substr takes the whole target.
      seen.raw_path = req.target.substr(0, q);
      if (q != std::string::npos) seen.raw_query = req.target.substr(q + 1);
      for (const auto& [k, v] : req.params) seen.params.emplace(k, v);
      seen.body = req.body;
      seen.accept = req.get_header_value("Accept");
      seen.content_type = req.get_header_value("Content-Type");
      Handler handler;
      {
        // The handler is copied under the lock but called after its release, so it may itself call
        // Seen or Answer without deadlock.
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        handler = handler_;
      }
      PeerReply reply = handler ? handler(seen) : PeerReply{404, "{}", {}};
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      // Replies are labelled application/json even when the body is XML.
      res.set_content(reply.body, "application/json");
    };
    server_->Get(".*", serve);
    server_->Post(".*", serve);
    server_->Put(".*", serve);
    server_->Delete(".*", serve);
    started_ = server_.Start();
  }

  bool Started() const { return started_; }
  std::string Address() const { return server_.Url(""); }

  void Answer(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // Returns a copy, which later requests do not change.
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  http::testing::TestServer server_;
  bool started_ = false;
  std::mutex mutex_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

}  // namespace quillmark::vcd_client::testing
