#pragma once
// A hand-over from one sender to one receiver without a buffer: Send returns
// only once the receiver has taken the item, so the sender knows the item
// was delivered, or that it was not because the hand-over closed first.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector {

template <class T>
class Handover {
 public:
  // Waits until the item is taken: true. False when the hand-over is closed
  // before it is taken; the item is then dropped.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    slot_ = std::move(v);
    const uint64_t mine = ++offered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || taken_ == mine; });
    if (taken_ == mine) return true;
    slot_.reset();
    return false;
  }

  // The next item; empty once closed or when `ctx` ended.
  std::optional<T> Recv(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || slot_.has_value() || ctx.Done(); });
    if (closed_ || !slot_ || ctx.Done()) return std::nullopt;
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    taken_ = offered_;
    cv_.notify_all();
    return v;
  }

  // Ends every wait; nothing is handed over afterwards.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t offered_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace tarrowind::plugins::clienttel::correlationclient::persistentconnector
