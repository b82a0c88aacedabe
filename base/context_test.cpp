#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFlowsToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  cancel_child();  // again: nothing
  cancel_parent();
  EXPECT_FALSE(Context::Background().Done());
}

// Statics are destroyed in the reverse order of their making: an owner made
// before the first cancellation outlives the sentinel's static unless the
// sentinel is never destroyed.
[[noreturn]] void ExitWithAnOwnerMadeBeforeTheFirstCancellation() {
  struct Owner {
    WithCancelResult c = WithCancel(Context::Background());
    ~Owner() {
      c.cancel();
      if (c.ctx.Err()->Message() != "context canceled") std::_Exit(3);
    }
  };
  static Owner owner;
  {
    // Gone before the exit, so that the sentinel's static holds the last
    // reference to it.
    WithCancelResult first = WithCancel(Context::Background());
    first.cancel();
  }
  std::exit(0);
}

TEST(ContextDeathTest, OwnerDestroyedAtExitCancelsWithTheSentinelAlive) {
  // A fresh process, so that no earlier test made the sentinel first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithAnOwnerMadeBeforeTheFirstCancellation(), ::testing::ExitedWithCode(0), "");
}

TEST(Context, Deadline) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(ctx.Done());
  ctx.Wait();
  EXPECT_GE(Clock::now() - start, 50ms);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));

  // A child cannot outlive its parent's deadline, and inherits its error.
  auto [child, cc] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));

  auto [past, pc] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  // Cancelling after the deadline keeps the first reason.
  pc();
  EXPECT_TRUE(past.Err()->Is(ErrDeadlineExceeded()));
}

// Durations near the 64-bit limit saturate: the deadline is "never", not a
// moment that wrapped round into the past.
TEST(Context, HugeTimeoutsSaturate) {
  const auto huge = Clock::duration::max() - 1s;
  EXPECT_EQ(DeadlineAfter(huge), Clock::time_point::max());
  EXPECT_EQ(AddSaturating(Clock::time_point{} - 1h, Clock::duration::min()), Clock::time_point::min());
  EXPECT_EQ(AddSaturating(Clock::time_point{} + 1h, -30min), Clock::time_point{} + 30min);
  auto [ctx, cancel] = WithTimeout(Context::Background(), huge);
  EXPECT_FALSE(ctx.Done());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // Returns when cancelled, not at once for a deadline in the past.
  EXPECT_TRUE(ctx.WaitFor(huge));
  canceller.join();
  EXPECT_TRUE(ctx.Err()->Is(ErrCanceled()));
}

TEST(Context, OnDoneAndWaitFor) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  auto reg = ctx.OnDone([&] { ++calls; });
  {
    auto dropped = ctx.OnDone([&] { calls += 100; });
  }
  EXPECT_FALSE(ctx.WaitFor(10ms));
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
  EXPECT_EQ(calls, 1);
  // Registering on a finished context runs at once.
  auto late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Ticker, TicksAndStopsWithContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Ticker t(10ms);
  auto start = Clock::now();
  EXPECT_TRUE(t.Wait(ctx));
  EXPECT_TRUE(t.Wait(ctx));
  EXPECT_GE(Clock::now() - start, 20ms);
  cancel();
  EXPECT_FALSE(t.Wait(ctx));

  Timer timer;
  std::atomic<int> fired = 0;
  timer.StartAfter(5ms, [&] { ++fired; });
  for (int i = 0; i < 1000 && fired == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired, 1);
  Timer stopped;
  stopped.StartAfter(1h, [&] { ++fired; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
}

// Periodic tasks of a second or more wake in the same instants, never
// before their period is over and less than a second after it; shorter
// periods stay exact.
TEST(TickAfter, LongPeriodsMeetShortOnesStayExact) {
  const Clock::time_point at(std::chrono::hours(100) + 250ms);
  std::vector<Clock::time_point> ticks;
  for (Clock::duration period : std::vector<Clock::duration>{1s, 3s, 1500ms, 60s}) {
    for (auto now : {at, at + 1ms, at + 999ms}) {
      auto got = TickAfter(period, now);
      EXPECT_GE(got - now, period) << period.count();
      EXPECT_LT(got - now, period + 1s) << period.count();
      ticks.push_back(got);
    }
  }
  for (auto t : ticks) EXPECT_EQ((t - ticks[0]) % 1s, Clock::duration::zero());
  EXPECT_EQ(TickAfter(50ms, at), at + 50ms);
  EXPECT_EQ(TickAfter(999ms, at), at + 999ms);
  // A period meaning "never" stays never instead of wrapping round.
  EXPECT_EQ(TickAfter(Clock::duration::max(), at), Clock::time_point::max());
}

}  // namespace
}  // namespace base
