/*
 * Lets a limited number of slots take turns at serving many connections. After a turn in Run a
 * connection ends, queues in ready_ for another turn, or is parked in epoll until something
 * arrives. The Poll thread takes woken connections out, tries them without a slot and passes them
 * to Serve if they need one; it also drops those past their idle deadline. mu_ guards the counters
 * and lists, and is never held while a connection is served or abandoned.
 */
#include "tarrowind/common/unixsock/slots.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "base/oserror.h"

namespace tarrowind::common::unixsock {
namespace {

// An explicit maxHeld wins. Otherwise it is a quarter of the descriptor limit, but no less than
// maxServed: a limit of 4096 gives 1024. An unknown or infinite limit counts as 1024 and gives
// 256.
size_t HeldBound(const ConnSlots::Limits& l) {
  if (l.maxHeld > 0) return l.maxHeld;
  rlimit rl{};
  size_t fds = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) fds = static_cast<size_t>(rl.rlim_cur);
  return std::max<size_t>(static_cast<size_t>(std::max(1, l.maxServed)), fds / 4);
}

// Parked connections whose deadline passed are looked for this often.
constexpr int kScanMillis = 1000;

}  // namespace

ConnSlots::ConnSlots(Limits limits)
    : maxServed_(std::max(1, limits.maxServed)),
      maxHeld_(HeldBound(limits)),
      pool_(std::make_unique<base::WorkerPool>(static_cast<size_t>(maxServed_), std::chrono::seconds(30))),
      free_(maxServed_) {}

ConnSlots::~ConnSlots() {
  Stop();
  Wait();
  pool_.reset();
}

base::Status ConnSlots::Start() {
  ep_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep_.Valid()) return base::Fail(base::Errorf("epoll_create1: {}", base::ErrnoError(errno)));
  // Non-blocking, because Poll reads it while holding mu_ and must not get stuck there.
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.Valid()) return base::Fail(base::Errorf("eventfd: {}", base::ErrnoError(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Poll takes id 0 for the eventfd, so no parked connection may have that id.
  ev.data.u64 = 0;
  if (::epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev) != 0)
    return base::Fail(base::Errorf("epoll_ctl: {}", base::ErrnoError(errno)));
  auto t = base::StartThread([this] { Poll(); });
  if (!t) return std::unexpected(t.error());
  poller_ = std::move(*t);
  return {};
}

// With a slot free, c stays set and is run after the lock is released. Otherwise it is queued, or
// abandoned after a stop, and c is nulled to mark that. free_ and serving_ move in opposite steps,
// here and wherever a slot is given back.
void ConnSlots::Serve(std::shared_ptr<Conn> c) {
  std::vector<std::shared_ptr<Conn>> gone;
  {
    std::lock_guard lk(mu_);
    if (!stopped_ && free_ > 0) {
      --free_;
      ++serving_;
    } else {
      if (!stopped_) {
        ready_.push_back(std::move(c));
        TrimLocked(gone);
      } else {
        gone.push_back(std::move(c));
      }
      c = nullptr;
    }
  }
  for (auto& g : gone) g->Abandon();
  if (c) Run(std::move(c));
}

void ConnSlots::Run(std::shared_ptr<Conn> c) {
  auto posted = pool_->Post([this, c]() mutable {
    // The slot goes on to the connections waiting for one before it is
    // freed: no thread is made or woken per turn.
    while (c) {
      auto next = c->Serve();
      // Once parked, the connection may be served by the poller's thread at any moment, so this
      // task does no more than let go of its pointer.
      if (next == Next::kWait) Park(c);
      // Let go outside the lock; one abandoned at the stop still holds the
      // slot meanwhile, so that Wait also waits for what its Abandon does.
      std::shared_ptr<Conn> done;
      {
        std::unique_lock lk(mu_);
        // Stop has already emptied ready_, so a connection queued now would never be taken out
        // again.
        if (next == Next::kAgain && stopped_) {
          lk.unlock();
          c->Abandon();
          lk.lock();
          next = Next::kEnd;
        }
        if (next == Next::kAgain) {
          // It joins at the back and the next one comes from the front, so a busy connection lets
          // the others go first; if it is alone it gets its next turn at once.
          ready_.push_back(std::move(c));
        } else {
          done = std::move(c);
        }
        c = nullptr;
        if (!stopped_ && !ready_.empty()) {
          c = std::move(ready_.front());
          ready_.pop_front();
        } else {
          ++free_;
          --serving_;
        }
        cv_.notify_all();  // room for WaitRoom, or a slot less for Wait
      }
    }
  });
  if (!posted) {
    // No thread at all: the connection cannot be served.
    c->Abandon();
    // The loop that gives the slot back never ran, so it is returned here; otherwise Wait would
    // not end.
    std::lock_guard lk(mu_);
    ++free_;
    --serving_;
    cv_.notify_all();
  }
}

void ConnSlots::Park(std::shared_ptr<Conn> c) {
  std::vector<std::shared_ptr<Conn>> gone;
  bool serve = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_ || !ep_.Valid()) {
      gone.push_back(std::move(c));
    } else {
      // Events carry an id and not a pointer. If the connection is unparked before its event is
      // handled, the lookup finds nothing, and a reused descriptor number cannot be mistaken for
      // it.
      const uint64_t id = nextId_++;
      const int fd = c->Fd();
      auto it = parked_.insert(parked_.end(), ParkedConn{std::move(c), id});
      byId_[id] = it;
      epoll_event ev{};
      // The watch is level-triggered, so data that came before the add still wakes it; one-shot
      // keeps it from being reported again before it is unparked.
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      ev.data.u64 = id;
      if (::epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        // Cannot be watched: its turn decides.
        c = std::move(it->conn);
        byId_.erase(id);
        parked_.erase(it);
        serve = true;
      } else {
        TrimLocked(gone);
        if (pollerUntimed_) {
          // Its deadline needs the poller's periodic look.
          pollerUntimed_ = false;
          WakePoller();
        }
      }
    }
  }
  for (auto& g : gone) g->Abandon();
  if (serve) Serve(std::move(c));
}

void ConnSlots::UnparkLocked(std::list<ParkedConn>::iterator it) {
  ::epoll_ctl(ep_.Get(), EPOLL_CTL_DEL, it->conn->Fd(), nullptr);
  byId_.erase(it->id);
  parked_.erase(it);
}

// The longest parked go first, as Park appends at the back. With a bound of 100, 30 ready and 75
// parked, five are dropped. Ready ones count but stay, so 120 ready and none parked remains above
// the bound. The caller holds mu_ and abandons the dropped ones after releasing it.
void ConnSlots::TrimLocked(std::vector<std::shared_ptr<Conn>>& out) {
  while (!parked_.empty() && parked_.size() + ready_.size() > maxHeld_) {
    out.push_back(parked_.front().conn);
    UnparkLocked(parked_.begin());
  }
}

// False means stopped or cancelled, not full. Only ready_ counts here, since parked connections
// can be dropped to make room.
bool ConnSlots::WaitRoom(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (ready_.size() < maxHeld_ || stopped_) return !stopped_ && !ctx.Done();
  }
  // The callback takes mu_, so its signal cannot fall between a waiter's check and its sleep; it
  // is registered while the lock is free.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || ctx.Done() || ready_.size() < maxHeld_; });
  return !stopped_ && !ctx.Done();
}

void ConnSlots::WakePoller() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.Get(), &one, sizeof one);
}

void ConnSlots::Poll() {
  epoll_event evs[256];
  auto nextScan = base::Clock::now() + std::chrono::milliseconds(kScanMillis);
  for (;;) {
    int timeout = kScanMillis;
    {
      // Idle, the socket costs no periodic wake-up.
      std::lock_guard lk(mu_);
      // Set under the same lock as the look at parked_. A Park that follows sees it and writes to
      // the eventfd, which ends the endless wait even if that has not begun yet.
      pollerUntimed_ = parked_.empty();
      if (pollerUntimed_) timeout = -1;
    }
    int n = ::epoll_wait(ep_.Get(), evs, 256, timeout);
    std::vector<std::shared_ptr<Conn>> turn, gone;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      pollerUntimed_ = false;
      // If epoll_wait failed, n is -1 and the loop does nothing.
      for (int i = 0; i < n; ++i) {
        // Copied out: the kernel's event record is packed, and a reference
        // to its member would be misaligned.
        const uint64_t id = evs[i].data.u64;
        if (id == 0) {
          uint64_t count = 0;
          [[maybe_unused]] auto r = ::read(wake_.Get(), &count, sizeof count);
          continue;
        }
        auto f = byId_.find(id);
        if (f == byId_.end()) continue;
        turn.push_back(f->second->conn);
        UnparkLocked(f->second);
      }
      const auto now = base::Clock::now();
      if (now >= nextScan) {
        nextScan = now + std::chrono::milliseconds(kScanMillis);
        for (auto it = parked_.begin(); it != parked_.end();) {
          // The iterator moves on before cur is erased; erasing from a list leaves the others
          // valid.
          auto cur = it++;
          auto d = cur->conn->IdleDeadline();
          if (d && now >= *d) {
            gone.push_back(cur->conn);
            UnparkLocked(cur);
          }
        }
      }
    }
    for (auto& g : gone) g->Abandon();
    for (auto& t : turn) {
      switch (t->ServeWithoutSlot()) {
        case Next::kEnd:
          break;
        case Next::kWait:
          Park(std::move(t));
          break;
        case Next::kAgain:
          Serve(std::move(t));
          break;
      }
    }
  }
}

// The flag is set and the lists are emptied under one lock, so a later Serve or Park abandons its
// connection. The write to the eventfd then gets the poller out of its wait, and a second call
// returns at once.
void ConnSlots::Stop() {
  std::vector<std::shared_ptr<Conn>> gone;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& p : parked_) {
      if (ep_.Valid()) ::epoll_ctl(ep_.Get(), EPOLL_CTL_DEL, p.conn->Fd(), nullptr);
      gone.push_back(std::move(p.conn));
    }
    parked_.clear();
    byId_.clear();
    for (auto& r : ready_) gone.push_back(std::move(r));
    ready_.clear();
    cv_.notify_all();
  }
  for (auto& g : gone) g->Abandon();
  gone.clear();
  if (wake_.Valid()) WakePoller();
  if (poller_.joinable()) {
    // On the poller's own thread a join would wait for itself.
    if (poller_.get_id() == std::this_thread::get_id()) {
      poller_.detach();
    } else {
      poller_.join();
    }
  }
}

// Only taken slots count, so without a Stop first this returns at any moment when none is in use.
void ConnSlots::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return serving_ == 0; });
}

}  // namespace tarrowind::common::unixsock
