#pragma once
// A bounded blocking queue with close, in the manner of a buffered channel:
// senders wait while it is full, receivers drain what is left after Close.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"

namespace base {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; false when the channel is closed (before or while
  // waiting) or `ctx` ended, also when there is room: a caller whose context
  // ended must not go on as if it had sent.
  bool Send(T v, const Context& ctx = Context::Background()) { return SendOrKeep(v, ctx); }

  // Send that takes `v` only when it is sent: a caller that keeps what was
  // refused needs no copy.
  bool SendOrKeep(T& v, const Context& ctx = Context::Background()) {
    std::shared_ptr<Context::Registration> reg;
    std::unique_lock lk(mu_);
    if (!WaitForRoomLocked(lk, ctx, reg)) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  // False when full or closed.
  bool TrySend(T v) { return TrySendOrKeep(v); }

  // TrySend that takes `v` only when there is room: a full or closed
  // channel leaves it with the caller, who need not have made a copy.
  bool TrySendOrKeep(T& v) {
    std::unique_lock lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits for room like Send, then moves in as many of `items` from `from` on
  // as fit, in order, with one wake-up of the receivers. Returns how many;
  // 0 when the channel is closed or `ctx` ended (with room or without).
  size_t SendSome(std::vector<T>& items, size_t from, const Context& ctx = Context::Background()) {
    if (from >= items.size()) return 0;
    std::shared_ptr<Context::Registration> reg;
    std::unique_lock lk(mu_);
    if (!WaitForRoomLocked(lk, ctx, reg)) return 0;
    size_t n = 0;
    for (; from + n < items.size() && items_.size() < capacity_; ++n) items_.push_back(std::move(items[from + n]));
    lk.unlock();
    if (n > 1) not_empty_.notify_all();
    else not_empty_.notify_one();
    return n;
  }

  // Waits like RecvUntil, then moves every waiting item to the end of `out`
  // with one wake-up of the senders. Returns how many.
  size_t RecvAllUntil(std::vector<T>& out, Clock::time_point deadline, const Context& ctx = Context::Background()) {
    std::shared_ptr<Context::Registration> reg;
    std::unique_lock lk(mu_);
    WaitForItemsLocked(lk, ctx, reg, deadline);
    return TakeAllLocked(lk, out);
  }

  // RecvAllUntil without a deadline.
  size_t RecvAll(std::vector<T>& out, const Context& ctx = Context::Background()) {
    std::shared_ptr<Context::Registration> reg;
    std::unique_lock lk(mu_);
    WaitForItemsLocked(lk, ctx, reg, std::nullopt);
    return TakeAllLocked(lk, out);
  }

  // The next item; empty once the channel is closed and drained, or when
  // `ctx` ended.
  std::optional<T> Recv(const Context& ctx = Context::Background()) {
    std::shared_ptr<Context::Registration> reg;
    std::unique_lock lk(mu_);
    WaitForItemsLocked(lk, ctx, reg, std::nullopt);
    return PopLocked(lk);
  }

  std::optional<T> RecvUntil(Clock::time_point deadline, const Context& ctx = Context::Background()) {
    std::shared_ptr<Context::Registration> reg;
    std::unique_lock lk(mu_);
    WaitForItemsLocked(lk, ctx, reg, deadline);
    return PopLocked(lk);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    return PopLocked(lk);
  }

  // Further sends fail; waiting senders are released with false.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // The waits of senders and receivers. Only a task that has to wait needs
  // waking by the context's end; the common case takes no registration.
  // `reg` is declared before the lock by the caller, so that it is released
  // after it (see Wake).
  // True when there is room and `ctx` has not ended; false when closed,
  // still full, or `ctx` ended.
  bool WaitForRoomLocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                         std::shared_ptr<Context::Registration>& reg) {
    if (!closed_ && items_.size() >= capacity_ && !ctx.Done()) {
      lk.unlock();
      reg = Wake(ctx);
      lk.lock();
    }
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    return !closed_ && items_.size() < capacity_ && !ctx.Done();
  }
  void WaitForItemsLocked(std::unique_lock<std::mutex>& lk, const Context& ctx,
                          std::shared_ptr<Context::Registration>& reg, std::optional<Clock::time_point> deadline) {
    if (!closed_ && items_.empty() && !ctx.Done()) {
      lk.unlock();
      reg = Wake(ctx);
      lk.lock();
    }
    auto ready = [&] { return closed_ || !items_.empty() || ctx.Done(); };
    if (deadline) not_empty_.wait_until(lk, *deadline, ready);
    else not_empty_.wait(lk, ready);
  }

  size_t TakeAllLocked(std::unique_lock<std::mutex>& lk, std::vector<T>& out) {
    const size_t n = items_.size();
    for (auto& v : items_) out.push_back(std::move(v));
    items_.clear();
    lk.unlock();
    if (n > 0) not_full_.notify_all();
    return n;
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

  // The context runs the wake-up with its callback lock held and the wake-up
  // takes mu_; withdrawing it takes that callback lock. A registration is
  // therefore never released while mu_ is held, or a wait ending just as the
  // context is cancelled would lock up with the cancelling thread.
  std::shared_ptr<Context::Registration> Wake(const Context& ctx) {
    return ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      not_full_.notify_all();
      not_empty_.notify_all();
    });
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
