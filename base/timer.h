#pragma once
// One-shot timers served by a single background thread, and tickers that
// need no thread at all.
#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"

namespace base {

// Runs a function once at a time point on the shared timer thread. The
// function must be short; it must not wait for anything.
class Timer {
 public:
  Timer() = default;
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void StartAt(Clock::time_point when, std::function<void()> f);
  void StartAfter(Clock::duration d, std::function<void()> f) { StartAt(Clock::now() + d, std::move(f)); }
  // True when the function had not run yet and now never will.
  bool Stop();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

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

// Sleeps for `d` unless `ctx` ends first; false when it ended.
inline bool SleepFor(const Context& ctx, Clock::duration d) { return !ctx.WaitFor(d); }

}  // namespace base
