#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/stdlog.h"
#include "base/taskgroup.h"

namespace base {

struct Timer::Entry {
  std::function<void()> fn;
  bool work = false;  // run on a worker, not on the timer thread
  // Guarded by the service's lock.
  bool queued = false;
  std::multimap<Clock::time_point, std::shared_ptr<Entry>>::iterator pos;

  // What became of the function once it left the queue; guarded by run_mu.
  enum class Run { Waiting, Posted, Running, Done, Cancelled };
  std::mutex run_mu;
  std::condition_variable run_cv;
  Run run = Run::Waiting;
  std::thread::id runner;
  // Functions of earlier starts of the same timer that were still running
  // when it was started again: its destruction waits for them too.
  std::vector<std::shared_ptr<Entry>> earlier;

  bool Running() {
    std::lock_guard lk(run_mu);
    return run == Run::Running;
  }
  // Waits until the function is no longer running, unless it is running on
  // this thread (a function destroying its own timer).
  void WaitUnlessSelf() {
    std::unique_lock lk(run_mu);
    if (run == Run::Running && runner == std::this_thread::get_id()) return;
    run_cv.wait(lk, [&] { return run != Run::Running; });
  }

  // On the thread that runs it; false when the timer was stopped while the
  // function waited for a worker.
  bool Begin() {
    std::lock_guard lk(run_mu);
    if (run == Run::Cancelled) return false;
    run = Run::Running;
    runner = std::this_thread::get_id();
    return true;
  }
  void Finish() {
    {
      std::lock_guard lk(run_mu);
      run = Run::Done;
    }
    run_cv.notify_all();
  }
  // `f` is the entry's function, taken out of it: destroyed before the
  // timer's owner hears that it is done.
  void RunFunction(std::function<void()>& f) {
    if (!Begin()) return;
    f();
    f = nullptr;
    Finish();
  }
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
      // Marked under the service's lock, so that a Stop that no longer finds
      // the entry queued finds it posted or running.
      {
        std::lock_guard rl(e->run_mu);
        e->run = e->work ? Timer::Entry::Run::Posted : Timer::Entry::Run::Running;
        e->runner = std::this_thread::get_id();
      }
      lk.unlock();
      if (e->work) {
        RunOnTimerWorker([e, fn = std::move(fn)]() mutable { e->RunFunction(fn); });
      } else {
        fn();
        fn = nullptr;
        e->Finish();
      }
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

namespace {
// A new entry for a timer whose previous one is `old`, keeping what of the
// old starts still runs.
std::shared_ptr<Timer::Entry> NextEntry(const std::shared_ptr<Timer::Entry>& old, std::function<void()> f,
                                        bool work) {
  auto e = std::make_shared<Timer::Entry>();
  e->fn = std::move(f);
  e->work = work;
  if (old) {
    for (auto& p : old->earlier)
      if (p->Running()) e->earlier.push_back(p);
    if (old->Running()) e->earlier.push_back(old);
  }
  return e;
}
}  // namespace

void Timer::StartAt(Clock::time_point when, std::function<void()> f) {
  auto old = entry_;
  Stop();
  entry_ = NextEntry(old, std::move(f), false);
  TimerService::Get().Add(when, entry_);
}

void Timer::StartWorkAt(Clock::time_point when, std::function<void()> f) {
  auto old = entry_;
  Stop();
  entry_ = NextEntry(old, std::move(f), true);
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

bool Timer::Stop() {
  if (!entry_) return false;
  auto e = std::move(entry_);
  if (TimerService::Get().Remove(e)) return true;
  std::lock_guard lk(e->run_mu);
  if (e->run != Entry::Run::Posted) return false;
  e->run = Entry::Run::Cancelled;
  return true;
}

Timer::~Timer() {
  auto e = entry_;
  Stop();
  if (!e) return;
  e->WaitUnlessSelf();
  for (auto& p : e->earlier) p->WaitUnlessSelf();
}

Clock::time_point TickAfter(Clock::duration period, Clock::time_point now) {
  constexpr Clock::duration kSecond = std::chrono::seconds(1);
  // The process's own seconds, from its first use: the clock's whole seconds
  // are when much else on the host wakes, and a lone wake-up then costs more.
  static const Clock::duration phase = Clock::now().time_since_epoch() % kSecond;
  const Clock::time_point t = AddSaturating(now, period);
  if (period < kSecond || t > Clock::time_point::max() - kSecond) return t;
  Clock::duration into = (t.time_since_epoch() - phase) % kSecond;
  if (into < Clock::duration::zero()) into += kSecond;
  return into == Clock::duration::zero() ? t : t + (kSecond - into);
}

bool Ticker::Wait(const Context& ctx) {
  if (ctx.WaitUntil(next_)) return false;
  auto now = Clock::now();
  next_ += period_;
  if (next_ <= now) next_ = now + period_ - (now - next_) % period_;
  return true;
}

}  // namespace base
