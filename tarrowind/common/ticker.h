#pragma once
// A ticker whose period one task may change while another waits on its
// ticks, and a sleep that a control channel can cut short.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/textfmt.h"

namespace tarrowind::common {

class ConcurrencySafeTicker {
 public:
  // Ticks once per period; a slow reader misses ticks, it never gets a backlog.
  explicit ConcurrencySafeTicker(base::Duration period);
  ~ConcurrencySafeTicker();
  ConcurrencySafeTicker(const ConcurrencySafeTicker&) = delete;
  ConcurrencySafeTicker& operator=(const ConcurrencySafeTicker&) = delete;

  // The tick queue; waiters read it directly.
  base::Channel<base::Clock::time_point>& C() { return ticks_; }
  // No further tick comes until FlushReset.
  void Stop();
  // A period of zero or less changes nothing; otherwise ticks already due
  // are dropped and the next one comes one full new period from now.
  void FlushReset(base::Duration period);
  base::Duration Duration() const;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::Duration period_;
  base::Clock::time_point next_;
  bool running_ = true;
  bool closing_ = false;
  base::Channel<base::Clock::time_point> ticks_{1};
  std::thread thread_;
};

// None for a period of zero or less.
std::unique_ptr<ConcurrencySafeTicker> NewConcurrencySafeTicker(base::Duration period);

// Returns once `d` has passed, checked every 100 ms, or as soon as `control`
// yields a value (which is consumed) or is closed. Even a zero duration
// waits for the first check.
template <class T>
void SleepWithControlChannel(base::Channel<T>& control, base::Duration d) {
  const auto end = base::Clock::now() + d;
  auto tick = base::Clock::now();
  for (;;) {
    tick += std::chrono::milliseconds(100);
    if (control.RecvUntil(tick) || control.Closed()) return;
    if (base::Clock::now() > end) return;
  }
}

}  // namespace tarrowind::common
