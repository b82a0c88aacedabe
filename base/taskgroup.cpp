/*
 * Runs functions on threads in two ways, each with its bookkeeping in a shared state that its
 * threads own too, so a thread can finish after the object that started it is gone. A task group
 * gives each task its own thread, which marks itself done under the mutex and is joined by a later
 * Go or by Wait. The pool detaches its threads; they take work from one queue, and its destructor
 * waits on their count. Joins, tasks and posted work run with the mutex released, because
 * finishing threads need it.
 */
#include "base/taskgroup.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/oserror.h"
#include "base/stdlog.h"

namespace base {

Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(Errorf("cannot create thread: {}", ErrnoError(e.code().value())));
  } catch (const std::exception& e) {
    // Other failures, such as std::bad_alloc while the thread's state is allocated, carry no
    // system error code, so their own text is used.
    return Fail(fmt::format("cannot create thread: {}", e.what()));
  }
}

const Error& ErrTooManyTasks() {
  static const Error& e = Error::Sentinel("too many tasks");
  return e;
}
const Error& ErrGroupClosed() {
  static const Error& e = Error::Sentinel("task group closed");
  return e;
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception being handled to find its type; with none being handled, this would
    // call std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// ---- TaskGroup ----

struct TaskGroup::State {
  struct Task {
    std::thread thread;
    bool done = false;
  };
  explicit State(const Context& parent) : ctx(WithCancel(parent)) {}
  WithCancelResult ctx;
  Options opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Task>> tasks;
  size_t running = 0;
  int64_t crashes = 0;
  bool closed = false;

  // Finished tasks' threads, taken out of the list to be joined.
  std::vector<std::thread> ReapLocked() {
    std::vector<std::thread> out;
    for (auto it = tasks.begin(); it != tasks.end();) {
      // done is set after the function and any crash handler have returned, so joining such a
      // thread waits only for its last steps.
      if ((*it)->done && (*it)->thread.joinable()) {
        out.push_back(std::move((*it)->thread));
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

namespace {
void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    // A thread that joins itself gets a std::system_error. Once detached it can still use the
    // State, which its lambda's shared_ptr keeps alive.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // a task that waits for its own group
    else if (t.joinable())
      t.join();
  }
}
}  // namespace

TaskGroup::TaskGroup(const Context& parent, Options opts) : s_(std::make_shared<State>(parent)) {
  s_->opts = std::move(opts);
}

TaskGroup::~TaskGroup() {
  // Must come before Wait: a task that blocks until its context ends would otherwise never be
  // joined.
  Cancel();
  Wait();
}

Status TaskGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  std::vector<std::thread> finished;
  std::unique_lock lk(s_->mu);
  // Every return below joins these threads, as destroying a std::thread that is still joinable
  // calls std::terminate.
  finished = s_->ReapLocked();
  if (s_->closed || s_->ctx.ctx.Done()) {
    lk.unlock();
    JoinAll(finished);
    return Fail(ErrGroupClosed());
  }
  if (s_->opts.max_tasks > 0 && s_->running >= s_->opts.max_tasks) {
    lk.unlock();
    JoinAll(finished);
    return Fail(ErrTooManyTasks());
  }
  auto task = std::make_shared<State::Task>();
  auto t = StartThread([s = s_, task, name = std::move(name), fn = std::move(fn)] {
    try {
      fn(s->ctx.ctx);
    } catch (...) {
      const std::string what = CurrentExceptionText();
      {
        std::lock_guard lk(s->mu);
        ++s->crashes;
      }
      if (s->opts.on_crash)
        s->opts.on_crash(name, what);
      else
        StdLogLine(fmt::format("task {} crashed: {}", name, what));
      // Done while the task still counts as running, so WaitFor cannot see zero before the crash
      // is reported and the group cancelled.
      s->ctx.cancel();
    }
    {
      std::lock_guard lk(s->mu);
      task->done = true;
      --s->running;
    }
    s->cv.notify_all();
  });
  if (!t) {
    lk.unlock();
    JoinAll(finished);
    return Fail(t.error());
  }
  // Set under the lock the task takes to finish, so it is never reaped
  // before its thread object is in place.
  task->thread = std::move(*t);
  s_->tasks.push_back(task);
  // Counted before the mutex is released: a task that ends at once blocks on it, so its decrement
  // cannot come first and wrap the count below 0.
  ++s_->running;
  lk.unlock();
  JoinAll(finished);
  return {};
}

void TaskGroup::Cancel() { s_->ctx.cancel(); }

void TaskGroup::Wait() {
  std::vector<std::thread> all;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    // The threads are moved out and joined without the mutex, which each task needs to mark itself
    // done; joining under it would deadlock.
    for (auto& t : s_->tasks) all.push_back(std::move(t->thread));
    s_->tasks.clear();
  }
  JoinAll(all);
}

bool TaskGroup::WaitFor(Clock::duration d) {
  {
    std::unique_lock lk(s_->mu);
    // A timeout leaves the group open and its threads in the list, so Go and Wait still work
    // afterwards.
    if (!s_->cv.wait_for(lk, d, [&] { return s_->running == 0; })) return false;
  }
  Wait();
  return true;
}

const Context& TaskGroup::Ctx() const { return s_->ctx.ctx; }

size_t TaskGroup::Running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

int64_t TaskGroup::Crashes() const {
  std::lock_guard lk(s_->mu);
  return s_->crashes;
}

// ---- WorkerPool ----

namespace {
// The pool whose worker this thread is, if any.
thread_local const void* tl_pool = nullptr;
}  // namespace

struct WorkerPool::State : std::enable_shared_from_this<WorkerPool::State> {
  size_t max_threads = 1;
  Clock::duration idle{};
  mutable std::mutex mu;
  std::condition_variable work_cv, gone_cv;
  std::deque<std::function<void()>> queue;
  size_t threads = 0, idle_threads = 0;
  int64_t failed_starts = 0;
  bool stopping = false;

  void Loop() {
    tl_pool = this;
    std::unique_lock lk(mu);
    for (;;) {
      while (queue.empty() && !stopping) {
        ++idle_threads;
        const bool woke = work_cv.wait_for(lk, idle, [&] { return !queue.empty() || stopping; });
        --idle_threads;
        if (!woke) break;
      }
      // Reached empty after an idle timeout or when stopping. While work remains, a stopping pool
      // keeps running it.
      if (queue.empty()) break;
      auto fn = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      try {
        fn();
      } catch (...) {
        StdLogLine(fmt::format("worker: posted work ended by an exception: {}", CurrentExceptionText()));
      }
      // Destroys what the work captured while the mutex is free; that may be the pool's last
      // owner, whose destructor locks it.
      fn = nullptr;
      lk.lock();
    }
    // Falls under the same lock as the empty check, so Post never counts on a thread that has
    // decided to leave.
    --threads;
    lk.unlock();
    gone_cv.notify_all();
  }
};

WorkerPool::WorkerPool(size_t max_threads, Clock::duration idle) : s_(std::make_shared<State>()) {
  s_->max_threads = max_threads < 1 ? 1 : max_threads;
  s_->idle = idle;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lk(s_->mu);
  s_->stopping = true;
  s_->work_cv.notify_all();
  // A pool destroyed by its own work (the work held its last owner) does not
  // wait for the thread doing it; that thread leaves once the work returns.
  const size_t self = tl_pool == s_.get() ? 1 : 0;
  s_->gone_cv.wait(lk, [&] { return s_->threads <= self; });
}

Status WorkerPool::Post(std::function<void()> fn) {
  std::unique_lock lk(s_->mu);
  if (s_->stopping) return Fail(ErrGroupClosed());
  s_->queue.push_back(std::move(fn));
  // Work already waiting for the idle threads is theirs; a new thread is made
  // only when the queue is longer than the threads free to take it.
  if (s_->queue.size() <= s_->idle_threads) {
    lk.unlock();
    s_->work_cv.notify_one();
    return {};
  }
  if (s_->threads >= s_->max_threads) return {};
  auto t = StartThread([s = s_->shared_from_this()] { s->Loop(); });
  if (!t) {
    ++s_->failed_starts;
    if (s_->threads == 0) {
      // The mutex has been held since the push, so the last entry is still this call's function.
      s_->queue.pop_back();
      return Fail(t.error());
    }
    return {};  // a running thread will take it
  }
  t->detach();
  // Loop's first lock waits for this one, so the thread is counted before it can count itself out.
  ++s_->threads;
  return {};
}

size_t WorkerPool::Threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads;
}

int64_t WorkerPool::FailedStarts() const {
  std::lock_guard lk(s_->mu);
  return s_->failed_starts;
}

}  // namespace base
