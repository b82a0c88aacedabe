#pragma once
// The agent's side of the generic sensor socket, for the daemon's tests and
// benchmark: a Unix listener that keeps what each connection wrote.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testutil.h"

namespace gustmoor::testing {

class FakeSensor {
 public:
  explicit FakeSensor(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 1024) == 0;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        ::close(c);
        std::lock_guard lk(mu_);
        conns_.push_back(std::move(got));
      }
    });
  }
  ~FakeSensor() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool Listening() const { return ok_; }
  std::vector<std::string> Conns() const {
    std::lock_guard lk(mu_);
    return conns_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    conns_.clear();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) const {
    return qtel::testing::WaitUntil([&] { return Count() >= n; }, t);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> conns_;
};

}  // namespace gustmoor::testing
