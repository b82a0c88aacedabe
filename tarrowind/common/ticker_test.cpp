/*
 * Checks the ticker and the interruptible sleep against the real clock, so the time bounds leave
 * some slack. The tests of a running ticker first receive one tick, then change the period or stop
 * it and look at the queue. The sleep test measures how long the call takes on a quiet, a filled
 * and a closed channel.
 */
#include "tarrowind/common/ticker.h"

#include <thread>

#include <gtest/gtest.h>

namespace tarrowind::common {
namespace {

using namespace std::chrono_literals;
using Clock = base::Clock;

TEST(ConcurrencySafeTickerTest, NoneForNonPositivePeriod) {
  EXPECT_EQ(NewConcurrencySafeTicker(0s), nullptr);
  EXPECT_EQ(NewConcurrencySafeTicker(-1s), nullptr);
}

TEST(ConcurrencySafeTickerTest, FlushResetDropsDueTickAndRestartsPeriod) {
  auto t = NewConcurrencySafeTicker(40ms);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->C().Recv());  // ticking

  t->FlushReset(0s);
  EXPECT_EQ(t->Duration(), 40ms);

  std::this_thread::sleep_for(60ms);  // a tick is due now
  auto reset_at = Clock::now();
  t->FlushReset(250ms);
  EXPECT_EQ(t->Duration(), 250ms);
  EXPECT_FALSE(t->C().TryRecv().has_value());
  auto tick = t->C().RecvUntil(Clock::now() + 2s);
  ASSERT_TRUE(tick);
  // The tick carries its sending time, so one left over from the 40 ms period would show up as far
  // too early.
  EXPECT_GE(*tick - reset_at, 240ms);

  // Another task may wait on the queue while the period changes.
  std::thread waiter([&] { EXPECT_TRUE(t->C().RecvUntil(Clock::now() + 2s)); });
  t->FlushReset(30ms);
  waiter.join();
}

TEST(ConcurrencySafeTickerTest, StopEndsTicks) {
  auto t = NewConcurrencySafeTicker(20ms);
  ASSERT_TRUE(t->C().Recv());
  t->Stop();
  // A tick sent before Stop may still sit in the queue; it has to go before silence can be
  // checked.
  while (t->C().TryRecv()) {
  }
  EXPECT_FALSE(t->C().RecvUntil(Clock::now() + 100ms));
  t->FlushReset(20ms);  // starts it again
  EXPECT_TRUE(t->C().RecvUntil(Clock::now() + 1s));
}

TEST(SleepWithControlChannelTest, EndsOnDurationValueOrClose) {
  base::Channel<int> quiet(1);
  auto start = Clock::now();
  // The looks fall at 100, 200 and 300 ms, and only the last is past 250 ms.
  SleepWithControlChannel(quiet, 250ms);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 290ms);  // returns on the third tick
  EXPECT_LT(took, 450ms);

  start = Clock::now();
  SleepWithControlChannel(quiet, 0s);
  EXPECT_GE(Clock::now() - start, 90ms);

  base::Channel<int> poked(1);
  poked.TrySend(7);
  start = Clock::now();
  SleepWithControlChannel(poked, 10s);
  EXPECT_LT(Clock::now() - start, 50ms);
  EXPECT_FALSE(poked.TryRecv().has_value());  // the value was consumed

  base::Channel<int> closed(1);
  closed.Close();
  start = Clock::now();
  SleepWithControlChannel(closed, 10s);
  EXPECT_LT(Clock::now() - start, 50ms);

  // Closing wakes a sleeper at once.
  base::Channel<int> later(1);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    later.Close();
  });
  start = Clock::now();
  SleepWithControlChannel(later, 10s);
  EXPECT_LT(Clock::now() - start, 200ms);
  closer.join();
}

}  // namespace
}  // namespace tarrowind::common
