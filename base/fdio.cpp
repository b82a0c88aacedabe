/*
 * Runs socket and pipe calls so that a context or an absolute deadline can end them. The I/O calls
 * wait in WaitWith, which polls the descriptor beside a Waker's eventfd, and then try the system
 * call, going back to the wait when it would block. The dial functions build an address and hand a
 * non-blocking socket to ConnectWith, which uses the same wait while a connect is in progress.
 * Failures come back as Error values that carry the errno, timeout or context error behind them.
 */
#include "base/fdio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/lookup.h"
#include "base/oserror.h"

namespace base {

// The reference is bound once, so each call returns the same node and Is can recognise a timeout
// by identity.
const Error& ErrIOTimeout() {
  static const Error& e = Error::Sentinel("i/o timeout");
  return e;
}

const Error& ErrTooLong() {
  static const Error& e = Error::Sentinel("too long");
  return e;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Wakes a poll when the context ends: an eventfd written by the context's
// done callback. Made only for contexts that can end.
class Waker {
 public:
  explicit Waker(const Context& ctx) {
    if (ctx.Done()) return;
    efd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!efd_.Valid()) return;  // falls back to short polls
    // The callback holds the descriptor's number, not its ownership, so the registration must not
    // outlive efd_.
    reg_ = ctx.OnDone([fd = efd_.Get()] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }
  ~Waker() { reg_.reset(); }  // before the eventfd closes
  int Fd() const { return efd_.Get(); }

 private:
  UniqueFd efd_;
  std::shared_ptr<Context::Registration> reg_;
};

Status WaitWith(const Context& ctx, const Waker& waker, int fd, short events, Deadline deadline) {
  // The context is checked before the deadline, so when both have ended the caller gets the
  // context's error. A wake through the eventfd has no branch of its own: the loop comes round and
  // ctx.Err() reports it.
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning with a zero timeout, and the
      // wait doesn't end early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Fail(ErrIOTimeout());
      // The cap keeps a far deadline within int; when a capped poll runs out, the loop works out
      // the time left again.
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // Without an eventfd the context is looked at every 50 ms.
    if (waker.Fd() < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    pollfd p[2] = {{fd, events, 0}, {waker.Fd(), POLLIN, 0}};
    int r = ::poll(p, waker.Fd() >= 0 ? 2 : 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("poll: {}", ErrnoError(errno)));
    }
    if (r > 0 && p[0].revents != 0) return {};
  }
}

Status ConnectWith(const Context& ctx, int fd, const sockaddr* addr, socklen_t len, Deadline deadline) {
  int rc;
  do {
    rc = ::connect(fd, addr, len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno != EINPROGRESS) return Fail(ErrnoError(errno));
  Waker waker(ctx);
  if (auto st = WaitWith(ctx, waker, fd, POLLOUT, deadline); !st) return st;
  // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t elen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
  if (err != 0) return Fail(ErrnoError(err));
  return {};
}

}  // namespace

Status WaitFd(const Context& ctx, int fd, short events, Deadline deadline) {
  Waker waker(ctx);
  return WaitWith(ctx, waker, fd, events, deadline);
}

Result<UniqueFd> DialUnix(const Context& ctx, std::string_view path, Deadline deadline) {
  auto fail = [&](const Error& why) {
    return Fail(Error::WithCauses(fmt::format("dial unix {}: connect: {}", path, why.Message()), {why}));
  };
  if (auto e = ctx.Err()) return fail(*e);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that the zeroed addr supplies, so one that
  // exactly fills sun_path is refused too.
  if (path.size() >= sizeof addr.sun_path) return fail(ErrnoError(EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    // Saved first, because formatting the message may change errno.
    const int err = errno;
    return Fail(Error::WithCauses(fmt::format("dial unix {}: socket: {}", path, ErrnoText(err)), {ErrnoError(err)}));
  }
  // A Unix listener with a full queue makes a non-blocking connect fail at
  // once with EAGAIN; that is this call's answer, not a reason to wait.
  if (auto st = ConnectWith(ctx, fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, deadline); !st)
    return fail(st.error());
  return fd;
}

Result<UniqueFd> DialTCP(const Context& ctx, const std::string& host, uint16_t port, Deadline deadline) {
  // A host with a colon in it, such as an IPv6 literal, is bracketed so its colons can't be
  // mistaken for the one before the port.
  const std::string where = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                  : fmt::format("{}:{}", host, port);
  auto fail = [&](std::string_view op, const Error& why) {
    return Fail(Error::WithCauses(fmt::format("dial tcp {}: {}: {}", where, op, why.Message()), {why}));
  };
  if (auto e = ctx.Err()) return fail("connect", *e);
  // Bounded by the deadline and the context like the connect: a name server
  // that never answers must not hold the caller.
  auto addrs = LookupHost(ctx, host, deadline);
  if (!addrs) {
    auto why = addrs.error();
    return Fail(Error::WithCauses(fmt::format("dial tcp {}: {}", where, why.Message()), {why}));
  }
  // Stays empty when no address could be parsed; the final return then reports EADDRNOTAVAIL.
  std::optional<Error> last;
  for (const auto& a : *addrs) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, a.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, a.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
    } else {
      continue;
    }
    UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
      last = ErrnoError(errno);
      continue;
    }
    auto st = ConnectWith(ctx, fd.Get(), reinterpret_cast<sockaddr*>(&ss), len, deadline);
    if (st) return fd;
    last = st.error();
    // The addresses share one deadline and context, so once either has ended, a further attempt
    // would fail too.
    if (ctx.Done() || st.error().Is(ErrIOTimeout())) break;
  }
  return fail("connect", last ? *last : ErrnoError(EADDRNOTAVAIL));
}

Result<UniqueFd> Accept(const Context& ctx, int listen_fd, Deadline deadline) {
  Waker waker(ctx);
  for (;;) {
    if (auto st = WaitWith(ctx, waker, listen_fd, POLLIN, deadline); !st) return Fail(st.error());
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return UniqueFd(fd);
    // Gone before it was taken, or taken by another acceptor: wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(Errorf("accept: {}", ErrnoError(errno)));
  }
}

Result<size_t> Read(const Context& ctx, int fd, std::span<char> buf, Deadline deadline) {
  Waker waker(ctx);
  for (;;) {
    if (auto st = WaitWith(ctx, waker, fd, POLLIN, deadline); !st) return Fail(st.error());
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail(Errorf("read: {}", ErrnoError(errno)));
  }
}

Result<std::string> ReadAll(const Context& ctx, int fd, size_t limit, Deadline deadline) {
  Waker waker(ctx);
  std::string out;
  char buf[16384];
  for (;;) {
    if (auto st = WaitWith(ctx, waker, fd, POLLIN, deadline); !st) return Fail(st.error());
    // One byte past the limit is enough to know the stream is too long.
    size_t want = std::min(sizeof buf, limit - out.size() + 1);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(Errorf("read: {}", ErrnoError(errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit)
      return Fail(Error::WithCauses(fmt::format("read: more than {} bytes", limit), {ErrTooLong()}));
  }
}

Status WriteAll(const Context& ctx, int fd, std::string_view data, Deadline deadline) {
  Waker waker(ctx);
  // send is tried first because MSG_NOSIGNAL works only on sockets; the first ENOTSOCK switches
  // the remaining writes to plain write, starting with the same bytes.
  bool socket = true;
  while (!data.empty()) {
    if (auto st = WaitWith(ctx, waker, fd, POLLOUT, deadline); !st) return st;
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
    }
    if (!socket) n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(Errorf("write: {}", ErrnoError(errno)));
    }
    // A short write is normal: the rest goes round again under the same absolute deadline.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

PipeSignalGuard::PipeSignalGuard() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

PipeSignalGuard::~PipeSignalGuard() {
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
    // The zero timeout makes this a poll: were the signal already gone, the destructor must not
    // wait for another.
    timespec zero{0, 0};
    sigtimedwait(&pipe_, nullptr, &zero);
  }
  // Restored last: if SIGPIPE were unblocked while still pending, it would be delivered at once.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace base
