/*
 * Pins down a message bus from the outside: it refuses items until Start, takes them until Stop,
 * can be started again, and is finished for good after Close. Two separate bounds are exercised:
 * the queue capacity given to the constructor, which makes a plain Send wait, and the pending
 * limit, which holds back SendWhenRoom and TrySend and is eased by Release. Blocking is shown by
 * running the call through std::async, expecting a short wait_for to time out, and then unblocking
 * it. The stamping tests cover the identifiers written into envelopes when DEBUG is "true".
 */
#include "tarrowind/common/bus/bus.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <regex>
#include <thread>

#include "tarrowind/messages/messages.h"

namespace tarrowind::common::bus {
namespace {

using EnvRef = std::shared_ptr<messages::Envelope>;
using Bus = MessageBus<EnvRef>;

EnvRef Env() { return std::make_shared<messages::Envelope>(); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(MessageBusTest, RefusesOutsideActivePeriod) {
  Bus bus(100);
  EXPECT_FALSE(bus.Send(Env())) << "before Start";
  ASSERT_TRUE(bus.Start().has_value());
  EXPECT_TRUE(bus.Send(Env()));
  bus.Stop();
  EXPECT_FALSE(bus.Send(Env())) << "after Stop, with room in the queue";
  // The item accepted while active stays queued through Stop, and the two refused ones never got
  // in.
  EXPECT_EQ(bus.Listen().Size(), 1u);
  ASSERT_TRUE(bus.Start().has_value()) << "an inactive bus that is not closed starts again";
  EXPECT_TRUE(bus.Send(Env()));
}

TEST(MessageBusTest, SourcesWaitForRoomUntilReleasedStoppedOrCancelled) {
  Bus bus(100);
  // The limit of 2 is far below the capacity of 100, so the refusals and waits here come from the
  // limit, not from a full queue. A plain Send counts toward it too: one SendWhenRoom and one Send
  // use up both places.
  bus.SetPendingLimit(2);
  ASSERT_TRUE(bus.Start().has_value());
  auto bg = base::Context::Background();
  ASSERT_TRUE(bus.SendWhenRoom(Env(), bg));
  ASSERT_TRUE(bus.Send(Env()));
  auto item = Env();
  EXPECT_EQ(bus.TrySend(item), SendResult::Full);
  ASSERT_TRUE(item) << "a full bus leaves the item with the caller";

  auto waiting = std::async(std::launch::async, [&] { return bus.SendWhenRoom(Env(), bg); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Nothing is read from the queue: Release alone lowers the count from 2 to 1, and the waiting
  // item brings it back to 2, so the sources below block again.
  bus.Release(1);
  EXPECT_TRUE(waiting.get()) << "room made by the reader lets it through";

  auto [ctx, cancel] = base::WithCancel(bg);
  auto cancelled = std::async(std::launch::async, [&] { return bus.SendWhenRoom(Env(), ctx); });
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  cancel();
  EXPECT_FALSE(cancelled.get());

  auto stopped = std::async(std::launch::async, [&] { return bus.SendWhenRoom(Env(), bg); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  bus.Stop();
  EXPECT_FALSE(stopped.get());
  // Three items got in: the first two and the one let through by Release. The refused, cancelled
  // and stopped ones left nothing behind.
  EXPECT_EQ(bus.Listen().Size(), 3u);
}

TEST(MessageBusTest, EachReleaseLetsOneWaitingSourceThrough) {
  // Many sources wait at the bound; every release wakes them all, and only
  // as many as there is room for may go through.
  constexpr int kLimit = 50, kSources = 32;
  // Release does not take items out, so the queue ends up holding 50 + 32 = 82. A capacity of 83
  // keeps one slot free, so the Full at the end can only come from the limit.
  Bus bus(kLimit + kSources + 1);
  bus.SetPendingLimit(kLimit);
  ASSERT_TRUE(bus.Start().has_value());
  auto bg = base::Context::Background();
  for (int i = 0; i < kLimit; ++i) ASSERT_TRUE(bus.SendWhenRoom(Env(), bg));
  std::atomic<int> through{0};
  std::vector<std::thread> sources;
  for (int i = 0; i < kSources; ++i)
    sources.emplace_back([&] { through += bus.SendWhenRoom(Env(), bg); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int64_t most = 0;
  for (int released = 1; released <= kSources; ++released) {
    bus.Release(1);
    for (int i = 0; i < 20 && through < released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Release(1) takes the count from 50 to 49 and one source brings it back to 50. Two sources
    // passing on one release would make it 51, which the maximum remembers.
    most = std::max(most, bus.Pending());
  }
  for (auto& t : sources) t.join();
  EXPECT_EQ(through, kSources);
  EXPECT_LE(most, kLimit);
  EXPECT_EQ(bus.Pending(), kLimit);
  auto item = Env();
  EXPECT_EQ(bus.TrySend(item), SendResult::Full) << "TrySend takes room under the same rule";
}

TEST(MessageBusTest, LifecycleErrors) {
  Bus bus(1);
  ASSERT_TRUE(bus.Start().has_value());
  auto st = bus.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "can't close active message bus, stop first");
  EXPECT_TRUE(bus.Send(Env())) << "a refused Close changes nothing";
  bus.Stop();
  auto left = bus.Close();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->size(), 1u) << "the discarded items go back to the owner";
  auto again = bus.Start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "can't start closed message bus");
  EXPECT_FALSE(bus.Listen().TryRecv().has_value()) << "queued items are discarded by Close";
  // The background context is never cancelled, so only the closed queue can end this Recv; without
  // that the test would hang.
  EXPECT_FALSE(bus.Listen().Recv(base::Context::Background()).has_value()) << "a closed queue ends";
}

TEST(MessageBusTest, FullQueueMakesSenderWaitUntilClose) {
  Bus bus(100);
  ASSERT_TRUE(bus.Start().has_value());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(bus.Send(Env()));
  ::testing::internal::CaptureStderr();
  auto sent = std::async(std::launch::async, [&] { return bus.Send(Env()); });
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the 101st Send waits";
  // Unlike SendWhenRoom, which Stop does release, a Send already waiting for a queue slot stays
  // blocked until Close.
  bus.Stop();
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "Stop alone does not release a waiting sender";
  ASSERT_TRUE(bus.Close().has_value());
  // Getting the result first means the sender has finished before the capture ends and the log is
  // counted.
  EXPECT_FALSE(sent.get());
  auto logs = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(logs, "Going to close. Dropping messages"), 1u) << logs;
}

TEST(MessageBusTest, FullQueueReleasedByReceiver) {
  Bus bus(1);
  ASSERT_TRUE(bus.Start().has_value());
  ASSERT_TRUE(bus.Send(Env()));
  auto sent = std::async(std::launch::async, [&] { return bus.Send(Env()); });
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(bus.Listen().Recv(base::Context::Background()).has_value());
  EXPECT_TRUE(sent.get());
}

class StampingTest : public ::testing::TestWithParam<std::pair<const char*, bool>> {
 protected:
  // The environment belongs to the whole process, so a value left set would reach later tests.
  void TearDown() override { unsetenv("DEBUG"); }
};

TEST_P(StampingTest, OnlyLowerCaseTrueStamps) {
  const auto [value, stamps] = GetParam();
  setenv("DEBUG", value, 1);
  Bus bus(10);
  ASSERT_TRUE(bus.Start().has_value());
  // The test shares ownership of the envelope with the bus, so what Send writes into it can be
  // read here afterwards.
  auto env = Env();
  env->MsgID = "sender-made";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(bus.Send(env));
  auto logs = ::testing::internal::GetCapturedStderr();
  if (stamps) {
    EXPECT_TRUE(std::regex_match(env->TxID, std::regex("tx_id_[0-9]{1,8}"))) << env->TxID;
    EXPECT_TRUE(std::regex_match(env->MsgID, std::regex("msg_id_[0-9]{1,8}"))) << env->MsgID;
    EXPECT_EQ(Count(logs, "unexpected message ID: sender-made"), 1u) << logs;
  } else {
    EXPECT_EQ(env->TxID, "");
    EXPECT_EQ(env->MsgID, "sender-made");
    EXPECT_EQ(Count(logs, "unexpected message ID"), 0u) << logs;
  }
  // A transaction identifier set by the sender is kept.
  auto own = Env();
  own->TxID = "tx-own";
  ASSERT_TRUE(bus.Send(own));
  EXPECT_EQ(own->TxID, "tx-own");
}

INSTANTIATE_TEST_SUITE_P(Debug, StampingTest,
                         ::testing::Values(std::make_pair("true", true), std::make_pair("TRUE", false),
                                         std::make_pair("True", false), std::make_pair("", false)));

TEST(GenShortHashTest, Form) {
  for (int i = 0; i < 50; ++i) {
    auto id = GenShortHash("tx");
    ASSERT_TRUE(std::regex_match(id, std::regex("tx_id_[0-9]{1,8}"))) << id;
  }
}

}  // namespace
}  // namespace tarrowind::common::bus
