#pragma once
// Threads started as tasks of a group: one Context cancels them all, Wait
// joins them, a task that ends by an exception is reported (and cancels its
// group) instead of ending the program, and a thread that cannot be created
// is an error value, never std::terminate. Also: a small bounded pool that
// runs posted work, for callbacks that must not run on the thread that
// noticed them (timers, context deadlines).
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace base {

// A new thread running `fn`; a failed creation ("cannot create thread:
// resource temporarily unavailable") is returned, not thrown.
Result<std::thread> StartThread(std::function<void()> fn);

// Inside a catch block: the text of the exception being handled ("unknown
// exception" for one that is not a std::exception).
std::string CurrentExceptionText();

// "too many tasks": the group or pool is at its bound.
const Error& ErrTooManyTasks();
// "task group closed": Go after Cancel or Wait.
const Error& ErrGroupClosed();

class TaskGroup {
 public:
  // Called once for a task that ended by an exception, with the task's name
  // and the exception's text. The default writes a line on standard error.
  using CrashHandler = std::function<void(std::string_view task, std::string_view what)>;
  struct Options {
    size_t max_tasks = 0;  // 0: no bound
    CrashHandler on_crash;
  };

  explicit TaskGroup(const Context& parent = Context::Background()) : TaskGroup(parent, Options{}) {}
  TaskGroup(const Context& parent, Options opts);
  // Cancels the group and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` with the group's context on a thread of its own. Fails when
  // the group is at its bound, cancelled, or the thread cannot be made.
  Status Go(std::string name, std::function<void(const Context&)> fn);
  // Ends the group's context; tasks are expected to return soon after.
  void Cancel();
  // Joins every task; no task can be added afterwards.
  void Wait();
  // Like Wait, but gives up after `d`; true when every task ended.
  bool WaitFor(Clock::duration d);

  const Context& Ctx() const;
  size_t Running() const;
  int64_t Crashes() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Runs posted functions in order of posting on at most `max_threads`
// threads, made when work waits and no thread is free; a thread left idle
// for `idle` ends. Exceptions are caught and written on standard error.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads, Clock::duration idle = std::chrono::seconds(10));
  // Runs what is queued, then joins its threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `fn`. Fails only when the pool has no thread and none can be made
  // (then `fn` is not kept).
  Status Post(std::function<void()> fn);
  size_t Threads() const;
  // Threads that could not be created when work asked for one.
  int64_t FailedStarts() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace base
