#pragma once
// Tests only: small HTTP servers on 127.0.0.1 standing in for the maker's API
// and the local product proxy. Replies follow a script, then a default.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarrowind::plugins::clienttel::quorvanapiclient::testing {

struct Reply {
  int status = 200;
  std::string body = R"({"status":"ok"})";
  std::chrono::milliseconds delay{0};
  std::string location;  // a Location header
  bool hold = false;     // answered only once the test calls Release
};

struct Got {
  std::string path;
  std::string body;
  std::string content_type;
  std::string auth;
  std::string api_key;
};

class FakeServer {
 public:
  FakeServer() {
    srv_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard lk(mu_);
        got_.push_back({req.path, req.body, req.get_header_value("Content-Type"), req.get_header_value("X-Auth"),
                        req.get_header_value("X-API-Key")});
        if (!script_.empty()) {
          r = script_.front();
          script_.pop_front();
        } else {
          r = default_;
        }
      }
      cv_.notify_all();
      if (r.hold) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return released_; });
      }
      if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
      res.status = r.status;
      if (!r.location.empty()) res.set_header("Location", r.location);
      res.set_content(r.body, "application/json");
    });
    srv_.set_tcp_nodelay(true);
    // Stopping waits for idle kept-alive connections of the client.
    srv_.set_keep_alive_timeout(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeServer() {
    Release();
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Script(std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  void Default(Reply r) {
    std::lock_guard lk(mu_);
    default_ = std::move(r);
  }
  // Answers the held requests, and every later one at once.
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<Got> Requests() {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return got_.size() >= n; });
  }
  // The method part of each request's path.
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& g : Requests()) out.push_back(g.path.substr(g.path.rfind('/') + 1));
    return out;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::deque<Reply> script_;
  Reply default_;
  bool released_ = false;
};

}  // namespace tarrowind::plugins::clienttel::quorvanapiclient::testing
