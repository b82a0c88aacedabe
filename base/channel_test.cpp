#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>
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

TEST(Channel, ManyAtOnceKeepTheOrderAndTheBound) {
  Channel<int> ch(3);
  std::vector<int> in{1, 2, 3, 4, 5};
  EXPECT_EQ(ch.SendSome(in, 0), 3u);  // as many as fit
  std::vector<int> out{0};
  EXPECT_EQ(ch.RecvAllUntil(out, Clock::now()), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
  // A sender waiting for room is let in by the receiver taking everything.
  ASSERT_TRUE(ch.Send(9));
  ASSERT_TRUE(ch.Send(9));
  ASSERT_TRUE(ch.Send(9));
  std::atomic<size_t> sent = 0;
  std::jthread sender([&] { sent = ch.SendSome(in, 3); });
  out.clear();
  EXPECT_EQ(ch.RecvAllUntil(out, Clock::now() + 30s), 3u);
  sender.join();
  EXPECT_EQ(sent, 2u);
  out.clear();
  EXPECT_EQ(ch.RecvAllUntil(out, Clock::now()), 2u);
  EXPECT_EQ(out, (std::vector<int>{4, 5}));
  EXPECT_EQ(ch.RecvAllUntil(out, Clock::now() + 5ms), 0u);
  ch.Close();
  EXPECT_EQ(ch.SendSome(in, 0), 0u);
}

// A sender whose context ended does not send, even with room to spare: it
// may be past the point where its item is still wanted.
TEST(Channel, EndedContextRefusesASendThatHasRoom) {
  Channel<int> ch(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ch.Send(1, ctx));
  std::vector<int> items{1, 2};
  EXPECT_EQ(ch.SendSome(items, 0, ctx), 0u);
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_TRUE(ch.Send(3));
}

TEST(Channel, SendsOrKeepLeaveWhatTheyRefuseWithTheCaller) {
  Channel<std::string> ch(1);
  std::string first = "first", second = "second", third = "third";
  EXPECT_TRUE(ch.TrySendOrKeep(first));
  EXPECT_FALSE(ch.TrySendOrKeep(second));  // full
  EXPECT_EQ(second, "second");
  ch.Close();
  EXPECT_EQ(ch.Recv(), "first");
  EXPECT_FALSE(ch.TrySendOrKeep(third));  // closed
  EXPECT_EQ(third, "third");
  EXPECT_FALSE(ch.SendOrKeep(third));  // closed
  EXPECT_EQ(third, "third");
  Channel<std::string> open(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(open.SendOrKeep(third, ctx));  // ended context
  EXPECT_EQ(third, "third");
  EXPECT_TRUE(open.SendOrKeep(third));
  EXPECT_EQ(open.Recv(), "third");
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

// A wait that ends for another reason (here the channel closing) while the
// context's cancellation is running its callbacks must not lock up with it:
// the cancelling thread wakes the channel, the waiting one withdraws that
// wake-up.
TEST(Channel, WaitEndingDuringCancellationDoesNotDeadlock) {
  enum Op { kRecv, kSendWhenFull };
  for (Op op : {kRecv, kSendWhenFull}) {
    SCOPED_TRACE(op == kRecv ? "Recv" : "Send");
    // Leaked when the threads lock up, so that the test still fails cleanly.
    struct Rig {
      Channel<int> ch{1};
      WithCancelResult c = WithCancel(Context::Background());
      std::shared_ptr<Context::Registration> first;
      StopSignal waiting, waiter_done, cancel_done;
    };
    auto* rig = new Rig;
    if (op == kSendWhenFull) {
      ASSERT_TRUE(rig->ch.TrySend(0));
    }
    // Runs first at cancellation: ends the wait by closing the channel and
    // gives the waiter time to withdraw, before the channel's own wake-up.
    rig->first = rig->c.ctx.OnDone([rig] {
      rig->ch.Close();
      rig->waiter_done.WaitFor(200ms);
    });
    std::thread waiter([rig, op] {
      rig->waiting.Close();
      if (op == kRecv) {
        (void)rig->ch.Recv(rig->c.ctx);
      } else {
        (void)rig->ch.Send(1, rig->c.ctx);
      }
      rig->waiter_done.Close();
    });
    std::thread canceller([rig] {
      rig->waiting.Wait();
      std::this_thread::sleep_for(100ms);  // into its wait; sooner only makes the test pass trivially
      rig->c.cancel();
      rig->cancel_done.Close();
    });
    bool ok = rig->waiter_done.WaitFor(30s) && rig->cancel_done.WaitFor(30s);
    if (!ok) {
      waiter.detach();
      canceller.detach();
      ADD_FAILURE() << "the waiter and the cancellation locked each other up";
      continue;
    }
    waiter.join();
    canceller.join();
    delete rig;
  }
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
