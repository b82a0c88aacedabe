/*
 * Receives envelopes over loopback HTTP and stores their parsed items for tests to inspect. The
 * handler runs on the server's threads: under mu_ it passes the stall gate and picks the answer,
 * then it parses without the lock and takes it again to store the items. cv_ serves both requests
 * held at the gate and callers of WaitForItems, so changes are announced with notify_all.
 */
#include "base/sentry/fakeserver.h"

#include <httplib.h>

#include <sstream>

namespace base::sentry::testing {

FakeServer::FakeServer() : srv_(std::make_unique<httplib::Server>()) {
  srv_->Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lk(mu_);
      // Waiting releases mu_, so Stall and the destructor can get in to open the gate.
      cv_.wait(lk, [&] { return !stalled_ || closing_; });
      if (closing_) return;
      // Counted after the gate, so a stalled request shows up only once it is let through.
      ++requests_;
      if (status_ != 200) {
        res.status = status_;
        for (const auto& [k, v] : headers_) res.set_header(k, v);
        return;
      }
    }
    std::istringstream in(req.body);
    std::string line;
    std::getline(in, line);  // envelope header
    std::vector<Received> got;
    while (std::getline(in, line)) {
      // The newline that ends a payload is still unread after the read below and appears here as
      // an empty line.
      if (line.empty()) continue;
      auto item = nlohmann::json::parse(line, nullptr, false);
      if (item.is_discarded()) break;
      size_t len = item.value("length", size_t{0});
      std::string payload(len, '\0');
      // Taken by length, not by line, so a payload may itself contain newlines.
      in.read(payload.data(), static_cast<std::streamsize>(len));
      Received r{req.path, req.get_header_value("X-Sentry-Auth"), item.value("type", ""),
                 nlohmann::json::parse(payload, nullptr, false)};
      got.push_back(std::move(r));
    }
    {
      std::lock_guard lk(mu_);
      for (auto& r : got) items_.push_back(std::move(r));
    }
    cv_.notify_all();
    res.set_content("{}", "application/json");
  });
  // Binding before the thread starts means port_ is set before anyone can ask for the DSN.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lk(mu_);
    // Must come before stop and join: a handler still held at the gate would keep the server
    // thread from ending.
    closing_ = true;
  }
  cv_.notify_all();
  srv_->stop();
  thread_.join();
}

std::string FakeServer::Dsn(std::string_view key) const {
  return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(port_) + "/42";
}

std::vector<Received> FakeServer::Items() const {
  std::lock_guard lk(mu_);
  return items_;
}

std::vector<nlohmann::json> FakeServer::Events() const {
  std::lock_guard lk(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& r : items_)
    if (r.item_type == "event") out.push_back(r.payload);
  return out;
}

bool FakeServer::WaitForItems(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Items that arrived before the call count too; the result is false on timeout.
  return cv_.wait_for(lk, timeout, [&] { return items_.size() >= n; });
}

void FakeServer::Answer(int status, std::map<std::string, std::string> headers) {
  std::lock_guard lk(mu_);
  status_ = status;
  headers_ = std::move(headers);
}

size_t FakeServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeServer::Stall(bool on) {
  {
    std::lock_guard lk(mu_);
    stalled_ = on;
  }
  cv_.notify_all();
}

}  // namespace base::sentry::testing
