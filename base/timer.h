#pragma once
// One-shot timers served by a single background thread, and tickers that
// need no thread at all.
#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"

namespace base {

// Runs a function once at a time point. Start runs it on the shared timer
// thread, where it must be short and wait for nothing (set a flag, wake a
// waiter); StartWork hands it to a small shared pool of workers, for
// callbacks that do real work or take locks others hold for long.
//
// Destroying a timer stops it and then waits for its function if that is
// running on another thread, so that nothing the function uses goes away
// under it (a function may destroy its own timer). Whoever destroys a timer
// must therefore not hold what its function waits for.
class Timer {
 public:
  Timer() = default;
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void StartAt(Clock::time_point when, std::function<void()> f);
  void StartAfter(Clock::duration d, std::function<void()> f) { StartAt(Clock::now() + d, std::move(f)); }
  void StartWorkAt(Clock::time_point when, std::function<void()> f);
  void StartWorkAfter(Clock::duration d, std::function<void()> f) { StartWorkAt(Clock::now() + d, std::move(f)); }
  // True when the function had not started yet and now never will; it does
  // not wait for a function already running.
  bool Stop();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// Runs `f` on the pool that serves StartWork timers (at most 16 threads).
// Only when no worker thread exists and none can be made does it run `f`
// on the calling thread, so that the work is never lost.
void RunOnTimerWorker(std::function<void()> f);

// Ticks every period from its creation; ticks missed by a slow reader are
// dropped, never queued.
class Ticker {
 public:
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}
  // Waits for the next tick; false when `ctx` ended first.
  bool Wait(const Context& ctx);
  void Reset(Clock::duration period) {
    period_ = period;
    next_ = Clock::now() + period;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// When periodic work of `period` next falls due after `now`: `now + period`,
// moved on to the next of the process's whole seconds (counted from a fixed
// point of its own) when the period is a second or more. Idle, every such
// task of the process then wakes in the same instant as the others: on a
// virtual machine the wake-up that brings an idle CPU back costs several
// times what a further thread woken with it does. Shorter periods are kept
// exact.
Clock::time_point TickAfter(Clock::duration period, Clock::time_point now = Clock::now());

// Sleeps for `d` unless `ctx` ends first; false when it ended.
inline bool SleepFor(const Context& ctx, Clock::duration d) { return !ctx.WaitFor(d); }

}  // namespace base
