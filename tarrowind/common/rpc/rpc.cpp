#include "tarrowind/common/rpc/rpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/context.h"
#include "base/oserror.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::rpc {
namespace {

constexpr size_t kChunk = 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class Link : public AgentCommunicator {
 public:
  Link(std::string path, base::Duration reply_timeout)
      : path_(std::move(path)), reply_timeout_(reply_timeout), logger_(logger::Named("AgentCommunicator")) {}

  base::Result<std::string> SendRequest(const AgentPayload& payload, bool wait) override {
    auto line = EncodePayload(payload);
    if (!line) return base::Fail(base::Errorf("failed to marshal message: {}", line.error()));
    line->push_back('\n');

    auto conn = Dial();
    if (!conn) {
      return base::Fail(fmt::format("unable to connect to rpc socket on: {}, error: {}", path_, conn.error().Message()));
    }
    Fd fd(*conn);
    if (auto st = WriteAll(fd.get(), *line); !st) {
      return base::Fail(fmt::format("unable to send message to rpc socket. error: {}", st.error().Message()));
    }
    if (!wait) return std::string();

    auto reply = ReadReply(fd.get(), base::DeadlineAfter(reply_timeout_));
    if (!reply) return base::Fail(fmt::format("error reading response from rpc socket: {}", reply.error().Message()));
    return reply;
  }

 private:
  // Texts as the companion agent's operators have always seen them.
  std::string OpText(std::string_view op) const { return fmt::format("{} unix @->{}", op, path_); }

  base::Result<int> Dial() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(fmt::format("dial unix {}: socket: {}", path_, base::ErrnoText(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) {
      ::close(fd);
      return base::Fail(fmt::format("dial unix {}: connect: {}", path_, base::ErrnoText(EINVAL)));
    }
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("dial unix {}: connect: {}", path_, base::ErrnoText(err)));
    }
    return fd;
  }

  base::Status WriteAll(int fd, const std::string& data) const {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("{}: write: {}", OpText("write"), base::ErrnoText(errno)));
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }

  base::Result<std::string> ReadReply(int fd, base::Clock::time_point deadline) const {
    std::string reply;
    char buf[kChunk];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
      if (left.count() <= 0) return base::Fail(fmt::format("{}: i/o timeout", OpText("read")));
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("{}: read: {}", OpText("read"), base::ErrnoText(errno)));
      }
      if (r == 0) continue;  // the deadline check above decides
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(fmt::format("{}: read: {}", OpText("read"), base::ErrnoText(errno)));
      }
      if (n == 0) return reply;
      reply.append(buf, static_cast<size_t>(n));
      if (buf[n - 1] == '\n') return reply;
    }
  }

  const std::string path_;
  const base::Duration reply_timeout_;
  std::shared_ptr<logger::Logger> logger_;
};

}  // namespace

base::Result<std::string> EncodePayload(const AgentPayload& payload) {
  nlohmann::ordered_json j;
  j["command"] = payload.Command;
  j["params"] = payload.Params;
  try {
    // Text that is not UTF-8 is replaced rather than refused.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

std::shared_ptr<AgentCommunicator> NewAgentCommunicator(std::string socket_path, base::Duration reply_timeout) {
  return std::make_shared<Link>(std::move(socket_path), reply_timeout);
}

}  // namespace tarrowind::common::rpc
