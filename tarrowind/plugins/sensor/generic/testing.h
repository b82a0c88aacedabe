#pragma once
// For the generic sensor's tests and benchmark: a real message bus whose one
// reader keeps every envelope and plays the rules manager's part of calling
// the finaliser of block/unblock lists; and a blocking client.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testutil.h"
#include "tarrowind/common/bus/bus.h"
#include "tarrowind/plugins/plugin.h"

namespace tarrowind::plugins::sensor::generic::testing {

class TestBus {
 public:
  enum class Answer { Ok, Fail, Never };
  using OnEnvelope = std::function<void(const EnvelopeRef&)>;

  explicit TestBus(OnEnvelope on = {}) : bus_(std::make_shared<common::bus::MessageBus<EnvelopeRef>>(100)), on_(std::move(on)) {
    (void)bus_->Start();
    reader_ = std::thread([this] {
      while (auto e = bus_->Listen().Recv(stop_.ctx)) {
        if (on_) on_(*e);
        {
          std::lock_guard lk(mu_);
          envs_.push_back(*e);
        }
        if ((*e)->Type == messages::MessageType::BlockUnblockList && (*e)->Finalizer) {
          auto a = answer_.load();
          if (a == Answer::Ok) (*e)->Finalizer({});
          if (a == Answer::Fail) (*e)->Finalizer(base::Fail("ipset restore: set is full"));
        }
      }
    });
  }
  ~TestBus() {
    stop_.cancel();
    reader_.join();
    bus_->Stop();
    (void)bus_->Close();
  }
  std::shared_ptr<plugins::Writer> Bus() { return bus_; }
  // Refuses from now on, as the agent's bus does once shutdown begins.
  void StopBus() { bus_->Stop(); }
  void SetAnswer(Answer a) { answer_ = a; }
  std::vector<EnvelopeRef> All() const {
    std::lock_guard lk(mu_);
    return envs_;
  }
  std::vector<EnvelopeRef> Of(messages::MessageType t) const {
    std::vector<EnvelopeRef> out;
    for (auto& e : All())
      if (e->Type == t) out.push_back(e);
    return out;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return envs_.size();
  }
  bool WaitFor(messages::MessageType t, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return qtel::testing::WaitUntil([&] { return Of(t).size() >= n; }, timeout);
  }

 private:
  std::shared_ptr<common::bus::MessageBus<EnvelopeRef>> bus_;
  OnEnvelope on_;
  base::WithCancelResult stop_ = base::WithCancel(base::Context::Background());
  std::atomic<Answer> answer_{Answer::Ok};
  mutable std::mutex mu_;
  std::vector<EnvelopeRef> envs_;
  std::thread reader_;
};

// A connected client, or -1.
inline int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What arrives until the end of the stream; `eof` tells whether it came
// within the time.
inline std::string ReadToEnd(int fd, std::chrono::milliseconds timeout, bool* eof = nullptr) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  if (eof) *eof = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (eof) *eof = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Raises this process's descriptor limit as far as allowed, for `want`
// connections whose two ends both live here; how many it allows.
inline int RoomForConnections(int want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const rlim_t need = static_cast<rlim_t>(want) * 2 + 256;
  if (rl.rlim_cur < need && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = std::min(need, rl.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
    (void)::getrlimit(RLIMIT_NOFILE, &rl);
  }
  const rlim_t room = rl.rlim_cur > 256 ? (rl.rlim_cur - 256) / 2 : 0;
  return static_cast<int>(std::min<rlim_t>(room, static_cast<rlim_t>(want)));
}

}  // namespace tarrowind::plugins::sensor::generic::testing
