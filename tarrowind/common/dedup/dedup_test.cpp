/*
 * Checks the deduplicating handler with real timers and threads. Calls records what ran and when,
 * and can hold an action open through a future, which lets a test act while a run is in progress.
 * Waits for something to happen poll with a long limit, while checks that nothing happens sleep
 * for a fixed time.
 */
#include "tarrowind/common/dedup/dedup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/testutil.h"

namespace tarrowind::common::dedup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qtel::testing::WaitUntil;

// Records each call with its time.
struct Calls {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> calls;
  std::shared_future<void> release;  // when set, each call lasts until it is ready
  void operator()(const std::string& key) {
    {
      std::lock_guard lk(mu);
      calls.emplace_back(key, Clock::now());
    }
    // Waited for outside the lock, so that Count can still see the call while it lasts.
    if (release.valid()) release.wait();
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

TEST(Dedup, BurstGivesOneTrailingCall) {
  // Declared before the handler, so it outlives the actions. It holds a mutex and cannot be
  // copied, hence the lambda around it below.
  Calls c;
  // The delay is far above the gaps, so that a slow machine keeps the burst one.
  Handler h(400ms, [&](const std::string& k) { c(k); });
  h.Handle("/a");
  std::this_thread::sleep_for(60ms);
  h.Handle("/a");
  std::this_thread::sleep_for(60ms);
  // Taken before the last Handle, so the full delay must lie between this time and the call.
  auto last = Clock::now();
  h.Handle("/a");
  h.Handle("/b");  // another key is handled on its own
  ASSERT_TRUE(WaitUntil([&] { return c.Count() >= 2; }, 5s));
  std::this_thread::sleep_for(450ms);  // room for a wrong extra call
  std::lock_guard lk(c.mu);
  ASSERT_EQ(c.calls.size(), 2u);
  std::map<std::string, Clock::time_point> at(c.calls.begin(), c.calls.end());
  ASSERT_TRUE(at.contains("/a") && at.contains("/b"));
  EXPECT_GE(at["/a"] - last, 400ms);
}

TEST(Dedup, StopCancelsAndHandleSchedulesAgain) {
  Calls c;
  Handler h(100ms, [&](const std::string& k) { c(k); });
  h.Handle("k");
  // Comes well within the 100 ms delay, so the timer is still pending.
  h.Stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.Count(), 0u);
  h.Handle("k");
  EXPECT_TRUE(WaitUntil([&] { return c.Count() == 1; }, 5s));
}

TEST(Dedup, EventDuringARunGivesOneMoreCall) {
  Calls c;
  std::promise<void> release;
  c.release = release.get_future().share();
  Handler h(80ms, [&](const std::string& k) { c(k); });
  h.Handle("k");
  ASSERT_TRUE(WaitUntil([&] { return c.Count() == 1; }, 5s));  // the first run is in progress
  // The first run is held open here, so this Handle lands in the middle of it. Its schedule has to
  // survive the end of that run.
  auto again = Clock::now();
  h.Handle("k");
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return c.Count() >= 2; }, 5s));
  std::this_thread::sleep_for(300ms);  // room for a wrong extra call
  std::lock_guard lk(c.mu);
  ASSERT_EQ(c.calls.size(), 2u);
  // The second call waits its own full delay, counted from the event and not from the end of the
  // first run.
  EXPECT_GE(c.calls[1].second - again, 80ms);
}

TEST(Dedup, DestructionWaitsForARunningAction) {
  Calls c;
  std::promise<void> release;
  c.release = release.get_future().share();
  auto h = NewDedupHandler(10ms, [&](const std::string& k) { c(k); });
  h->Handle("k");
  ASSERT_TRUE(WaitUntil([&] { return c.Count() == 1; }, 5s));
  // Destroyed on another thread, because the destructor blocks until the release below.
  auto destroyed = std::async(std::launch::async, [&] { h.reset(); });
  EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout) << "destruction waits for the action";
  release.set_value();
  destroyed.get();
  EXPECT_EQ(c.Count(), 1u);
}

TEST(Dedup, ManyKeysRunOnABoundedNumberOfThreads) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool open = false;
  // Three times the bound, 4 * 3 = 12 keys, so that 8 have to wait for a free thread.
  const int keys = static_cast<int>(kMaxRunning) * 3;
  {
    // Every action blocks until open is set, which makes the number running at once visible.
    Handler h(1ms, [&](const std::string&) {
      std::unique_lock lk(mu);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      --running;
      ++done;
    });
    for (int i = 0; i < keys; ++i) h.Handle("key" + std::to_string(i));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return running == static_cast<int>(kMaxRunning); }));
    }
    // Watches for 200 ms that no fifth action starts while four are held.
    EXPECT_FALSE(WaitUntil([&] {
      std::lock_guard lk(mu);
      return running > static_cast<int>(kMaxRunning);
    }, 200ms));
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lk(mu);
      return done == keys;
    }));
  }
  // Read without the lock: the handler went out of scope above and its destructor waited for the
  // actions.
  EXPECT_EQ(peak, static_cast<int>(kMaxRunning));
}

}  // namespace
}  // namespace tarrowind::common::dedup
