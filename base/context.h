#pragma once
// Cancellation that flows from parents to children, with deadlines, in the
// manner long-running work in this product has always been stopped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// `t + d`, held at the clock's ends instead of wrapping round: a duration
// near the 64-bit limit means "never", not "long ago".
inline Clock::time_point AddSaturating(Clock::time_point t, Clock::duration d) {
  Clock::rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum))
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  return Clock::time_point(Clock::duration(sum));
}
// The moment `d` from now, saturated.
inline Clock::time_point DeadlineAfter(Clock::duration d) { return AddSaturating(Clock::now(), d); }

// Sentinels: "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  // A context that is never done.
  static Context Background();

  bool Done() const;
  // Empty until done; then ErrCanceled() or ErrDeadlineExceeded().
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or `d` passed; true when done.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs `f` once when the context is done (at once if it already is), on the
  // thread that cancels it. The returned handle unregisters when reset.
  class Registration {
   public:
    virtual ~Registration() = default;
  };
  std::shared_ptr<Registration> OnDone(std::function<void()> f) const;

  struct State;

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Cancels its context; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::weak_ptr<Context::State> s) : state_(std::move(s)) {}
  std::weak_ptr<Context::State> state_;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};
WithCancelResult WithCancel(const Context& parent);
WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace base
