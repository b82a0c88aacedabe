/*
 * Serves a Unix stream socket with one accepting thread and one thread per connection, which reads
 * a line, records it, asks the handler for a reply and sends it. mu_ guards the handler, the
 * recorded lines and the list of connection threads. On destruction, stop_ frees the connection
 * threads that wait on it, and a byte in the wake_ pipe frees the accepting one.
 */
#include "tarrowind/common/rpc/fake_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tarrowind::common::rpc::testing {

FakeAgent::FakeAgent(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake companion agent cannot listen on " + path_);
  }
  accept_ = std::thread([this] { AcceptLoop(); });
}

FakeAgent::~FakeAgent() {
  // Closed before the joins below, or a thread that holds its connection open would never end.
  stop_.Close();
  (void)!::write(wake_[1], "x", 1);
  accept_.join();
  // The threads are joined without mu_, since Serve takes it to record its line. With accept_
  // already ended, no new thread can be added.
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

std::vector<std::string> FakeAgent::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeAgent::RequestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

void FakeAgent::SetHandler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void FakeAgent::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeAgent::Serve(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  Handler h;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(line);
    // The handler is copied so that it runs without mu_, and a SetHandler call can go on
    // meanwhile.
    h = handler_;
  }
  FakeReply reply = h ? h(line) : FakeReply{};
  for (size_t i = 0; i < reply.chunks.size(); i++) {
    if (i > 0) stop_.WaitFor(std::chrono::milliseconds(5));
    (void)!::send(fd, reply.chunks[i].data(), reply.chunks[i].size(), MSG_NOSIGNAL);
  }
  if (reply.hold_open) stop_.Wait();
  ::close(fd);
}

}  // namespace tarrowind::common::rpc::testing
