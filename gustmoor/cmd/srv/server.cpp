/*
 * Receives new-connection events from the kernel's netfilter netlink socket and feeds them to the
 * cache. Several workers share one socket: each receives a datagram, decodes its message and puts
 * the event into a bounded queue, which a single dispatcher thread empties into the cache. A
 * further thread watches the kernel's drop counter. init must succeed before start, and stop
 * cancels the context, closes the socket to wake blocked workers, and then joins the threads.
 */
#include "gustmoor/cmd/srv/server.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "gustmoor/cmd/srv/log.h"

namespace gustmoor::cmd::srv {
namespace {

// When this many events wait, Send holds the workers back and further datagrams pile up in the
// socket's receive buffer.
constexpr size_t kQueueSize = 4096;
constexpr uint32_t kGroupNewEntries = 1;  // NFNLGRP_CONNTRACK_NEW

base::Error SysErr(std::string_view op, int err) { return base::Error(fmt::format("{}: {}", op, ErrnoText(err))); }

// Messages returned by receive point into this buffer. One per thread lets a worker decode after
// it has released the receive lock, but its next receive overwrites them.
thread_local std::vector<uint8_t> tls_buf;

}  // namespace

// Splits a datagram into messages whose Data refers to the given bytes without copying them. A
// broken message after good ones ends the split and the good ones are returned; it is an error
// only when nothing was read. An empty datagram gives an empty list.
base::Result<std::vector<internal::message::NetlinkMessage>> SplitDatagram(std::span<const uint8_t> datagram) {
  std::vector<internal::message::NetlinkMessage> msgs;
  size_t off = 0;
  while (datagram.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    // Copied out because the bytes need not be aligned for the header type.
    std::memcpy(&h, datagram.data() + off, sizeof h);
    // The length is checked against what was received as an unsigned size:
    // a length of 2^31 or more would pass a signed comparison.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > datagram.size() - off) break;
    internal::message::NetlinkMessage m;
    m.Header = {h.nlmsg_len, h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq, h.nlmsg_pid};
    m.Data = datagram.subspan(off + MNL_NLMSG_HDRLEN, h.nlmsg_len - MNL_NLMSG_HDRLEN);
    msgs.push_back(m);
    // Messages start at multiples of 4, so one of 21 bytes puts the next at 24. The last may lack
    // its padding; the cap keeps off within the datagram, as the unsigned subtraction in the loop
    // condition would otherwise wrap.
    off += std::min<size_t>(MNL_ALIGN(h.nlmsg_len), datagram.size() - off);
  }
  if (msgs.empty() && off != datagram.size()) return base::Fail("netlink receive: malformed message");
  return msgs;
}

netlinkConn::netlinkConn() = default;

// close() clears nl_, so the socket is not closed twice. The eventfd stays open until here,
// because receivers may still be polling it during close().
netlinkConn::~netlinkConn() {
  if (nl_) mnl_socket_close(nl_);
  if (wake_ >= 0) ::close(wake_);
}

base::Status netlinkConn::dial() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return base::Fail(SysErr("netlink dial: eventfd", errno));
  nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!nl_) return base::Fail(SysErr("netlink dial: socket", errno));
  if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, as closing the socket may change errno.
    int err = errno;
    mnl_socket_close(nl_);
    nl_ = nullptr;
    return base::Fail(SysErr("netlink dial: bind", err));
  }
  fd_ = mnl_socket_get_fd(nl_);
  return {};
}

base::Status netlinkConn::setOption(int option, bool on) {
  int v = on ? 1 : 0;
  if (mnl_socket_setsockopt(nl_, option, &v, sizeof v) < 0)
    return base::Fail(SysErr(fmt::format("netlink: set option {}", option), errno));
  return {};
}

base::Status netlinkConn::joinGroup(uint32_t group) {
  if (mnl_socket_setsockopt(nl_, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0)
    return base::Fail(SysErr(fmt::format("netlink: join group {}", group), errno));
  return {};
}

// Blocks until a datagram arrives or close() is called. Workers take turns: recvMu_ lets one poll
// and read while the others wait for the lock.
base::Result<std::vector<internal::message::NetlinkMessage>> netlinkConn::receive() {
  {
    std::lock_guard lk(mu_);
    if (closed_ || fd_ < 0) return base::Fail(fmt::format("netlink receive: {}", kClosedText));
    ++receivers_;
  }
  // Counts this receiver out on every return path and wakes close() when it was the last. It is
  // declared before the receive lock, so that lock is released first.
  struct Leave {
    netlinkConn* c;
    ~Leave() {
      std::lock_guard lk(c->mu_);
      if (--c->receivers_ == 0) c->idle_.notify_all();
    }
  } leave{this};

  if (tls_buf.size() < 65536) tls_buf.resize(65536);
  std::unique_lock one(recvMu_);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::Fail(SysErr("netlink receive: poll", errno));
    // Tested before the data, so closing wins over pending events. The eventfd is not read, which
    // keeps it readable for the workers that poll next.
    if (fds[1].revents) return base::Fail(fmt::format("netlink receive: {}", kClosedText));
    // MSG_TRUNC makes recv return the datagram's real length even when the buffer was too small:
    // 70000 for such a datagram, of which 65536 bytes were stored. The check below relies on it.
    ssize_t n = ::recv(fd_, tls_buf.data(), tls_buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;  // another worker took it
    if (n < 0) return base::Fail(SysErr("netlink receive", errno));
    // Lets the next worker receive while this one splits its own buffer.
    one.unlock();
    if (static_cast<size_t>(n) > tls_buf.size())
      return base::Fail(fmt::format("netlink receive: datagram of {} bytes truncated", n));
    return SplitDatagram({tls_buf.data(), static_cast<size_t>(n)});
  }
}

base::Status netlinkConn::setReceiveBuffer(int bytes) {
  // Past the system's maximum only with CAP_NET_ADMIN; otherwise as much as
  // it allows.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return {};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) return {};
  return base::Fail(SysErr("netlink: set receive buffer", errno));
}

base::Result<uint64_t> netlinkConn::drops() {
  // Held over the system call, so that close() cannot take the descriptor away meanwhile.
  std::lock_guard lk(mu_);
  if (closed_ || fd_ < 0) return base::Fail(fmt::format("netlink drops: {}", kClosedText));
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &len) != 0) return base::Fail(SysErr("netlink drops", errno));
  // The kernel sets len to what it filled in. The drop counter is entry 8 of 4-byte values, so it
  // is present only when len is more than 32.
  if (len <= SK_MEMINFO_DROPS * sizeof(uint32_t)) return base::Fail("netlink drops: not reported by the kernel");
  return uint64_t{info[SK_MEMINFO_DROPS]};
}

base::Status netlinkConn::close() {
  std::unique_lock lk(mu_);
  if (closed_) return base::Fail(fmt::format("close netlink: {}", kClosedText));
  // Set before the wake-up, so no new receiver can enter while the present ones leave. The wait
  // below releases the mutex, which they need to count themselves out.
  closed_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // The descriptor goes only after every receiver has left it, so that no
  // worker reads a socket that reused its number.
  idle_.wait(lk, [&] { return receivers_ == 0; });
  if (!nl_) return {};
  int rc = mnl_socket_close(nl_);
  nl_ = nullptr;
  fd_ = -1;
  if (rc < 0) return base::Fail(SysErr("close netlink", errno));
  return {};
}

std::unique_ptr<connWrapper> newConnWrapper() { return std::make_unique<netlinkConn>(); }

server::server(std::shared_ptr<const mainConfig> cfg, std::shared_ptr<ctCacher> cache, std::unique_ptr<connWrapper> conn,
               base::Clock::duration dropsPeriod)
    : cfg_(std::move(cfg)),
      cache_(std::move(cache)),
      conn_(std::move(conn)),
      stop_(base::WithCancel(base::Context::Background())),
      ctx_(stop_.ctx),
      dropsPeriod_(dropsPeriod) {}

server::~server() { stop(); }

// Joining the group comes last, so events start to arrive once the options and the buffer are in
// place. A refused buffer size is logged and does not stop the daemon.
base::Status server::init() {
  if (auto st = conn_->dial(); !st) return st;
  for (int opt : {NETLINK_LISTEN_ALL_NSID, NETLINK_NO_ENOBUFS, NETLINK_BROADCAST_ERROR})
    if (auto st = conn_->setOption(opt, true); !st) return st;
  // With NETLINK_NO_ENOBUFS an overrun buffer loses events without a word,
  // so it is made large and its drops are watched.
  if (auto st = conn_->setReceiveBuffer(kReceiveBuffer); !st) Log().Errorf("{}", st.error());
  return conn_->joinGroup(kGroupNewEntries);
}

void server::start() {
  // Created before the threads, since workers and dispatcher use it at once.
  queue_ = std::make_unique<base::Channel<internal::message::Event>>(kQueueSize);
  for (int64_t i = 0; i < cfg_->workers; ++i)
    workers_.emplace_back([this, i] { RunGuarded([&] { work(static_cast<int>(i)); }); });
  dispatcher_ = std::thread([this] { RunGuarded([this] { dispatch(); }); });
  dropsWatch_ = std::thread([this] { RunGuarded([this] { watchDrops(); }); });
}

void server::watchDrops() {
  uint64_t seen = 0;
  // The first reading is the baseline: with 100 at the start and 130 at the next look, 30 drops
  // are logged.
  if (auto d = conn_->drops()) seen = *d;
  while (!ctx_.WaitFor(dropsPeriod_)) {
    auto d = conn_->drops();
    // Reading fails once the connection is closed, which ends the watch.
    if (!d) return;
    if (*d > seen)
      Log().Errorf("netlink: {} connection events were dropped by the kernel, the receive buffer overran", *d - seen);
    seen = *d;
  }
}

void server::dispatch() {
  // After the stop, events still in the queue are left unprocessed.
  while (!ctx_.Done()) {
    auto ev = queue_->Recv(ctx_);
    if (!ev) break;
    cache_->update(*ev);
  }
  Log().Debugf("Server: exit.");
}

void server::work(int id) {
  // One worker speaks for all, so the line appears once.
  if (id == 0) Log().Infof("Daemon is ready.");
  while (!ctx_.Done()) {
    auto msgs = conn_->receive();
    if (!msgs) {
      const std::string& text = msgs.error().Message();
      // Errors are told apart by their text, so the wording used in receive() and this test must
      // stay in step.
      if (text.find(kClosedText) != std::string::npos) {
        Log().Debugf("Worker {} cancelled.", id);
        return;
      }
      if (text.find(ErrnoText(EBADF)) != std::string::npos) {
        Log().Debugf("Worker {} cancelled (EBADF).", id);
        return;
      }
      Log().Errorf("worker {}, failed to receive: {}", id, text);
      continue;
    }
    // One message per datagram is expected; a datagram with none or several is skipped as a whole.
    if (msgs->size() != 1) {
      Log().Debugf("worker {}, unexpected number of messages in receive: {}", id, msgs->size());
      continue;
    }
    internal::message::Event ev;
    if (auto st = ev.Unmarshal(msgs->front()); !st) {
      // A zero destination port is logged at debug level, so it does not reach the error reports.
      if (st.error().Is(internal::message::ZeroDstPortErr())) Log().Debugf("worker {}, unmarshalling error: {}", id, st.error());
      else Log().Errorf("worker {}, unmarshalling error: {}", id, st.error());
      continue;
    }
    // The stop wakes a worker that waits for room.
    if (!queue_->Send(std::move(ev), ctx_)) break;
  }
  Log().Debugf("Worker {} exit.", id);
}

// Runs once; the destructor calls it again without effect. The cancel comes first because it frees
// workers waiting for room in the queue and ends the drop watch. The close must precede the joins,
// as a worker blocked in receive() does not watch the context.
void server::stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.cancel();
  // Without started threads the connection is left to its own destructor.
  if (dispatcher_.joinable() || !workers_.empty()) {
    if (auto st = conn_->close(); !st) Log().Errorf("Unable to close netlink {}.", st.error());
  }
  cache_->close();
  if (dropsWatch_.joinable()) dropsWatch_.join();
  if (dispatcher_.joinable()) dispatcher_.join();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
}

std::unique_ptr<serverI> newServerWith(std::shared_ptr<const mainConfig> cfg, std::shared_ptr<ctCacher> cache,
                                       std::unique_ptr<connWrapper> conn, base::Clock::duration period) {
  return std::make_unique<server>(std::move(cfg), std::move(cache), std::move(conn), period);
}

// Leaves the period of the drop watch at the constructor's default.
std::unique_ptr<serverI> newServer(std::shared_ptr<const mainConfig> cfg, std::shared_ptr<ctCacher> cache,
                                   std::unique_ptr<connWrapper> conn) {
  return std::make_unique<server>(std::move(cfg), std::move(cache), std::move(conn));
}

}  // namespace gustmoor::cmd::srv
