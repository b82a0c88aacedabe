#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sync.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, FullSenderWaitsAndCloseReleasesIt) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  std::atomic<int> result = -1;
  std::jthread sender([&] { result = ch.Send(3) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result, -1);  // still waiting for room
  ch.Close();
  sender.join();
  EXPECT_EQ(result, 0);
  // What was queued before Close is still received, then the end.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(4));
}

TEST(Channel, ReceiverWakesOnSendAndOnContext) {
  Channel<std::string> ch(1);
  std::jthread sender([&] {
    std::this_thread::sleep_for(10ms);
    ch.Send("x");
  });
  EXPECT_EQ(ch.Recv(), "x");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_FALSE(ch.Closed());
  EXPECT_EQ(ch.RecvUntil(Clock::now() + 5ms), std::nullopt);
  // A full channel and an ended context: the send gives up.
  ch.Send("y");
  EXPECT_FALSE(ch.Send("z", ctx));
}

TEST(Sync, StopSignalAndWaitGroup) {
  StopSignal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  s.Wait();

  WaitGroup wg;
  wg.Add(2);
  std::jthread a([&] { wg.Done(); });
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(1s));
}

}  // namespace
}  // namespace base
