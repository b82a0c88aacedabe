/*
 * Exercises the descriptor calls against real Unix and loopback TCP sockets, checking both the
 * results and which error ends a call. Socket pairs stand for a peer that is silent, closes early
 * or never reads, and short deadlines or a second thread bring on the endings.
 */
#include "base/fdio.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "base/testing/testutil.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Setup failures are recorded with EXPECT, which unlike ASSERT may be used in a function that
// returns a value.
UniqueFd ListenUnix(const std::string& path, int backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.Get(), backlog), 0);
  return fd;
}

TEST(FdIo, DialUnixNeverBlocksOnAFullQueue) {
  qtel::testing::TempDir dir;
  const std::string path = dir / "s.sock";
  auto listener = ListenUnix(path, 0);  // nobody accepts
  // Keeps the client ends open, so connections that were queued aren't closed while the loop fills
  // the queue.
  std::vector<UniqueFd> held;
  std::optional<Error> refused;
  const auto start = Clock::now();
  for (int i = 0; i < 64 && !refused; ++i) {
    auto c = DialUnix(Context::Background(), path);
    if (c)
      held.push_back(std::move(*c));
    else
      refused = c.error();
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(IsErrno(*refused, EAGAIN)) << refused->Message();
  EXPECT_EQ(refused->Message(), "dial unix " + path + ": connect: resource temporarily unavailable");
  EXPECT_LT(Clock::now() - start, 2s);

  auto missing = DialUnix(Context::Background(), dir / "none.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "dial unix " + (dir / "none.sock") + ": connect: no such file or directory");
}

TEST(FdIo, ReadEndsByDeadlineByContextAndAtEnd) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  char buf[16];

  // Taken before the deadline is computed, so a read that returns at its deadline has lasted at
  // least 100 ms from here.
  auto start = Clock::now();
  auto r = Read(Context::Background(), a.Get(), buf, Clock::now() + 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIOTimeout()));
  EXPECT_GE(Clock::now() - start, 100ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  r = Read(ctx, a.Get(), buf);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));

  auto [short_ctx, c2] = WithTimeout(Context::Background(), 50ms);
  // The hour is far longer than the context's 50 ms, so the error must be the context's and not
  // ErrIOTimeout().
  r = Read(short_ctx, a.Get(), buf, Clock::now() + 1h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));

  ASSERT_TRUE(WriteAll(Context::Background(), b.Get(), "hello"));
  r = Read(Context::Background(), a.Get(), buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "hello");
  // Closing the peer ends the stream, which Read reports as a value of 0, not as an error.
  b.Reset();
  r = Read(Context::Background(), a.Get(), buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

TEST(FdIo, ReadAllStopsPastItsLimit) {
  // Empty data, exactly the limit, one byte past it, and a stream longer than one of ReadAll's
  // 16384-byte reads.
  struct Case {
    std::string data;
    size_t limit;
    bool ok;
  } cases[] = {{"", 4, true}, {"abcd", 4, true}, {"abcde", 4, false}, {std::string(100000, 'x'), 65536, false}};
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    // Written from a thread, because a large write may need the reader to make room before it can
    // finish.
    std::thread writer([&] {
      (void)WriteAll(Context::Background(), b.Get(), c.data, Clock::now() + 5s);
      ::shutdown(b.Get(), SHUT_WR);
    });
    auto r = ReadAll(Context::Background(), a.Get(), c.limit, Clock::now() + 5s);
    // Closed before the join: when ReadAll has stopped at its limit, this makes a writer still
    // waiting for room fail at once instead of holding the join until its deadline.
    a.Reset();
    writer.join();
    EXPECT_EQ(r.has_value(), c.ok) << c.data.size();
    if (r) EXPECT_EQ(*r, c.data);
    else EXPECT_TRUE(r.error().Is(ErrTooLong()));
  }
}

TEST(FdIo, WriteToAPeerThatDoesNotReadMeetsTheDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  // 8 MiB, meant to be more than the socket buffers take with nobody reading, so the write has to
  // wait.
  auto st = WriteAll(Context::Background(), a.Get(), std::string(8 << 20, 'x'), Clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrIOTimeout()));
  // A peer that is gone is an error value, not SIGPIPE.
  b.Reset();
  st = WriteAll(Context::Background(), a.Get(), "x", Clock::now() + 1s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrno(st.error(), EPIPE)) << st.error().Message();
}

TEST(FdIo, AcceptAndDialTCP) {
  UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is 0 here, so the kernel picks a free port; getsockname reads it back.
  ASSERT_EQ(::bind(l.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.Get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(l.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  auto none = Accept(Context::Background(), l.Get(), Clock::now() + 50ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrIOTimeout()));

  // One thread is enough: the kernel completes the connect through the listen queue before Accept
  // takes it.
  auto c = DialTCP(Context::Background(), "127.0.0.1", port, Clock::now() + 5s);
  ASSERT_TRUE(c) << c.error().Message();
  auto s = Accept(Context::Background(), l.Get(), Clock::now() + 5s);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(WriteAll(Context::Background(), c->Get(), "ping"));
  char buf[8];
  auto r = Read(Context::Background(), s->Get(), buf, Clock::now() + 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "ping");

  l.Reset();
  auto refused = DialTCP(Context::Background(), "127.0.0.1", port, Clock::now() + 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
}

}  // namespace
}  // namespace base
