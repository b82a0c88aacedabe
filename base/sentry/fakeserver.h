#pragma once
// A stand-in for the error-reporting service in tests: an HTTP server on
// 127.0.0.1 that takes envelopes and keeps the items it was sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace base::sentry::testing {

struct Received {
  std::string path;
  std::string auth;  // X-Sentry-Auth
  std::string item_type;  // "event", "transaction"
  nlohmann::json payload;
};

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();

  int port() const { return port_; }
  // A DSN that points at this server, project 42.
  std::string Dsn(std::string_view key = "0123456789abcdef0123456789abcdef") const;

  std::vector<Received> Items() const;
  std::vector<nlohmann::json> Events() const;  // payloads of "event" items
  // Waits until at least `n` items arrived.
  bool WaitForItems(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // While stalled, requests are held without an answer.
  void Stall(bool on);
  // From now on every request is answered with `status` and `headers`; the
  // items of a request answered otherwise than with 200 are not kept.
  void Answer(int status, std::map<std::string, std::string> headers = {});
  // Requests that arrived, refused ones included.
  size_t Requests() const;

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> items_;
  bool stalled_ = false;
  bool closing_ = false;
  int status_ = 200;
  std::map<std::string, std::string> headers_;
  size_t requests_ = 0;
};

}  // namespace base::sentry::testing
