#include "tarrowind/plugins/sensor/generic/generic.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/linereader.h"
#include "base/oserror.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/common/ip/addr.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/unixsock/unixsock.h"
#include "tarrowind/common/whitelist/checker.h"
#include "tarrowind/plugins/health/health.h"

namespace tarrowind::plugins::sensor::generic {

using messages::MessageType;
using schema::GenericMessage;

namespace {

bool HasResponse(std::string_view method) {
  return method == "HEALTH" || method == "IP_LISTS_UPDATE" || method == "BLOCKED_PORT_UPDATE" ||
         method == "BLOCKED_PORT_IP_UPDATE";
}

const base::Error& ErrClosed() {
  static const base::Error& e = base::Error::Sentinel("use of closed network connection");
  return e;
}

// Wakes whoever waits on the eventfd `fd`. The dispatcher's is watched
// edge-triggered and never read, so that a wake-up costs it no read; its
// count would fill only after 2^64 wake-ups, and is emptied then.
void Poke(int fd) {
  uint64_t one = 1;
  if (::write(fd, &one, sizeof one) >= 0 || errno != EAGAIN) return;
  uint64_t count;
  [[maybe_unused]] auto r = ::read(fd, &count, sizeof count);
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RepoImpl : public Repo {
 public:
  base::Result<std::vector<IpListModelPtr>> UpsertInIpList(const std::vector<IpListModelPtr>& rows) override {
    auto r = common::db::UpsertManyInIpList(*common::db::Instance().RW(), rows);
    if (!r) return r;
    return rows;
  }
  base::Result<std::vector<IpListModelPtr>> DeleteFromIpList(const std::vector<IpListModelPtr>& rows) override {
    return common::db::DeleteFromIpList(*common::db::Instance().RW(), rows);
  }
  base::Result<std::vector<IpListModelPtr>> GetFromIpListsManual(
      const IpListModelPtr& row, const std::vector<messages::IpListType>& lists) override {
    return common::db::GetFromIpListsManual(*common::db::Instance().RO(), row, lists);
  }
  base::Result<std::vector<IpListModelPtr>> SelectFromIpListGroupSync(
      const std::vector<IpListModelPtr>& rows) override {
    return common::db::SelectFromIpListGroupSync(*common::db::Instance().RO(), rows);
  }
  explicit RepoImpl(std::shared_ptr<common::whitelist::AttackersIPChecker> checker) : checker_(std::move(checker)) {}
  base::Result<bool> IsAttackersIPWhitelisted(std::string_view address) override {
    if (checker_) return checker_->IsAttackersIPWhitelistedAfresh(address);
    return common::whitelist::New()->IsAttackersIPWhitelisted(address);
  }
  std::unique_ptr<common::whitelist::PendingCheck> BeginAllowedCheck(std::string_view address) override {
    return checker_ ? checker_->BeginAfresh(address) : nullptr;
  }

 private:
  std::shared_ptr<common::whitelist::AttackersIPChecker> checker_;
};

}  // namespace

std::unique_ptr<common::whitelist::PendingCheck> Repo::BeginAllowedCheck(std::string_view address) {
  (void)address;
  return nullptr;
}

std::shared_ptr<Repo> NewRepo(std::shared_ptr<common::whitelist::AttackersIPChecker> checker) {
  return std::make_shared<RepoImpl>(std::move(checker));
}

// One accepted connection. The connection task reads it; the dispatcher
// writes a reply and closes it. The descriptor lives until both let go, so
// a late reply never lands on a descriptor reused by something else.
class Conn : public messages::ResponseWriter {
 public:
  Conn(base::UniqueFd fd, base::Context ctx, uint64_t id) : fd_(std::move(fd)), ctx_(std::move(ctx)), id_(id) {}
  int Fd() const { return fd_.Get(); }
  uint64_t Id() const { return id_; }

  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::Errorf("write unix: {}", ErrClosed()));
    if (auto st = base::WriteAll(ctx_, fd_.Get(), data); !st) return std::unexpected(st.error());
    return data.size();
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::Errorf("close unix: {}", ErrClosed()));
    closed_ = true;
    ::shutdown(fd_.Get(), SHUT_RDWR);
    return {};
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
 private:
  base::UniqueFd fd_;
  base::Context ctx_;
  const uint64_t id_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

base::Result<std::shared_ptr<GenericSensorPlugin>> New(Options opts) { return GenericSensorPlugin::New(std::move(opts)); }

namespace {

common::unixsock::Options SocketOptions() {
  common::unixsock::Options so;
  so.mode = 0770;
  so.temp_prefix = ".genericsensor-";
  return so;
}

}  // namespace

base::Result<std::shared_ptr<GenericSensorPlugin>> GenericSensorPlugin::New(Options opts) {
  // Content the plugin puts on the bus besides the records every sender uses.
  for (auto t : {MessageType::Generic, MessageType::IpsetSync, MessageType::UpdateRules, MessageType::IpsetUpdate,
                 MessageType::RecreateRules})
    messages::AllowContent<GenericMessage>(t);
  messages::AllowNoContent(MessageType::IpsetUpdate);
  messages::AllowNoContent(MessageType::RecreateRules);
  messages::AllowContent<messages::MessageGroupIpSyncOut>(MessageType::GroupIPSync);

  std::shared_ptr<GenericSensorPlugin> p(new GenericSensorPlugin(std::move(opts)));
  auto fd = common::unixsock::ListenAtomic(p->opts_.socketPath, SocketOptions());
  if (!fd) {
    if (fd.error().As<common::unixsock::ModeNotSet>())
      return base::Fail(base::Errorf("failed to chmod generic socket: {}", fd.error()));
    return std::unexpected(fd.error());
  }
  p->listener_ = std::move(*fd);
  p->socketWatch_ = std::make_unique<common::unixsock::SocketFileWatch>(p->opts_.socketPath);
  // Who the socket's mode admits besides root: its owner and its group.
  p->sockUid_ = ::geteuid();
  p->sockGid_ = ::getegid();
  return p;
}

GenericSensorPlugin::GenericSensorPlugin(Options opts)
    : opts_(std::move(opts)),
      log_(logger::Named(kName)),
      slots_({opts_.maxConcurrentConnections, opts_.maxIdleConnections}) {
  if (!opts_.repo) opts_.repo = NewRepo(opts_.checker);
  if (!opts_.conntrack) opts_.conntrack = subsys::conntrack::New();
  if (opts_.alertLookups > 1)
    lookupPool_ = std::make_unique<base::WorkerPool>(static_cast<size_t>(opts_.alertLookups), std::chrono::seconds(30));
}

GenericSensorPlugin::~GenericSensorPlugin() {
  done_.cancel();
  slots_.Stop();
  wg_.Wait();
  slots_.Wait();
}

base::Status GenericSensorPlugin::Start(std::shared_ptr<Writer> bus) {
  bus_ = std::move(bus);
  auto self = shared_from_this();
  dispEp_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  dispWake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event wev{};
  wev.events = EPOLLIN | EPOLLET;
  wev.data.fd = dispWake_.Get();
  if (!dispEp_.Valid() || !dispWake_.Valid() || ::epoll_ctl(dispEp_.Get(), EPOLL_CTL_ADD, dispWake_.Get(), &wev) != 0) {
    return base::Fail(base::Errorf("dispatcher poll set: {}", base::ErrnoError(errno)));
  }
  dispStopReg_ = done_.ctx.OnDone([fd = dispWake_.Get()] { Poke(fd); });
  if (auto st = slots_.Start(); !st) return st;
  acceptStop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!acceptStop_.Valid()) return base::Fail(base::Errorf("eventfd: {}", base::ErrnoError(errno)));
  acceptStopReg_ = intake_.ctx.OnDone([fd = acceptStop_.Get()] { Poke(fd); });
  wg_.Add(2);
  acceptWg_.Add();
  acceptTasks_ = 1;
  auto accept = base::StartThread([self] {
    pthread_setname_np(pthread_self(), kAcceptThread);
    self->ServeForever();
    self->acceptWg_.Done();
    self->wg_.Done();
  });
  if (!accept) {
    wg_.Add(-2);
    acceptWg_.Done();
    return std::unexpected(accept.error());
  }
  accept->detach();
  // More accept tasks share the work; the first one alone is enough to
  // serve, so a failure to start another is not one of Start.
  for (int i = 1; i < kAcceptTasks; ++i) {
    wg_.Add();
    acceptWg_.Add();
    ++acceptTasks_;
    auto more = base::StartThread([self] {
      pthread_setname_np(pthread_self(), kAcceptThread);
      self->ServeForever();
      self->acceptWg_.Done();
      self->wg_.Done();
    });
    if (!more) {
      --acceptTasks_;
      acceptWg_.Done();
      wg_.Done();
      break;
    }
    more->detach();
  }
  auto dispatcher = base::StartThread([self] {
    // Named, so that a profile or a benchmark can tell it from the rest.
    pthread_setname_np(pthread_self(), kDispatcherThread);
    self->Dispatch();
    self->wg_.Done();
  });
  if (!dispatcher) {
    wg_.Done();
    return std::unexpected(dispatcher.error());
  }
  dispatcher->detach();
  return {};
}

void GenericSensorPlugin::StopIntake() {
  intake_.cancel();
  // Connections that wait for a slot or for bytes hand what they read on
  // as they are let go; those in a slot end their turn.
  slots_.Stop();
  acceptWg_.Wait();
  slots_.Wait();
  flushAsked_.store(true);
  WakeDispatcher();
  // The stop ends the wait too: the dispatcher then hands on what it can.
  auto reg = done_.ctx.OnDone([this] { flushed_.Close(); });
  flushed_.Wait();
  if (auto n = cutOff_.load(); n > 0)
    log_->Warnf("{} connection(s) whose peers were still writing were closed; {} partial line(s) and all they "
                "wrote after were left unread at shutdown",
                n, cutOffLines_.load());
}

void GenericSensorPlugin::Stop() {
  done_.cancel();
  slots_.Stop();
  // No check makes the file again after this.
  std::lock_guard lk(socketMu_);
  if (::unlink(opts_.socketPath.c_str()) != 0 && errno != ENOENT)
    log_->Warnf("failed to remove socket file {}: {}", base::Quote(opts_.socketPath),
                base::PathError("remove", opts_.socketPath, errno));
}

void GenericSensorPlugin::Wait() {
  wg_.Wait();
  slots_.Wait();
  recvq_.Close();
  while (recvq_.TryRecv()) ++notHanded_;
  // Nothing read from a peer goes missing unnoticed.
  if (auto n = notHanded_.load(); n > 0)
    log_->Warnf("{} message(s) read from peers were not handed to the bus at shutdown", n);
  log_->Info("Plugin GenericSensor has finished");
}

// Not in an anonymous namespace: the served connection below, which the
// plugin's header names, holds a line buffer.
enum class LineStep { kLine, kMore, kEnd, kTooLong };

// What a connection has delivered and not yet made into lines. Lines are
// taken as views of the buffer, which drops them only before it reads more.
struct LineBuffer {
  LineBuffer() : buf(std::move(Spare())) { buf.clear(); }
  ~LineBuffer() {
    // The thread's next connection reads into this one's memory: most
    // connections are made, read to their end and closed by one thread.
    if (buf.capacity() <= kSpareMax && Spare().capacity() < buf.capacity()) Spare() = std::move(buf);
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string buf;
  size_t start = 0;    // bytes of buf already taken as lines
  size_t scanned = 0;  // buf up to here is known to hold no newline after start
  bool eof = false;
  std::string_view Pending() const { return std::string_view(buf).substr(start); }
  static constexpr size_t kSpareMax = 16384;
  static std::string& Spare() {
    thread_local std::string spare;
    return spare;
  }
  // Drops the lines taken, before more is read behind them.
  void Compact() {
    if (start == 0) return;
    buf.erase(0, start);
    scanned -= start;
    start = 0;
  }
};

namespace {

// The next line of what a connection delivered: a line ends at a newline;
// the last one may lack it. The view lives until the buffer reads more.
LineStep NextConnLine(LineBuffer& in, std::string_view& line) {
  const std::string_view all(in.buf);
  auto nl = all.find('\n', std::max(in.start, in.scanned));
  if (nl != std::string_view::npos) {
    line = all.substr(in.start, nl - in.start);
    in.start = in.scanned = nl + 1;
    return LineStep::kLine;
  }
  in.scanned = all.size();
  if (in.eof) {
    if (in.start == all.size()) return LineStep::kEnd;
    line = all.substr(in.start);
    in.start = in.scanned = all.size();
    return LineStep::kLine;
  }
  return all.size() - in.start >= kMaxLine ? LineStep::kTooLong : LineStep::kMore;
}

}  // namespace

// An accepted connection as its slots see it: the lines read so far, and
// how long the next one may take.
class ServedConn : public common::unixsock::ConnSlots::Conn {
 public:
  using Next = common::unixsock::ConnSlots::Next;
  ServedConn(GenericSensorPlugin* p, std::shared_ptr<generic::Conn> conn)
      : p_(p), conn_(std::move(conn)), deadline_(base::Clock::now() + p->opts_.connectionReadTimeout) {}
  ~ServedConn() override {
    if (p_->done_.ctx.Done()) CountLeft();
    // Held by nobody else, the descriptor is closed right here; a reply the
    // dispatcher still holds must find the connection closed. At the end of
    // the intake the reply still goes out: its writer closes the connection.
    // So it does for a peer that ended its side after the request and waits
    // for the answer (a half-close).
    const bool peerEnded = in_.eof && !p_->done_.ctx.Done();
    if (conn_.use_count() > 1 && !Flushing() && !peerEnded) (void)conn_->Close();
  }
  int Fd() const override { return conn_->Fd(); }
  Next Serve() override { return Pump(true); }
  Next ServeWithoutSlot() override { return Pump(false); }
  std::optional<base::Clock::time_point> IdleDeadline() const override { return deadline_; }
  void Abandon() override {
    // At the end of the intake, what was read is handed on, and the peer
    // learns from the close whether all it wrote was read: what is left in
    // the socket makes it a reset instead of the end.
    if (Flushing()) {
      (void)Pump(true);
      return;
    }
    if (p_->done_.ctx.Done()) CountLeft();
    (void)conn_->Close();
  }

  // Reads what has arrived and queues its lines. Without `wait` (at
  // accept) a full queue is not waited for: the message is held for the
  // connection's turn in a slot. A peer that keeps writing gives up its
  // slot after a while, so that others get theirs.
  Next Pump(bool wait) {
    auto& p = *p_;
    const auto& ctx = p.done_.ctx;
    // The lines queued from what one read brought (gustmoor's alert and
    // incident, read at accept) wake the dispatcher once, when they are all
    // queued: woken at the first, it would take that one alone and sleep
    // again before the second. It is woken before this task reads more,
    // waits for room in the queue, or returns.
    struct WakeOnce {
      GenericSensorPlugin& p;
      bool due = false;
      void Now() {
        if (std::exchange(due, false)) p.LinesQueued();
      }
      ~WakeOnce() { Now(); }
    } wake{p};
    if (held_) {
      if (!wait) return Next::kAgain;
      if (!p.recvq_.SendOrKeep(*held_, ctx)) return Next::kEnd;
      wake.due = true;
      held_.reset();
    }
    size_t budget = kMaxLine;
    for (;;) {
      std::string_view line;
      switch (NextConnLine(in_, line)) {
        case LineStep::kLine: {
          std::optional<GenericSensorPlugin::Received> got;
          if (!p.DecodeLine(conn_, line, got)) return Next::kEnd;
          deadline_ = base::Clock::now() + p.opts_.connectionReadTimeout;
          if (!got) continue;
          if (wait) {
            // This send may wait for the dispatcher to make room.
            wake.Now();
            if (!p.recvq_.SendOrKeep(*got, ctx)) {
              held_ = std::move(got);
              return Next::kEnd;
            }
          } else if (!p.recvq_.TrySendOrKeep(*got)) {
            held_ = std::move(got);
            return ctx.Done() ? Next::kEnd : Next::kAgain;
          }
          wake.due = true;
          continue;
        }
        case LineStep::kEnd:
          return Next::kEnd;
        case LineStep::kTooLong:
          p.log_->Errorf("Error occurred during read: {}", base::LineTooLong(kMaxLine - 1));
          return Next::kEnd;
        case LineStep::kMore:
          break;
      }
      if (conn_->Closed() || ctx.Done()) return Next::kEnd;
      // At the end of the intake a peer that has ended has all it wrote in
      // the socket's buffer: it is read to its end, in this one turn. A
      // peer still writing is cut off at the first wait, and counted.
      const bool flushing = p.intake_.ctx.Done();
      if (flushing && flushLeft_ == 0) return CutOff();
      if (budget == 0 && !flushing) return Next::kAgain;
      wake.Now();
      in_.Compact();
      char chunk[8192];
      size_t want = std::min({sizeof chunk, kMaxLine - in_.buf.size(), flushing ? flushLeft_ : budget});
      ssize_t n = ::read(conn_->Fd(), chunk, want);
      if (n > 0) {
        in_.buf.append(chunk, static_cast<size_t>(n));
        budget -= std::min(budget, static_cast<size_t>(n));
        if (flushing) flushLeft_ -= static_cast<size_t>(n);
      } else if (n == 0) {
        in_.eof = true;
      } else if (flushing && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return CutOff();
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // No complete line in time ends the connection quietly.
        return base::Clock::now() >= deadline_ ? Next::kEnd : Next::kWait;
      } else if (errno != EINTR) {
        if (!conn_->Closed() && !ctx.Done())
          p.log_->Errorf("Error occurred during read: {}", base::Errorf("read: {}", base::ErrnoError(errno)));
        return Next::kEnd;
      }
    }
  }

 private:
  bool Flushing() const { return p_->intake_.ctx.Done() && !p_->done_.ctx.Done(); }
  // Ends a peer that had not ended at the end of the intake: closed with
  // bytes unread it sees a reset. Its lines up to the last complete one
  // read are handed on; what follows is counted as refused.
  Next CutOff() {
    // A peer that only held its connection open loses nothing.
    if (in_.Pending().empty() && flushLeft_ == kFlushMax) return Next::kEnd;
    ++p_->cutOff_;
    if (!in_.Pending().empty()) ++p_->cutOffLines_;
    return Next::kEnd;
  }
  // At the stop: the lines of this peer that will never be handed on, the
  // one held for the queue, those read and those still in the socket (all
  // of them for a peer that has ended), are counted once.
  void CountLeft() {
    if (counted_) return;
    counted_ = true;
    int64_t lines = held_ ? 1 : 0;
    const auto pending = in_.Pending();
    lines += std::count(pending.begin(), pending.end(), '\n');
    bool open = !pending.empty() && pending.back() != '\n';
    bool eof = in_.eof;
    // A peer still writing is not waited for: what has arrived, up to a bound.
    for (size_t left = kFlushMax; !eof && left > 0 && !conn_->Closed();) {
      char chunk[8192];
      const ssize_t n = ::read(conn_->Fd(), chunk, std::min(sizeof chunk, left));
      if (n > 0) {
        lines += std::count(chunk, chunk + n, '\n');
        open = chunk[n - 1] != '\n';
        left -= static_cast<size_t>(n);
      } else if (n == 0) {
        eof = true;
      } else if (errno != EINTR) {
        break;
      }
    }
    // The last line of a peer that ended needs no newline.
    if (eof && open) ++lines;
    p_->notHanded_ += lines;
  }
  static constexpr size_t kFlushMax = 4 * kMaxLine;

  GenericSensorPlugin* const p_;
  std::shared_ptr<generic::Conn> conn_;
  LineBuffer in_;
  // A message the queue had no room for at accept.
  std::optional<GenericSensorPlugin::Received> held_;
  base::Clock::time_point deadline_;
  // What the end of the intake still reads of a peer that keeps writing.
  size_t flushLeft_ = kFlushMax;
  bool counted_ = false;
};

void GenericSensorPlugin::ServeForever() {
  const auto& ctx = intake_.ctx;
  // A waiting connection is taken at once; an empty backlog is waited on
  // with an epoll instance of the task's own, in which the listener wakes
  // only one of the idle tasks per connection and the stop signal all.
  base::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (ep.Valid()) {
    epoll_event lev{};
    lev.events = EPOLLIN | EPOLLEXCLUSIVE;
    epoll_event sev{};
    sev.events = EPOLLIN;
    sev.data.fd = acceptStop_.Get();
    epoll_event wev{};
    wev.events = EPOLLIN;
    wev.data.fd = socketWatch_->Fd();
    if (::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, listener_.Get(), &lev) != 0 ||
        ::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, acceptStop_.Get(), &sev) != 0 ||
        (wev.data.fd >= 0 && ::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, wev.data.fd, &wev) != 0))
      ep.Reset();
  }
  const int checkMs = static_cast<int>(
      std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(opts_.socketCheckInterval).count(), 1, 3600000));
  uint64_t gen = listenerGen_.load();
  // A flood's connections are taken a few at a time: one wake-up of the
  // task for each look at the backlog rather than for each connection.
  // Peers lose nothing by it: they have connected and written, and only wait
  // to be read.
  using std::chrono::milliseconds;
  const milliseconds gatherMost = std::max(std::chrono::ceil<milliseconds>(opts_.acceptGathering), milliseconds(0));
  milliseconds gatherFor = gatherMost;
  size_t took = 0;         // since the task last looked
  bool gathering = false;  // the last look was a gathering's
  std::optional<base::Clock::time_point> wokeBefore, woke;
  for (;;) {
    if (ctx.Done()) break;
    if (const auto now = listenerGen_.load(); now != gen && ep.Valid()) {
      // The old listener left the poll set when its descriptor was reused.
      epoll_event lev{};
      lev.events = EPOLLIN | EPOLLEXCLUSIVE;
      (void)::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, listener_.Get(), &lev);
      gen = now;
    }
    base::Result<base::UniqueFd> fd = base::Fail("");
    if (int c = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); c >= 0) {
      fd = base::UniqueFd(c);
      ++took;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (gatherMost > milliseconds(0) && took > 0 &&
          (gathering || (wokeBefore && *woke - *wokeBefore < gatherMost))) {
        // A fast flood gathers for less: a peer that waits to be read
        // waits no longer than it takes about kGatherConnections to come.
        if (!gathering)
          gatherFor = gatherMost;
        else if (took > kGatherConnections)
          gatherFor = std::max(gatherFor / 2, milliseconds(1));
        else if (took < kGatherConnections / 2)
          gatherFor = std::min(gatherFor * 2, gatherMost);
        gathering = true;
        took = 0;
        // Only the end of the intake cuts it short.
        (void)ctx.WaitFor(gatherFor);
        continue;
      }
      gathering = false;
      took = 0;
      if (!ep.Valid()) {
        fd = base::Accept(ctx, listener_.Get());
      } else {
        epoll_event evs[3];
        int n = ::epoll_wait(ep.Get(), evs, 3, socketWatch_->Armed() ? -1 : checkMs);
        if (n < 0 && errno != EINTR) {
          fd = base::Fail(base::Errorf("epoll_wait: {}", base::ErrnoError(errno)));
        } else {
          wokeBefore = std::exchange(woke, base::Clock::now());
          if (n == 0) CheckSocketFile(false);
          for (int i = 0; i < n; ++i)
            if (evs[i].data.fd == socketWatch_->Fd()) CheckSocketFile(true);
          continue;
        }
      }
    } else if (errno == EINTR || errno == ECONNABORTED) {
      continue;
    } else {
      fd = base::Fail(base::Errorf("accept: {}", base::ErrnoError(errno)));
    }
    if (!fd) {
      if (ctx.Done()) break;
      log_->Errorf("Error accepting: {}", fd.error());
      // A persistent failure (no descriptors left) must not spin.
      ctx.WaitFor(std::chrono::milliseconds(50));
      continue;
    }
    if (ctx.Done()) break;
    auto conn = std::make_shared<ServedConn>(this, std::make_shared<Conn>(std::move(*fd), done_.ctx, ++connSeq_));
    if (!PeerAllowed(conn->Fd())) continue;
    // What the peer wrote before it was accepted (as gustmoor does) is read
    // here, without a slot; a connection takes one only for more.
    switch (conn->Pump(false)) {
      case common::unixsock::ConnSlots::Next::kEnd:
        break;
      case common::unixsock::ConnSlots::Next::kWait:
        slots_.Park(std::move(conn));
        break;
      case common::unixsock::ConnSlots::Next::kAgain:
        slots_.Serve(std::move(conn));
        break;
    }
    // Idle peers are closed beyond the bound, but peers with work to do wait
    // in the backlog while that many wait for a slot.
    if (!slots_.WaitRoom(ctx)) break;
  }
  if (--acceptTasks_ == 0) {
    // Peers in the backlog have connected and may have written all and
    // ended: at the end of the intake what they wrote is read as from the
    // others; closing the listener would reset them. Those that connect from
    // now on are refused, or peers that keep connecting would hold the end
    // of the intake for as long as they go on; the backlog is only read
    // until it is empty. Once the stop has come, what they wrote is only
    // counted, for as many as the backlog held then.
    if (::shutdown(listener_.Get(), SHUT_RD) != 0)
      log_->Warnf("the generic socket still takes connections while its backlog is read: {}",
                  base::ErrnoError(errno));
    for (int afterStop = 0; afterStop < SOMAXCONN;) {
      int c = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      if (done_.ctx.Done()) ++afterStop;
      auto conn = std::make_shared<ServedConn>(this, std::make_shared<Conn>(base::UniqueFd(c), done_.ctx, ++connSeq_));
      if (PeerAllowed(conn->Fd())) (void)conn->Pump(true);
    }
    listener_.Reset();
  }
}

void GenericSensorPlugin::CheckSocketFile(bool event) {
  if (event && !socketWatch_->Take(intake_.ctx)) return;
  std::lock_guard lk(socketMu_);
  if (intake_.ctx.Done()) return;
  // Another file at the path (another agent's socket) is left alone; only a
  // missing one stops every peer from reaching the agent.
  auto made = common::unixsock::RelistenIfMissing(opts_.socketPath, SocketOptions(), listener_.Get());
  socketWatch_->Rearm();
  if (!made) {
    log_->Errorf("Socket file {} is gone and cannot be made again: {}", base::Quote(opts_.socketPath), made.error());
    return;
  }
  if (!*made) return;
  ++listenerGen_;
  log_->Warnf("Socket file {} was gone: made it again", base::Quote(opts_.socketPath));
}

bool GenericSensorPlugin::PeerAllowed(int fd) {
  auto cred = common::unixsock::GetPeerCred(fd);
  if (!cred) {
    log_->Errorf("Refused connection: {}", cred.error());
    return false;
  }
  if (cred->uid == 0 || cred->uid == sockUid_ || cred->gid == sockGid_) return true;
  auto groups = common::unixsock::SupplementaryGroups(cred->pid);
  if (std::find(groups.begin(), groups.end(), sockGid_) != groups.end()) return true;
  log_->Errorf("Refused connection from pid {} uid {} gid {}: the socket admits root, uid {} and gid {}", cred->pid,
               cred->uid, cred->gid, sockUid_, sockGid_);
  return false;
}

bool GenericSensorPlugin::DecodeLine(const std::shared_ptr<Conn>& conn, std::string_view line,
                                     std::optional<Received>& out) {
  out.reset();
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A NUL is no part of a line of JSON text. Such a line comes from text an
  // attacker wrote into the log of another program: it costs only itself,
  // not the lines of that program behind it.
  if (line.find('\0') != std::string_view::npos) {
    log_->Errorf("Unable to parse message: {}, error: {}", base::EscapeClip(line), "NUL byte in the line");
    return true;
  }
  // Text from a log of another program may hold bytes that are not UTF-8:
  // they are read as replacement characters rather than losing the line
  // and those behind it. Well-formed lines, nearly all, are parsed as they
  // are, without a copy.
  auto env = base::IsValidUTF8(line) ? schema::ToEnvelope(line) : schema::ToEnvelope(base::ValidUTF8(line));
  if (!env) {
    log_->Errorf("Unable to parse message: {}, error: {}", base::EscapeClip(line),
                 base::EscapeClip(env.error().Message()));
    return false;
  }
  const auto* msg = (*env)->Content.As<GenericMessage>();
  auto method = msg->GetString("method");
  if (method && HasResponse(*method)) (*env)->ResponseWriter = conn;
  out = Received{std::move(*env), conn->Id()};
  return true;
}

void GenericSensorPlugin::Dispatch() {
  // Every line waiting is taken at each wake-up: one hand-over for a burst.
  std::vector<Received> batch;
  const auto gathering = opts_.dispatchGathering;
  std::optional<base::Clock::time_point> lastTaken;
  for (;;) {
    // Lines that come soon after the last ones taken are a flood's: they
    // are gathered for a moment, and taken together. A time limit means a
    // gathering is under way.
    auto until = kNoLimit;
    if (gathering > base::Duration::zero() && lastTaken && base::Clock::now() < *lastTaken + gathering) {
      until = *lastTaken + gathering;
      wakeAtLines_.store(kGatherLines);
    }
    Await(
        [&] {
          if (done_.ctx.Done() || flushAsked_.load()) return true;
          const size_t n = recvq_.Size();
          if (until == kNoLimit) return n > 0;
          if (n >= kGatherLines) return true;
          if (base::Clock::now() < until) return false;
          // Gathered long enough: what waits is taken, and a line that
          // comes after this wakes the dispatcher at once, whenever that is.
          wakeAtLines_.store(1);
          until = kNoLimit;
          return n > 0;
        },
        until);
    wakeAtLines_.store(1);
    lastTaken = base::Clock::now();
    if (recvq_.Size() == 0 && !done_.ctx.Done()) {
      // The intake has ended and everything read is taken: once the alerts
      // under way are out, all of it is on the bus.
      DrainAlerts();
      flushAsked_.store(false);
      flushed_.Close();
      continue;
    }
    if (recvq_.RecvAllUntil(batch, base::Clock::now(), done_.ctx) == 0) break;
    for (auto& got : batch) DispatchOne(got);
    batch.clear();
  }
  DrainAlerts();
  // What was queued when the stop came is still handed on; what the bus no
  // longer takes is counted.
  while (auto got = recvq_.TryRecv()) ProcessGenericMessage(*got->env);
}

void GenericSensorPlugin::DispatchOne(const Received& got) {
  const auto& env = got.env;
  const auto* m = env->Content.As<GenericMessage>();
  const auto* method = m ? m->GetAny("method") : nullptr;
  if (lookupPool_ && method && method->is_string() && method->get_ref<const std::string&>() == "ALERT") {
    StartAlert(*m, got.conn);
    return;
  }
  // An incident needs no look-up, only its place behind the alerts its
  // peer wrote before it; the dispatcher does not wait for those, or a
  // flood of gustmoor's alert-and-incident pairs would let one look-up
  // through at a time.
  if (lookupPool_ && method && method->is_string() && method->get_ref<const std::string&>() == "INCIDENT") {
    QueueIncident(*m, got.conn);
    return;
  }
  // Whatever else comes acts after the alerts before it.
  DrainAlerts();
  ProcessGenericMessage(*env);
}

void GenericSensorPlugin::Send(MessageType type, messages::Content content) {
  auto env = std::make_shared<messages::Envelope>();
  env->Type = type;
  env->Content = std::move(content);
  if (!bus_) return;
  // Waits while the bus is behind, so that peers wait in the socket's
  // buffer rather than their lines in memory. A bus with room takes the
  // envelope at once, without arranging to be woken by the stop.
  switch (bus_->TrySend(env)) {
    case common::bus::SendResult::Queued:
      return;
    case common::bus::SendResult::Refused:
      ++notHanded_;
      return;
    case common::bus::SendResult::Full:
      break;
  }
  if (!bus_->SendWhenRoom(std::move(env), done_.ctx)) ++notHanded_;
}

void GenericSensorPlugin::ProcessGenericMessage(const messages::Envelope& env) {
  static const GenericMessage kEmpty;
  const auto* msgp = env.Content.As<GenericMessage>();
  const GenericMessage& m = msgp ? *msgp : kEmpty;
  std::string method;
  if (auto r = m.GetString("method")) {
    method = *r;
  } else {
    log_->Errorf("{}: message content: {}", base::EscapeClip(r.error().Message()),
                 base::EscapeClip(schema::PlusV(m)));
  }
  auto result = [&](const base::Status& st) {
    if (st) {
      log_->Debugf("{}: handled successfully", method);
    } else {
      log_->Errorf("{}: failed to handle message: {}", method, base::EscapeClip(st.error().Message()));
    }
  };
  auto reply = [&](const base::Status& st) {
    result(st);
    if (st) {
      WriteBytesResponse(env.ResponseWriter.get(), kStatusOK);
    } else {
      WriteErrorResponse(env.ResponseWriter.get(), st.error());
    }
  };

  if (method == "NOOP" || method == "MALWARE_SCAN" || method == "MALWARE_SCAN_TASK" ||
      method == "MALWARE_SCAN_COMPLETE" || method == "MALWARE_CLEAN_COMPLETE" || method == "MALWARE_RESTORE_COMPLETE" ||
      method == "MALWARE_CHECK_DETACHED_SCANS") {
    Forward(m);
  } else if (method == "ALERT") {
    result(HandleAlert(m));
  } else if (method == "INCIDENT") {
    result(HandleIncident(m));
  } else if (method == "HEALTH") {
    HandleHealth(env);
  } else if (method == "UNBLOCK") {
    HandleUnblock(m);
  } else if (method == "IPSET_SYNC") {
    Send(MessageType::IpsetSync, m);
  } else if (method == "UPDATE_RULES") {
    Send(MessageType::UpdateRules, m);
  } else if (method == "FILES_UPDATE") {
    HandleFilesUpdate(m);
  } else if (method == "IPSET_UPDATE") {
    Send(MessageType::IpsetUpdate, m);
  } else if (method == "RECREATE_RULES") {
    Send(MessageType::RecreateRules, m);
  } else if (method == "UPDATE_CUSTOM_LISTS") {
    Send(MessageType::UpdateCustomList, {});
  } else if (method == "IP_LISTS_UPDATE") {
    reply(HandleIpListUpdate(m));
  } else if (method == "CAPTCHA_DOS_ALERT") {
    if (auto st = HandleCaptchaDosAlert(m); !st)
      log_->Errorf("{}: failed to handle message: {}", method, base::EscapeClip(st.error().Message()));
  } else if (method == "BLOCKED_PORT_UPDATE") {
    reply(HandleBlockedPortUpdate(m));
    Send(MessageType::UpdateRules, m);
  } else if (method == "BLOCKED_PORT_IP_UPDATE") {
    reply(HandleBlockedPortIpUpdate(m));
    Send(MessageType::UpdateRules, m);
  } else {
    log_->Debugf("Skipping trigger for message with method: {}", base::Quote(base::ClipText(method, base::kLogTextMax)));
  }
}

// --- short methods ---------------------------------------------------------------

namespace {

// The rule text of a message: a number rounded to the nearest whole number
// (halves to even), a string as written, anything else empty.
std::string RuleOf(const GenericMessage& m) {
  const auto* v = m.GetAny("rule");
  if (!v) return "";
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) {
    double r = std::nearbyint(v->get<double>());
    if (!std::isfinite(r)) return "";
    return fmt::format("{:.0f}", r);
  }
  if (v->is_string()) return v->get<std::string>();
  return "";
}

}  // namespace

base::Result<messages::Incident> NewIncidentFromGenericMessage(const GenericMessage& m) {
  auto g = schema::DecodeGenericIncident(m);
  if (!g) return std::unexpected(g.error());
  std::string ts;
  if (g->Timestamp < 0) {
    logger::S()->Warnf("invalid negative timestamp {} (plugin={}), falling back to current time", g->Timestamp,
                       base::Quote(base::ClipText(g->PluginID, base::kLogTextMax)));
    ts = std::to_string(NowSeconds());
  } else if (g->Timestamp == 0) {
    ts = std::to_string(NowSeconds());
  } else {
    // Seconds, milliseconds and microseconds since 1970 all give seconds.
    ts = std::to_string(g->Timestamp).substr(0, 10);
  }
  messages::Incident inc;
  inc.Rule = RuleOf(m);
  inc.Retries = 0;
  inc.Severity = -1;
  inc.Name = g->Name;
  inc.Message = g->Message;
  inc.AttackersIP = g->AttackersIP;
  inc.PluginID = g->PluginID;
  inc.Timestamp = ts;
  return inc;
}

namespace {

// The content of SensorIncident, the incident moved in: a braced list would
// copy each of its texts once more.
std::vector<messages::Incident> OneIncident(messages::Incident&& inc) {
  std::vector<messages::Incident> v;
  v.push_back(std::move(inc));
  return v;
}

}  // namespace

// An alert between the dispatcher taking it and its result; or an incident
// waiting for the alerts of its connection before it.
struct PendingAlert {
  uint64_t conn = 0;
  bool incident = false;
  // What the message gave; a failure ends the alert without look-ups.
  base::Status decoded;
  bool badAddress = false;
  messages::MessageSensorAlert alert;
  // The look-ups' answer.
  bool allowed = false;
  bool ready = false;
  // The dispatcher's look-up under way.
  std::unique_ptr<common::whitelist::PendingCheck> check;
};

namespace {

std::shared_ptr<PendingAlert> DecodeAlert(const GenericMessage& m) {
  auto a = std::make_shared<PendingAlert>();
  auto inc = NewIncidentFromGenericMessage(m);
  if (!inc) {
    a->decoded = std::unexpected(inc.error());
    return a;
  }
  if (auto addr = common::ip::ParseAddr(inc->AttackersIP); !addr) {
    a->decoded = std::unexpected(addr.error());
    a->badAddress = true;
  } else if (addr->Is4In6()) {
    // An IPv4 client of a dual-stack socket, as logs write it: allowed and
    // blocked as the IPv4 address it is.
    inc->AttackersIP = common::ip::Unmap(*addr).String();
  }
  static_cast<messages::Incident&>(a->alert) = std::move(*inc);
  return a;
}

}  // namespace

void GenericSensorPlugin::BlockParamsOf(PendingAlert& a) {
  if (a.decoded && opts_.blocks) a.alert.Properties = opts_.blocks->GetBlockParams(a.alert.AttackersIP);
}

bool GenericSensorPlugin::HandsOn() const { return !bus_ || bus_->Accepting(); }

void GenericSensorPlugin::CheckAllowed(PendingAlert& a) {
  // An alert the bus no longer takes is not looked up: its sending counts it.
  if (!a.decoded || !HandsOn()) return;
  auto allowed = opts_.repo->IsAttackersIPWhitelisted(a.alert.AttackersIP);
  a.allowed = allowed && *allowed;
}

base::Status GenericSensorPlugin::FinishAlert(PendingAlert& a) {
  if (a.incident) {
    if (!a.decoded) return a.decoded;
    Send(MessageType::SensorIncident, OneIncident(std::move(a.alert)));
    return {};
  }
  if (a.badAddress) log_->Infof("Rejected: Failed to parse attacker IP: {}", base::EscapeClip(a.alert.AttackersIP));
  if (!a.decoded) return a.decoded;
  if (a.allowed) {
    log_->Infof("Rejected: morl is disabled or IP in the whitelist: {}", a.alert.AttackersIP);
    return {};
  }
  Send(MessageType::SensorAlert, std::move(a.alert));
  return {};
}

base::Status GenericSensorPlugin::HandleAlert(const GenericMessage& m) {
  auto a = DecodeAlert(m);
  BlockParamsOf(*a);
  CheckAllowed(*a);
  return FinishAlert(*a);
}

void GenericSensorPlugin::StartAlert(const GenericMessage& m, uint64_t conn) {
  auto a = DecodeAlert(m);
  a->conn = conn;
  // At most so many look-ups run at once: beyond them the queue and the
  // peers feel the back-pressure of a slow WAF daemon or bus.
  AwaitRoom(true);
  {
    std::lock_guard lk(alertsMu_);
    held_[conn].push_back(a);
    ++heldCount_;
    ++lookingUp_;
  }
  // The depth is read in the dispatcher, one alert at a time: a few
  // microseconds, and look-ups side by side would each hold a database
  // connection of their own, more than the read handle keeps open between
  // uses. It is read while the WAF daemon works on the question, so that
  // its answer is often there by the time the dispatcher would wait for it,
  // and the dispatcher need not sleep and be woken for it. Only the
  // dispatcher reads the answers of its own look-ups, and not before this.
  if (!a->decoded || !HandsOn()) {
    BlockParamsOf(*a);
    return AlertReady(a);
  }
  if (auto check = opts_.repo->BeginAllowedCheck(a->alert.AttackersIP)) {
    a->check = std::move(check);
    BlockParamsOf(*a);
    fresh_.push_back(std::move(a));
    return;
  }
  // A look-up in the pool may finish the alert at once: its depth first.
  BlockParamsOf(*a);
  LookUpInPool(a);
}

void GenericSensorPlugin::LookUpInPool(const std::shared_ptr<PendingAlert>& a) {
  wg_.Add();
  auto posted = lookupPool_->Post([this, a] {
    CheckAllowed(*a);
    AlertReady(a);
    wg_.Done();
  });
  if (!posted) {
    wg_.Done();
    CheckAllowed(*a);
    AlertReady(a);
  }
}

void GenericSensorPlugin::PollFresh() {
  // By index: a finished alert begins no look-up, but one added meanwhile
  // would still be read.
  for (size_t i = 0; i < fresh_.size(); ++i) {
    auto a = std::move(fresh_[i]);
    if (auto answer = a->check->Advance()) {
      LookupAnswered(a, *answer);
      continue;
    }
    const int fd = a->check->Fd();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(dispEp_.Get(), EPOLL_CTL_ADD, fd, &ev) == 0) {
      lookups_[fd] = std::move(a);
      continue;
    }
    // Without a place in the poll set the question is asked in the pool,
    // where a thread waits for the answer.
    a->check.reset();
    LookUpInPool(a);
  }
  fresh_.clear();
}

void GenericSensorPlugin::QueueIncident(const GenericMessage& m, uint64_t conn) {
  auto a = std::make_shared<PendingAlert>();
  a->conn = conn;
  a->incident = true;
  if (auto inc = NewIncidentFromGenericMessage(m); !inc) {
    a->decoded = std::unexpected(inc.error());
  } else {
    static_cast<messages::Incident&>(a->alert) = std::move(*inc);
  }
  AwaitRoom(false);
  {
    std::lock_guard lk(alertsMu_);
    held_[conn].push_back(a);
    ++heldCount_;
  }
  AlertReady(a);
}

void GenericSensorPlugin::AlertReady(const std::shared_ptr<PendingAlert>& a) {
  std::unique_lock lk(alertsMu_);
  // Its look-up, if it had one, has ended: the window has room again, even
  // while the alert waits for an earlier one of its connection.
  if (!a->incident && !a->ready) --lookingUp_;
  a->ready = true;
  // One thread at a time finishes alerts, so that those of one connection go
  // out in their order. Alerts of different connections have no order a
  // peer could tell apart, so a slow look-up holds back only the alerts
  // behind it on its own connection.
  readyConns_.push_back(a->conn);
  if (finishing_) return;
  finishing_ = true;
  while (!readyConns_.empty()) {
    const uint64_t conn = readyConns_.back();
    readyConns_.pop_back();
    for (;;) {
      auto it = held_.find(conn);
      if (it == held_.end() || !it->second.front()->ready) break;
      auto done = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) held_.erase(it);
      --heldCount_;
      lk.unlock();
      // A slot is free for the dispatcher.
      WakeDispatcher();
      const char* method = done->incident ? "INCIDENT" : "ALERT";
      if (auto st = FinishAlert(*done); st) {
        log_->Debugf("{}: handled successfully", method);
      } else {
        log_->Errorf("{}: failed to handle message: {}", method, base::EscapeClip(st.error().Message()));
      }
      lk.lock();
    }
  }
  finishing_ = false;
  lk.unlock();
  WakeDispatcher();
}

void GenericSensorPlugin::AwaitRoom(bool lookup) {
  const auto window = static_cast<size_t>(opts_.alertLookups);
  Await([&] {
    std::lock_guard lk(alertsMu_);
    return heldCount_ < window * kHeldPerLookup && (!lookup || lookingUp_ < window);
  });
}

void GenericSensorPlugin::DrainAlerts() {
  Await([&] {
    std::lock_guard lk(alertsMu_);
    return heldCount_ == 0 && !finishing_;
  });
}

void GenericSensorPlugin::WakeDispatcher() {
  if (dispSleeping_.exchange(false)) Poke(dispWake_.Get());
}

void GenericSensorPlugin::LinesQueued() {
  // The count is read after the lines are in the queue, and the dispatcher
  // sets what it waits for before it looks at the queue and sleeps: one of
  // the two sees the other.
  if (recvq_.Size() >= wakeAtLines_.load()) WakeDispatcher();
}

template <class Ready>
void GenericSensorPlugin::Await(Ready ready, const base::Clock::time_point& until) {
  for (;;) {
    if (ready()) {
      // While lines keep coming the dispatcher does not sleep: the answers
      // that arrived meanwhile are read every so many messages, so that the
      // look-ups' window keeps moving; a dispatcher that sleeps reads them
      // as it wakes.
      if ((!lookups_.empty() || !fresh_.empty()) && ++readySincePoll_ >= kReadyPerPoll) {
        readySincePoll_ = 0;
        PollFresh();
        ServeLookups(0);
      }
      return;
    }
    // Before it sleeps: the look-ups begun since it last looked, whose
    // answers may make `ready` hold.
    if (!fresh_.empty()) {
      PollFresh();
      continue;
    }
    // Whoever makes `ready` hold after this sees the flag and wakes us.
    dispSleeping_.store(true);
    if (ready()) {
      dispSleeping_.store(false);
      return;
    }
    ServeLookups(-1, until);
    readySincePoll_ = 0;
    dispSleeping_.store(false);
  }
}

void GenericSensorPlugin::ServeLookups(int timeoutMs, base::Clock::time_point until) {
  if (timeoutMs < 0 && !lookups_.empty()) {
    auto first = std::min_element(lookups_.begin(), lookups_.end(), [](const auto& x, const auto& y) {
      return x.second->check->Deadline() < y.second->check->Deadline();
    });
    until = std::min(until, first->second->check->Deadline());
  }
  if (timeoutMs < 0 && until != kNoLimit) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now());
    timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
  }
  epoll_event evs[64];
  int n = ::epoll_wait(dispEp_.Get(), evs, 64, timeoutMs);
  // Awake again: the alerts finished below must not wake the dispatcher
  // that finishes them, which would only cost a write and an empty turn.
  dispSleeping_.store(false);
  if (n < 0) {
    if (errno != EINTR) {
      log_->Errorf("dispatcher wait: {}", base::ErrnoError(errno));
      done_.ctx.WaitFor(std::chrono::milliseconds(10));
    }
    n = 0;
  }
  for (int i = 0; i < n; ++i)
    if (evs[i].data.fd != dispWake_.Get()) AdvanceLookup(evs[i].data.fd);
  // A daemon that says nothing until the deadline fails the look-up.
  if (!lookups_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<int> late;
    for (const auto& [fd, a] : lookups_)
      if (a->check->Deadline() <= now) late.push_back(fd);
    for (int fd : late) AdvanceLookup(fd);
  }
}

void GenericSensorPlugin::AdvanceLookup(int fd) {
  auto it = lookups_.find(fd);
  if (it == lookups_.end()) return;
  auto answer = it->second->check->Advance();
  if (!answer) return;
  auto a = std::move(it->second);
  lookups_.erase(it);
  // Its descriptor is closed, which took it out of the poll set.
  LookupAnswered(a, *answer);
}

void GenericSensorPlugin::LookupAnswered(const std::shared_ptr<PendingAlert>& a, const base::Result<bool>& answer) {
  a->check.reset();
  a->allowed = answer && *answer;
  AlertReady(a);
}

base::Status GenericSensorPlugin::HandleIncident(const GenericMessage& m) {
  auto inc = NewIncidentFromGenericMessage(m);
  if (!inc) return std::unexpected(inc.error());
  Send(MessageType::SensorIncident, OneIncident(std::move(*inc)));
  return {};
}

void GenericSensorPlugin::HandleHealth(const messages::Envelope& env) {
  auto s = health::Status(std::chrono::system_clock::now());
  log_->Debugf("{}: handled successfully", "HEALTH");
  nlohmann::ordered_json j;
  j["healthy"] = s.Healthy;
  j["why"] = s.Why;
  WriteBytesResponse(env.ResponseWriter.get(), j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void GenericSensorPlugin::Forward(const GenericMessage& m) {
  if (!opts_.agent) return;
  common::rpc::AgentPayload p{{"malware", "generic", "event"}, m.Object};
  if (auto r = opts_.agent->SendRequest(p, false); !r) logger::S()->Error(r.error().Message());
}

void GenericSensorPlugin::HandleUnblock(const GenericMessage& m) {
  auto ip = m.GetString("attackers_ip");
  if (!ip) {
    log_->Errorf("Failed to get attackers_ip from message: {}", base::EscapeClip(ip.error().Message()));
    return;
  }
  Send(MessageType::ClientUnblock, messages::MessageClientUnblockRequest{*ip, {0, 0}});
}

void GenericSensorPlugin::HandleFilesUpdate(const GenericMessage& m) {
  auto t = m.GetString("files_type");
  if (!t) {
    log_->Errorf("Failed to get files_type from message: {}", base::EscapeClip(t.error().Message()));
    return;
  }
  if (!messages::IsKnown(*t)) {
    log_->Errorf("{}: rejecting unknown files_type {}", "FILES_UPDATE", base::Quote(base::ClipText(*t, base::kLogTextMax)));
    return;
  }
  Send(MessageType::FilesUpdated, messages::MessageFilesUpdated{*t});
}

// --- replies ------------------------------------------------------------------------

std::string GenericSensorPlugin::BuildErrorResponse(const base::Error& err) {
  nlohmann::ordered_json j;
  j["error"] = "Exception";
  j["message"] = err.Message();
  std::string out;
  try {
    out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    logger::Named(kName)->Errorf("failed to marshal response: {}", e.what());
    return R"({"error":"Exception","message":"An error occurred while processing request"})";
  }
  // As the peers have always read it: HTML-sensitive characters escaped.
  std::string escaped;
  escaped.reserve(out.size());
  for (char c : out) {
    if (c == '<') escaped += "\\u003c";
    else if (c == '>') escaped += "\\u003e";
    else if (c == '&') escaped += "\\u0026";
    else escaped += c;
  }
  return escaped;
}

void GenericSensorPlugin::WriteBytesResponse(messages::ResponseWriter* w, std::string_view bytes) {
  if (!w) return;
  if (auto r = w->Write(bytes); !r) log_->Errorf("failed to write result to the writer: {}", r.error());
  if (auto st = w->Close(); !st) log_->Errorf("failed to close the writer: {}", st.error());
}

void GenericSensorPlugin::WriteErrorResponse(messages::ResponseWriter* w, const base::Error& err) {
  WriteBytesResponse(w, BuildErrorResponse(err));
}

}  // namespace tarrowind::plugins::sensor::generic
