/*
 * Keeps a cancellable state per context and passes its end down to children. Derive hangs a
 * callback on the parent through OnDone and, where the child's own deadline decides, starts a
 * timer. The parent, the timer and CancelFunc all lead to State::Cancel, which records the first
 * reason, wakes the waiters and then runs the callbacks. Where both locks are held, cb_mu is taken
 * before mu.
 */
#include "base/context.h"

#include <atomic>
#include <list>
#include <vector>

#include "base/timer.h"

namespace base {

const Error& ErrCanceled() {
  // Made once, on first use, because Error::Is compares nodes and not text: a second error with
  // the same message would not match.
  static const Error& e = Error::Sentinel("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error& e = Error::Sentinel("context deadline exceeded");
  return e;
}

struct Context::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Held while callbacks run, so that a registration released on another
  // thread waits for its callback to finish instead of racing it.
  std::recursive_mutex cb_mu;
  std::optional<Error> err;
  // Mirrors err.has_value() so that the frequent Done() polls take no lock.
  std::atomic<bool> done{false};
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;
  std::shared_ptr<Registration> parent_link;  // keeps us registered with the parent
  Timer timer;

  void Cancel(const Error& why) {
    std::list<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      done.store(true, std::memory_order_release);
      // Taken out under mu but run without it, so that a callback can call Err or OnDone on this
      // context without locking up.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    std::lock_guard cl(cb_mu);
    for (auto& [id, f] : cbs) f();
  }
};

struct ContextFactory {
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
  static CancelFunc Cancel(std::weak_ptr<Context::State> s) { return CancelFunc(std::move(s)); }
  static const std::shared_ptr<Context::State>& StateOf(const Context& c) { return c.state_; }
};

Context Context::Background() {
  // One state shared by all callers; no CancelFunc or timer is made for it, so it stays undone.
  static const auto bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->err.has_value(); });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(DeadlineAfter(d)); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, t, [&] { return state_->err.has_value(); });
}

namespace {
// A registration that removes its callback from the state when released.
struct CallbackHandle final : Context::Registration {
  ~CallbackHandle() {
    // Empty when the context was already done at registration or its state has gone; then there is
    // nothing to withdraw.
    if (auto s = weak.lock()) {
      std::lock_guard cl(s->cb_mu);
      std::lock_guard lk(s->mu);
      for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it)
        if (it->first == id) {
          s->callbacks.erase(it);
          break;
        }
    }
  }
  std::weak_ptr<Context::State> weak;
  uint64_t id = 0;
};
}  // namespace

std::shared_ptr<Context::Registration> Context::OnDone(std::function<void()> f) const {
  auto h = std::make_shared<CallbackHandle>();
  {
    std::unique_lock lk(state_->mu);
    if (!state_->err) {
      h->weak = state_;
      h->id = state_->next_id++;
      state_->callbacks.emplace_back(h->id, std::move(f));
      return h;
    }
  }
  // Run after mu is released, since f may use this context.
  f();
  return h;
}

void CancelFunc::operator()() const {
  if (auto s = state_.lock()) s->Cancel(ErrCanceled());
}

namespace {
WithCancelResult Derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  const auto& ps = ContextFactory::StateOf(parent);
  {
    std::lock_guard lk(ps->mu);
    child->deadline = ps->deadline;
  }
  // The earlier one wins: a parent at 10 s and a child asking for 60 s give 10 s, and no timer is
  // started below, as the parent's end arrives through the link.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  std::weak_ptr<Context::State> weak = child;
  // The child is captured weakly, or the parent's list would keep it alive. If the parent is
  // already done, this runs at once and the child starts out cancelled.
  child->parent_link = parent.OnDone([weak, ps] {
    if (auto c = weak.lock()) {
      std::optional<Error> e;
      {
        std::lock_guard lk(ps->mu);
        e = ps->err;
      }
      c->Cancel(e ? *e : ErrCanceled());
    }
  });
  if (deadline && *deadline == child->deadline) {
    if (*deadline <= Clock::now()) {
      child->Cancel(ErrDeadlineExceeded());
    } else {
      // Cancelling runs every callback registered on the context and its
      // children; that is work for a worker, not for the timer thread.
      child->timer.StartWorkAt(*deadline, [weak] {
        if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
      });
    }
  }
  return {ContextFactory::Make(child), ContextFactory::Cancel(weak)};
}
}  // namespace

WithCancelResult WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }
WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}
WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout) {
  return Derive(parent, DeadlineAfter(timeout));
}

}  // namespace base
