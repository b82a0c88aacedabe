/*
 * Worker threads share one listening Unix socket, and each takes a connection through Serve and
 * HandleConn, which reads one framed request, records it, calls the handler and sends the reply's
 * pieces. Two eventfds that are written but never read act as lasting signals: stop_fd_ ends the
 * waits on a connection, release_fd_ frees held answers. mu_ guards the handler and the recorded
 * requests. The destructor signals, shuts down and joins before it closes the descriptors the
 * workers use.
 */
#include "tarrowind/subsys/morl/fakedaemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tarrowind/protos/frame.h"

namespace tarrowind::subsys::morl::testing {

FakeDaemon::FakeDaemon(std::string path, Handler handler, int workers)
    : path_(std::move(path)), handler_(std::move(handler)) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // A socket file left at this path would make bind fail with EADDRINUSE.
  std::filesystem::remove(path_);
  // The workers wait in a blocking accept, which wakes one of them per
  // connection (a poll would wake them all); shutting the socket down at the
  // end wakes every one.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 512) != 0)
    throw std::runtime_error("fake daemon cannot listen on " + path_ + ": " + std::strerror(errno));
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  release_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since Serve needs the listening socket and both eventfds. Zero or a negative
  // count still gives one worker.
  for (int i = 0; i < std::max(1, workers); ++i) threads_.emplace_back([this] { Serve(); });
}

FakeDaemon::~FakeDaemon() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  // Set before the shutdown, so that an accept it wakes finds the flag and returns instead of
  // taking the error for a passing one.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(release_fd_);
  std::filesystem::remove(path_);
}

void FakeDaemon::ReleaseAnswers() {
  holding_ = false;
  // Never read: it stays readable for every held answer, now and later.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(release_fd_, &one, sizeof one);
}

void FakeDaemon::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

std::vector<quorvantelmorl::SearchIPRequest> FakeDaemon::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeDaemon::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

std::string FakeDaemon::Frame(const quorvantelmorl::SearchIPResponse& resp) {
  std::string body;
  resp.SerializePartialToString(&body);
  return *protos::Frame(body);
}

quorvantelmorl::SearchIPResponse FakeDaemon::Answer(const std::vector<std::pair<std::string, int>>& ips,
                                                    std::optional<std::string> error) {
  quorvantelmorl::SearchIPResponse r;
  for (const auto& [ip, cat] : ips) {
    auto* f = r.add_ips();
    f->set_ip(ip);
    if (cat >= 0) f->set_category(static_cast<quorvantelmorl::IpCategory>(cat));
  }
  if (error) r.set_error(*error);
  return r;
}

FakeDaemon::Handler FakeDaemon::Always(const quorvantelmorl::SearchIPResponse& resp) {
  std::string frame = Frame(resp);
  return [frame](const quorvantelmorl::SearchIPRequest&) { return Reply{{frame}}; };
}

void FakeDaemon::Serve() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // The pause keeps a lasting error, such as running out of descriptors, from spinning the
      // thread.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    HandleConn(fd);
    ::close(fd);
  }
}

void FakeDaemon::HandleConn(int fd) {
  // Waits for input or the end of the daemon; false when stopping or after
  // the safety limit.
  auto wait_readable = [&] {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A time-out (30 seconds) or a poll error gives false too, and a stop wins over input that is
    // also there.
    return ::poll(fds, 2, 30000) > 0 && !fds[1].revents;
  };
  protos::FrameSplitter splitter;
  std::optional<std::string> body;
  char buf[1024];
  while (!(body = splitter.Next())) {
    if (!wait_readable()) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    splitter.Append(std::string_view(buf, static_cast<size_t>(n)));
  }
  quorvantelmorl::SearchIPRequest req;
  if (!req.ParseFromString(*body)) return;
  Handler h;
  {
    // Recorded before the handler runs and before a hold, so a test can count a request that is
    // still unanswered. The handler is copied and called outside the lock, so it may itself call
    // Requests or SetHandler without a deadlock.
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    h = handler_;
  }
  Reply reply = h ? h(req) : Reply{};
  if (holding_) {
    // Counts this connection as held while the block lasts, whichever way it ends; after a release
    // the count drops before the first piece is sent.
    struct Count {
      std::atomic<size_t>& n;
      explicit Count(std::atomic<size_t>& c) : n(c) { ++n; }
      ~Count() { --n; }
    } held(held_);
    for (;;) {
      pollfd fds[3] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {release_fd_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[2].revents) break;
      // The client has left (or wrote more than its one request).
      if (fds[0].revents && ::read(fd, buf, sizeof buf) <= 0) return;
    }
  }
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::send(fd, reply.pieces[i].data(), reply.pieces[i].size(), MSG_NOSIGNAL) < 0) return;
  }
  // Input is dropped until the client closes, the daemon stops or 30 seconds pass without any;
  // this worker takes no other connection meanwhile.
  if (reply.hang) {
    while (wait_readable()) {
      if (::read(fd, buf, sizeof buf) <= 0) return;
    }
  }
}

}  // namespace tarrowind::subsys::morl::testing
