/*
 * Records each POST to the sync path, then answers it with the oldest queued reply, or a default
 * one when none is queued. Handlers run on the server's threads while the test pushes replies and
 * reads requests, so one mutex guards the queue, the log and the release flag. The condition
 * variable signals both a new request and the release.
 */
#pragma once
// Test helper: the maker's sync endpoint as a small HTTP server on
// 127.0.0.1 that answers from a queue of replies and keeps the requests.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarrowind/plugins/remote_iplists/serverapi/serverapi.h"

namespace tarrowind::plugins::remoteiplists {

class FakeAPI {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hold = false;  // answers only after Release()
  };
  struct Request {
    std::string body;
    httplib::Headers headers;
    std::chrono::steady_clock::time_point at;
  };

  FakeAPI() {
    srv_.Post(serverapi::kSyncPath, [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::unique_lock lk(mu_);
        requests_.push_back({req.body, req.headers, std::chrono::steady_clock::now()});
        if (!replies_.empty()) {
          r = replies_.front();
          replies_.pop_front();
        } else {
          r.body = R"({"delay": 600, "sync_point": {}})";
        }
        // Comes before the hold, so WaitRequests can see a request whose answer is still held
        // back.
        cv_.notify_all();
        // Waiting gives up the mutex, so Push and Release can run meanwhile. The flag stays set:
        // after one Release, later held replies go out at once.
        if (r.hold) cv_.wait(lk, [this] { return released_; });
      }
      res.status = r.status;
      res.set_content(r.body, "application/x-ndjson");
    });
    // Bound before the thread starts, so the port is known once the constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeAPI() {
    // A handler still holding a reply would keep the join below from finishing.
    Release();
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Push(Reply r) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(r));
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Waits until `n` requests came, at most `limit`.
  bool WaitRequests(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> replies_;
  std::vector<Request> requests_;
  bool released_ = false;
};

}  // namespace tarrowind::plugins::remoteiplists
