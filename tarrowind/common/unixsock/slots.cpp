#include "tarrowind/common/unixsock/slots.h"

#include <algorithm>

namespace tarrowind::common::unixsock {

bool ConnSlots::Acquire(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  const auto poll = std::min<base::Duration>(fullIdle_, std::chrono::seconds(1));
  while (free_ == 0 && !ctx.Done()) {
    lk.unlock();
    CloseIdle();
    lk.lock();
    cv_.wait_for(lk, poll, [&] { return free_ > 0 || ctx.Done(); });
  }
  if (ctx.Done()) return false;
  --free_;
  return true;
}

void ConnSlots::Release() {
  {
    std::lock_guard lk(mu_);
    ++free_;
  }
  cv_.notify_one();
}

void ConnSlots::Wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

std::shared_ptr<ConnSlots::Entry> ConnSlots::Register(std::function<void()> close) {
  auto e = std::make_shared<Entry>();
  e->close_ = std::move(close);
  std::lock_guard lk(liveMu_);
  live_[e.get()] = e;
  return e;
}

void ConnSlots::Unregister(const std::shared_ptr<Entry>& e) {
  std::lock_guard lk(liveMu_);
  live_.erase(e.get());
}

void ConnSlots::CloseIdle() {
  const auto now = base::Clock::now();
  std::lock_guard lk(liveMu_);
  for (auto& [raw, e] : live_) {
    auto since = e->idleSince_.load();
    if (since != 0 && now - base::Clock::time_point(base::Clock::duration(since)) >= fullIdle_) e->close_();
  }
}

}  // namespace tarrowind::common::unixsock
