/*
 * Drives the back-off with a hand-moved clock, so that elapsed time is exact and only the jitter
 * is random.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, GrowsWithJitterUpToCeilingAndStops) {
  Clock::time_point now{};
  ExponentialBackoff::Options o;
  o.max_interval = 2s;
  o.max_elapsed_time = 10s;
  ExponentialBackoff b(o, [&] { return now; });
  // Expected centre of each pause: 0.5, 0.75, 1.125, 1.6875, 2, 2 seconds.
  double centre[] = {0.5, 0.75, 1.125, 1.6875, 2, 2};
  for (double c : centre) {
    auto p = b.Next();
    ASSERT_TRUE(p);
    double s = std::chrono::duration<double>(*p).count();
    EXPECT_GE(s, c * 0.5 - 1e-9);
    EXPECT_LE(s, c * 1.5 + 1e-6);
  }
  // The clock stood still during the six pauses; 11 s now exceeds the 10 s limit.
  now += 11s;
  EXPECT_FALSE(b.Next());
  b.Reset();
  EXPECT_TRUE(b.Next());
  // One Next since Reset: 500 ms times 1.5.
  EXPECT_EQ(b.CurrentInterval(), 750ms);
}

}  // namespace
}  // namespace base
