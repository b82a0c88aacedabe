#pragma once
// Small synchronisation helpers: a one-way stop signal, a wait group and a
// mutex that is handed over in turn.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace base {

// Closed once, waited on by many; closing again does nothing.
class StopSignal {
 public:
  // True for the call that closed it.
  bool Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }
  // True when closed within `d`.
  bool WaitFor(Clock::duration d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }
  // True when closed by `t`.
  bool WaitUntil(Clock::time_point t) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// Counts work in flight; Wait returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  // True when the count reached zero within `d`.
  bool WaitFor(Clock::duration d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return count_ <= 0; });
  }
  int Count() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// A mutex taken in the order it was asked for. A plain mutex lets a holder
// that unlocks and locks again at once (a long job done in many short
// steps) win it back every time, while another task waits for ever; here
// the waiter that came first goes next.
class FairMutex {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    const uint64_t ticket = next_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
  }
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // the ticket of the next to ask
  uint64_t serving_ = 0;  // the ticket that holds it, or goes next
};

}  // namespace base
