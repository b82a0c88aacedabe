/*
 * A worker thread sleeps until next_, puts a time stamp into the one-slot queue and moves next_ on
 * by a period. The other methods change the state under mu_ and then signal cv_, so the thread
 * wakes and looks at it again. The destructor sets closing_ the same way and joins the thread.
 */
#include "tarrowind/common/ticker.h"

namespace tarrowind::common {

ConcurrencySafeTicker::ConcurrencySafeTicker(base::Duration period)
    : period_(period), next_(base::DeadlineAfter(period)) {
  thread_ = std::thread([this] { Run(); });
}

ConcurrencySafeTicker::~ConcurrencySafeTicker() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ConcurrencySafeTicker::Run() {
  std::unique_lock lk(mu_);
  while (!closing_) {
    if (!running_) {
      cv_.wait(lk);
      continue;
    }
    auto next = next_;
    if (cv_.wait_until(lk, next, [&] { return closing_ || !running_ || next_ != next; })) continue;
    // Sent under the mutex, so FlushReset never races a tick of the old period.
    ticks_.TrySend(base::Clock::now());
    next_ += period_;
    // Missed ticks are skipped: with a 10 ms period and a wake 35 ms late, the next tick comes 10
    // ms from now, not at once.
    if (auto now = base::Clock::now(); next_ <= now) next_ = now + period_;
  }
}

void ConcurrencySafeTicker::Stop() {
  {
    std::lock_guard lk(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

void ConcurrencySafeTicker::FlushReset(base::Duration period) {
  {
    std::lock_guard lk(mu_);
    if (period <= base::Duration::zero()) return;
    period_ = period;
    while (ticks_.TryRecv()) {
    }
    next_ = base::DeadlineAfter(period);
    running_ = true;
  }
  cv_.notify_all();
}

base::Duration ConcurrencySafeTicker::Duration() const {
  std::lock_guard lk(mu_);
  return period_;
}

std::unique_ptr<ConcurrencySafeTicker> NewConcurrencySafeTicker(base::Duration period) {
  if (period <= base::Duration::zero()) return nullptr;
  return std::make_unique<ConcurrencySafeTicker>(period);
}

}  // namespace tarrowind::common
