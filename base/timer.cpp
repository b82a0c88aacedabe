#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/stdlog.h"
#include "base/taskgroup.h"

namespace base {

struct Timer::Entry {
  std::function<void()> fn;
  bool queued = false;
  std::multimap<Clock::time_point, std::shared_ptr<Entry>>::iterator pos;
};

namespace {

class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: timers may be stopped from static destructors.
    static auto* s = new TimerService();
    return *s;
  }

  void Add(Clock::time_point when, const std::shared_ptr<Timer::Entry>& e) {
    {
      std::lock_guard lk(mu_);
      e->pos = queue_.emplace(when, e);
      e->queued = true;
    }
    cv_.notify_one();
  }

  bool Remove(const std::shared_ptr<Timer::Entry>& e) {
    std::lock_guard lk(mu_);
    if (!e->queued) return false;
    queue_.erase(e->pos);
    e->queued = false;
    return true;
  }

 private:
  TimerService() : thread_([this] { Run(); }) { thread_.detach(); }

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (it->first > Clock::now()) {
        // A copy: the entry may be removed while this thread waits.
        const Clock::time_point when = it->first;
        cv_.wait_until(lk, when);
        continue;
      }
      auto e = it->second;
      queue_.erase(it);
      e->queued = false;
      auto fn = std::move(e->fn);
      lk.unlock();
      fn();
      fn = nullptr;
      e.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::shared_ptr<Timer::Entry>> queue_;
  std::thread thread_;
};

}  // namespace

void Timer::StartAt(Clock::time_point when, std::function<void()> f) {
  Stop();
  entry_ = std::make_shared<Entry>();
  entry_->fn = std::move(f);
  TimerService::Get().Add(when, entry_);
}

void RunOnTimerWorker(std::function<void()> f) {
  // Never destroyed, like the timer thread.
  static auto* pool = new WorkerPool(16);
  auto shared = std::make_shared<std::function<void()>>(std::move(f));
  if (!pool->Post([shared] { (*shared)(); })) {
    StdLogLine("timer: no worker thread could be started; running the callback on the timer thread");
    (*shared)();
  }
}

void Timer::StartWorkAt(Clock::time_point when, std::function<void()> f) {
  StartAt(when, [f = std::move(f)]() mutable { RunOnTimerWorker(std::move(f)); });
}

bool Timer::Stop() {
  if (!entry_) return false;
  bool stopped = TimerService::Get().Remove(entry_);
  entry_.reset();
  return stopped;
}

bool Ticker::Wait(const Context& ctx) {
  if (ctx.WaitUntil(next_)) return false;
  auto now = Clock::now();
  next_ += period_;
  if (next_ <= now) next_ = now + period_ - (now - next_) % period_;
  return true;
}

}  // namespace base
