#pragma once
// Cancellable I/O on file descriptors: connect, accept, read and write that
// end when a Context ends or a deadline passes, instead of blocking for ever
// on a peer that stopped answering.
//
// Every call takes the caller's Context and an optional deadline. A Context
// that ends makes the call fail with the Context's error (ErrCanceled() or
// ErrDeadlineExceeded()); a deadline that passes makes it fail with
// ErrIOTimeout() ("i/o timeout", as a network read past its deadline says).
#include <signal.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace base {

// "i/o timeout": the call's own deadline passed.
const Error& ErrIOTimeout();

using Deadline = std::optional<Clock::time_point>;

// An owned file descriptor, closed when it dies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); ready also when
// the peer hung up or the descriptor has an error, so the next call sees it.
Status WaitFd(const Context& ctx, int fd, short events, Deadline deadline = {});

// Connects a new non-blocking stream socket. A listener whose queue is full
// fails at once ("resource temporarily unavailable"), never blocks. Errors
// read "dial unix <path>: connect: <reason>" and
// "dial tcp <host>:<port>: connect: <reason>", the errno found with IsErrno.
Result<UniqueFd> DialUnix(const Context& ctx, std::string_view path, Deadline deadline = {});
// `host` is an IP address or a name; each address it has is tried in turn.
Result<UniqueFd> DialTCP(const Context& ctx, const std::string& host, uint16_t port, Deadline deadline = {});

// The next connection of a listening socket, non-blocking and close-on-exec.
Result<UniqueFd> Accept(const Context& ctx, int listen_fd, Deadline deadline = {});

// Reads what is there, up to buf.size() bytes, waiting for at least one; 0 at
// the end of the stream. Errors: "read: <reason>", or the ones above.
Result<size_t> Read(const Context& ctx, int fd, std::span<char> buf, Deadline deadline = {});
// Reads to the end of the stream, but never more than `limit` bytes: a longer
// stream fails with "read: more than <limit> bytes" (typed ErrTooLong()).
Result<std::string> ReadAll(const Context& ctx, int fd, size_t limit, Deadline deadline = {});
const Error& ErrTooLong();

// Writes all of `data`. Sockets never raise SIGPIPE; other descriptors should
// be non-blocking for the deadline to hold. Errors: "write: <reason>", ...
Status WriteAll(const Context& ctx, int fd, std::string_view data, Deadline deadline = {});

// Holds SIGPIPE back on this thread while it lives, for writes that cannot
// pass MSG_NOSIGNAL (pipes, TLS on a socket): a reader that is gone gives
// EPIPE instead of ending the process. One that fell due meanwhile is taken
// before the old mask returns, unless the thread held it back already.
class PipeSignalGuard {
 public:
  PipeSignalGuard();
  ~PipeSignalGuard();
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t pipe_, old_;
};

}  // namespace base
