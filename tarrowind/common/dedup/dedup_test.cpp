#include "tarrowind/common/dedup/dedup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tarrowind::common::dedup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records each call with its time.
struct Calls {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> calls;
  base::Duration hold{};  // how long each call takes
  void operator()(const std::string& key) {
    {
      std::lock_guard lk(mu);
      calls.emplace_back(key, Clock::now());
    }
    std::this_thread::sleep_for(hold);
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

TEST(Dedup, BurstGivesOneTrailingCall) {
  Calls c;
  Handler h(200ms, [&](const std::string& k) { c(k); });
  h.Handle("/a");
  std::this_thread::sleep_for(60ms);
  h.Handle("/a");
  std::this_thread::sleep_for(60ms);
  auto last = Clock::now();
  h.Handle("/a");
  h.Handle("/b");  // another key is handled on its own
  std::this_thread::sleep_for(450ms);
  std::lock_guard lk(c.mu);
  ASSERT_EQ(c.calls.size(), 2u);
  std::map<std::string, Clock::time_point> at(c.calls.begin(), c.calls.end());
  ASSERT_TRUE(at.contains("/a") && at.contains("/b"));
  EXPECT_GE(at["/a"] - last, 200ms);
  EXPECT_LT(at["/a"] - last, 1s);
}

TEST(Dedup, StopCancelsAndHandleSchedulesAgain) {
  Calls c;
  Handler h(100ms, [&](const std::string& k) { c(k); });
  h.Handle("k");
  h.Stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.Count(), 0u);
  h.Handle("k");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.Count(), 1u);
}

TEST(Dedup, EventDuringARunGivesOneMoreCall) {
  Calls c;
  c.hold = 150ms;
  Handler h(80ms, [&](const std::string& k) { c(k); });
  h.Handle("k");
  std::this_thread::sleep_for(130ms);  // the first run is in progress
  ASSERT_EQ(c.Count(), 1u);
  auto again = Clock::now();
  h.Handle("k");
  std::this_thread::sleep_for(400ms);  // past the first run's end and the new delay
  std::lock_guard lk(c.mu);
  ASSERT_EQ(c.calls.size(), 2u);
  EXPECT_GE(c.calls[1].second - again, 80ms);
}

TEST(Dedup, DestructionWaitsForARunningAction) {
  Calls c;
  c.hold = 150ms;
  auto h = NewDedupHandler(10ms, [&](const std::string& k) { c(k); });
  h->Handle("k");
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  h.reset();
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_EQ(c.Count(), 1u);
}

}  // namespace
}  // namespace tarrowind::common::dedup
