#pragma once
// For tests inside the sandbox: a second network namespace joined to the
// sandbox's own by a veth pair, so that real TCP connections come from an
// address that is not one of this host's, and the kernel tracks them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"

namespace qtel::testing {

class PeerNamespace {
 public:
  static constexpr const char* kName = "qtelpeer";
  static constexpr const char* kHostAddr = "10.77.0.1";
  static constexpr const char* kPeerAddr = "10.77.0.2";

  // Made once per test program; later calls find it in place.
  static void Ensure() {
    static bool done = [] {
      for (const auto& argv : std::vector<std::vector<std::string>>{
               {"ip", "netns", "add", kName},
               {"ip", "link", "add", "qtelv0", "type", "veth", "peer", "name", "qtelv1", "netns", kName},
               {"ip", "addr", "add", std::string(kHostAddr) + "/24", "dev", "qtelv0"},
               {"ip", "link", "set", "qtelv0", "up"},
               {"ip", "-n", kName, "addr", "add", std::string(kPeerAddr) + "/24", "dev", "qtelv1"},
               {"ip", "-n", kName, "link", "set", "qtelv1", "up"},
               {"ip", "-n", kName, "link", "set", "lo", "up"},
               // The sandbox's stack tracks connections once a rule asks for it.
               {"iptables", "-A", "INPUT", "-m", "conntrack", "--ctstate", "NEW", "-j", "ACCEPT"},
           }) {
        auto r = RunCommand(argv);
        EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.output;
      }
      return true;
    }();
    (void)done;
  }

  // A listener on the host side, at `port` or any free one; its port.
  static int Listen(int& fd, int port = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kHostAddr, &sa.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 4096), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  // `n` connections from the peer to the host's port, left open; their
  // descriptors. A thread of its own enters the peer namespace, as the
  // namespace of a socket is that of the thread that makes it.
  static std::vector<int> Connect(int port, int n) {
    std::vector<int> fds;
    std::thread([&] {
      sockaddr_in sa{};
      ASSERT_NO_FATAL_FAILURE(EnterPeer(port, sa));
      for (int i = 0; i < n; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        fds.push_back(c);
      }
    }).join();
    return fds;
  }

  // Whether one more connection from the peer is accepted within `timeout`;
  // a firewall that drops the peer's packets leaves it unanswered.
  static bool TryConnect(int port, std::chrono::milliseconds timeout) {
    bool connected = false;
    std::thread([&] {
      sockaddr_in sa{};
      ASSERT_NO_FATAL_FAILURE(EnterPeer(port, sa));
      connected = Attempt(sa, timeout);
    }).join();
    return connected;
  }

  // A listener on the host side that accepts and closes every connection, so
  // that no number of connects fills its backlog.
  class Acceptor {
   public:
    explicit Acceptor(int port) {
      Listen(fd_, port);
      thread_ = std::thread([this] {
        while (!stop_) {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 20) != 1) continue;
          if (int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) ::close(c);
        }
      });
    }
    ~Acceptor() {
      stop_ = true;
      thread_.join();
      ::close(fd_);
    }

   private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  struct Tally {
    int accepted = 0;
    int failed = 0;
  };
  // Connects from the peer to the host's port one attempt after the other
  // until `stop` is set, each attempt given `timeout`.
  static Tally ConnectUntil(int port, const std::atomic<bool>& stop, std::chrono::milliseconds timeout) {
    Tally t;
    std::thread([&] {
      sockaddr_in sa{};
      ASSERT_NO_FATAL_FAILURE(EnterPeer(port, sa));
      while (!stop) ++(Attempt(sa, timeout) ? t.accepted : t.failed);
    }).join();
    return t;
  }

 private:
  // One connect from the calling thread's namespace. The socket is reset on
  // close: a loop of connects would otherwise use up the local ports in
  // TIME_WAIT.
  static bool Attempt(const sockaddr_in& sa, std::chrono::milliseconds timeout) {
    bool connected = false;
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{c, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
                  ::getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    linger l{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c);
    return connected;
  }

  // Moves the calling thread into the peer namespace; `sa` is the host's
  // address at `port` as the peer reaches it.
  static void EnterPeer(int port, sockaddr_in& sa) {
    int ns = ::open((std::string("/run/netns/") + kName).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kHostAddr, &sa.sin_addr);
  }
};

}  // namespace qtel::testing
