/*
 * Checks task groups, the worker pool and timers on real threads: how work ends, what is refused
 * and who waits for whom. Tests hold work in place with a stop signal or a context, check the
 * state this fixes, then let it go and join it or poll for the outcome.
 */
#include "base/taskgroup.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/testing/testutil.h"
#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CancelEndsTasksAndWaitJoinsThem) {
  TaskGroup g;
  std::atomic<int> ended = 0;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.Go("waiter", [&](const Context& ctx) {
      ctx.Wait();
      ++ended;
    }));
  EXPECT_EQ(g.Running(), 3u);
  // The tasks wait for a cancel that has not come, so the 20 ms must run out; the tasks stay in
  // the group for the Wait below.
  EXPECT_FALSE(g.WaitFor(20ms));
  g.Cancel();
  g.Wait();
  EXPECT_EQ(ended, 3);
  // Needs no polling: each task counts itself out before its thread ends, and Wait has joined them
  // all.
  EXPECT_EQ(g.Running(), 0u);
  auto late = g.Go("late", [](const Context&) {});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrGroupClosed()));
}

TEST(TaskGroup, CrashIsReportedAndCancelsTheGroup) {
  std::mutex mu;
  std::vector<std::string> reports;
  TaskGroup g(Context::Background(), {.on_crash = [&](std::string_view task, std::string_view what) {
                std::lock_guard lk(mu);
                reports.push_back(std::string(task) + ": " + std::string(what));
              }});
  std::atomic<bool> sibling_saw_cancel = false;
  // Started before the task that throws, since the crash cancels the group and a later Go could be
  // refused.
  ASSERT_TRUE(g.Go("sibling", [&](const Context& ctx) {
    ctx.Wait();
    sibling_saw_cancel = true;
  }));
  ASSERT_TRUE(g.Go("reader", [](const Context&) { throw std::runtime_error("bad input"); }));
  // Wait does not cancel by itself; it returns here only because the crash ended the context the
  // sibling waits on.
  g.Wait();
  EXPECT_TRUE(sibling_saw_cancel);
  EXPECT_EQ(g.Crashes(), 1);
  EXPECT_EQ(reports, std::vector<std::string>{"reader: bad input"});
}

TEST(TaskGroup, BoundRefusesTasksPastIt) {
  TaskGroup g(Context::Background(), {.max_tasks = 2, .on_crash = {}});
  StopSignal release;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(g.Go("held", [&](const Context&) { release.Wait(); }));
  auto third = g.Go("third", [](const Context&) {});
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrTooManyTasks()));
  release.Close();
  // Polls the count instead of calling Wait, which would close the group and make the last Go fail
  // for another reason than the bound.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return g.Running() == 0; }));
  EXPECT_TRUE(g.Go("after", [](const Context&) {}));
}

TEST(TaskGroup, FailedThreadCreationIsAnErrorValue) {
  if (!qtel::testing::NoNewThreads::Possible()) GTEST_SKIP() << "thread creation cannot be made to fail here";
  TaskGroup g;
  WorkerPool pool(2);
  {
    qtel::testing::NoNewThreads guard;
    auto t = StartThread([] {});
    ASSERT_FALSE(t);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // system's text open.
    EXPECT_EQ(t.error().Message().rfind("cannot create thread: ", 0), 0u) << t.error().Message();
    EXPECT_FALSE(g.Go("x", [](const Context&) {}));
    // The pool has no thread yet, so nothing could ever run the work and Post must fail; with a
    // thread present it would keep the work and succeed.
    EXPECT_FALSE(pool.Post([] {}));
    // Counts the pool's own attempt alone, not those of StartThread and the group above.
    EXPECT_EQ(pool.FailedStarts(), 1);
  }
  EXPECT_EQ(g.Running(), 0u);
  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.Post([&] { ran = true; }));
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return ran.load(); }));
}

TEST(WorkerPool, RunsEverythingOnAtMostItsThreads) {
  WorkerPool pool(3, 50ms);
  std::atomic<int> running = 0, peak = 0, done = 0;
  StopSignal release;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(pool.Post([&] {
      int now = ++running;
      int p = peak.load();
      // Raises peak to now unless it is already as high. A failed exchange reloads p: with now 2
      // and p 1, another thread storing 3 makes p 3 and ends the loop.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      release.WaitFor(5s);
      --running;
      ++done;
    }));
  // Three functions block on the signal and the other 17 stay queued, so the pool is seen at its
  // bound.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return running == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  release.Close();
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return done == 20; }));
  EXPECT_EQ(peak, 3);
  // Idle threads leave.
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return pool.Threads() == 0; }));
}

TEST(Timer, WorkCallbacksDoNotHoldTheTimerThread) {
  StopSignal release;
  std::atomic<bool> blocked = false, later_fired = false;
  Timer slow;
  slow.StartWorkAfter(1ms, [&] {
    blocked = true;
    // Longer than the 5 s limits below, so a callback that held up the timer thread would fail
    // those checks instead of only delaying them.
    release.WaitFor(10s);
  });
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return blocked.load(); }));
  Timer quick;
  quick.StartAfter(1ms, [&] { later_fired = true; });
  EXPECT_TRUE(qtel::testing::WaitUntil([&] { return later_fired.load(); }, 5s));

  // A context's deadline runs its callbacks; one that blocks must not stop
  // other deadlines either.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
  std::atomic<bool> in_callback = false;
  auto reg = ctx.OnDone([&] {
    in_callback = true;
    release.WaitFor(10s);
  });
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return in_callback.load(); }));
  auto [other, c2] = WithTimeout(Context::Background(), 5ms);
  EXPECT_TRUE(other.WaitFor(5s));
  release.Close();
}

// A timer's function uses what its owner holds: destroying the timer must not
// return while the function still runs elsewhere, whether it runs on the
// timer thread or on a worker, was started again meanwhile, or destroys its
// own timer.
TEST(Timer, DestructionWaitsForItsRunningFunction) {
  struct Case {
    const char* name;
    bool work;
    bool restarted;  // started again (not yet due) while the first function ran
  };
  for (const Case& c : {Case{"timer thread", false, false}, Case{"worker", true, false},
                        Case{"worker, started again", true, true}}) {
    SCOPED_TRACE(c.name);
    StopSignal go;
    std::atomic<bool> started = false, finished = false;
    std::thread releaser;
    {
      Timer t;
      auto fn = [&] {
        started = true;
        go.WaitFor(10s);
        finished = true;
      };
      c.work ? t.StartWorkAfter(1ms, fn) : t.StartAfter(1ms, fn);
      ASSERT_TRUE(qtel::testing::WaitUntil([&] { return started.load(); }));
      // Not due for an hour, so the destructor has to wait for the first function even though the
      // timer has a newer start.
      if (c.restarted) t.StartWorkAfter(1h, [] {});
      // Opens the gate from another thread, as this one should by then be blocked in the timer's
      // destructor. The 50 ms give a destructor that does not wait time to return early, which the
      // check of finished would show.
      releaser = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        go.Close();
      });
    }
    EXPECT_TRUE(finished);
    releaser.join();
  }
  for (bool work : {false, true}) {
    SCOPED_TRACE(work ? "own timer, worker" : "own timer, timer thread");
    std::atomic<bool> done = false;
    auto t = std::make_unique<Timer>();
    auto fn = [&] {
      // Here the destructor must not wait for the running function: that would be waiting for
      // itself, and done would never be set.
      t.reset();
      done = true;
    };
    work ? t->StartWorkAfter(1ms, fn) : t->StartAfter(1ms, fn);
    EXPECT_TRUE(qtel::testing::WaitUntil([&] { return done.load(); }));
  }
}

}  // namespace
}  // namespace base
