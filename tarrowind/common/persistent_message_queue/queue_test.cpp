#include "tarrowind/common/persistent_message_queue/queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/common/db/messages.h"
#include "tarrowind/logger/testcapture.h"

namespace tarrowind::common::persistent_message_queue {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class QueueTest : public db::DatabaseFixture {
 protected:
  int64_t Stored() { return Count("SELECT count(*) FROM messages_to_send"); }
  void StoreRows(int n, int64_t first_ts) {
    std::vector<MessageToSend> rows;
    for (int i = 0; i < n; ++i) rows.push_back({first_ts + i, B("old" + std::to_string(i))});
    ASSERT_TRUE(db::InsertManyMessages(RW(), rows));
  }
};

TEST_F(QueueTest, SixthPutOverBufferOfFiveSpillsAllSix) {
  PersistentMessagesQueue q(5, d_);
  for (int i = 0; i < 5; ++i) q.Put(B(fmt::format("m{}", i)), 100 + i);
  EXPECT_EQ(q.BufferSize(), 5);
  EXPECT_EQ(Stored(), 0);
  q.Put(B("m5"), 105);
  EXPECT_EQ(q.BufferSize(), 0);
  EXPECT_EQ(Stored(), 6);
  EXPECT_EQ(q.StorageSize(), 6);
  EXPECT_EQ(q.QueueSize(), 6);
  auto back = db::PopOldestMessages(RW(), 10).value();
  ASSERT_EQ(back.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], (MessageToSend{100 + i, B(fmt::format("m{}", i))}));
}

// A table made before the columns of ids and order gets them with the
// first store (a start on a read-only disk could not add them), and its
// rows keep their ids and order.
TEST_F(QueueTest, TableWithoutTheNewColumnsGetsThemAtTheFirstStore) {
  ASSERT_TRUE(RW().Exec("ALTER TABLE messages_to_send DROP COLUMN in_order"));
  ASSERT_TRUE(RW().Exec("ALTER TABLE messages_to_send DROP COLUMN message_id"));
  PersistentMessagesQueue q(5, d_);
  ASSERT_TRUE(q.PersistNow(B("m"), 100, "id-1", true));
  EXPECT_EQ(q.InOrderStored(), 1u);
  auto back = db::ReadOldestMessages(RW(), 10, {}).value();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].MessageID, "id-1");
  EXPECT_TRUE(back[0].InOrder);
}

TEST_F(QueueTest, StorageLimitDropsOldestAfterCommit) {
  auto& log = logger::testing::Capture::Install();
  StoreRows(1000, 1);
  PersistentMessagesQueue q(2, d_);
  std::vector<MessageToSend> dropped;
  int64_t count_seen_by_callback = -1;
  q.SetDropMsgCallback([&](const std::vector<MessageToSend>& msgs) {
    dropped = msgs;
    count_seen_by_callback = Stored();  // a reader on another connection: the commit is done
  });
  q.Put(B("a"), 5000);
  q.Put(B("b"), 5001);
  q.Put(B("c"), 5002);  // spills three
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0], (MessageToSend{1, B("old0")}));
  EXPECT_EQ(dropped[2], (MessageToSend{3, B("old2")}));
  EXPECT_EQ(count_seen_by_callback, 1000);
  EXPECT_EQ(Stored(), 1000);
  EXPECT_EQ(Count("SELECT count(*) FROM messages_to_send WHERE timestamp >= 5000"), 3);
  auto lines = log.Find(logger::Level::Warn, "Dropped ");
  ASSERT_EQ(lines.size(), 1u) << log.Dump();
  EXPECT_EQ(lines[0].message, "Dropped 3 oldest messages to keep messages_to_send at 1000 rows");
}

// The method its writer gave comes back with a row dropped later, and then
// its bytes are not read again; rows stored without one, or by another
// queue, come with their bytes.
TEST_F(QueueTest, DroppedRowsKeepTheMethodTheirWriterGave) {
  PersistentMessagesQueue q(1, d_);
  std::vector<MessageToSend> dropped;
  q.SetDropMsgCallback([&](const std::vector<MessageToSend>& msgs) {
    for (const auto& m : msgs) dropped.push_back(m);
  });
  q.PutMany({B("a0"), B("a1"), B("a2")}, 10, {"ALERT", "", "UNBLOCK"});  // the first two are stored
  StoreRows(998, 20);
  q.PutMany({B("b0"), B("b1")}, 5000, {"ALERT", "ALERT"});  // a2 and b0 stored, the oldest two dropped
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].Method, "ALERT");
  EXPECT_EQ(dropped[0].Timestamp, 10);
  EXPECT_EQ(dropped[1].Message, B("a1"));
  EXPECT_EQ(dropped[1].Method, "");
  dropped.clear();
  q.PutMany({B("c0"), B("c1")}, 6000);  // b1 and c0 stored: a2 and the oldest other row go
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].Method, "UNBLOCK");
  EXPECT_EQ(dropped[1].Message, B("old0"));
  EXPECT_EQ(dropped[1].Method, "");
  EXPECT_EQ(Stored(), 1000);
}

// Once a flood has passed, the methods known for its rows take room for the
// rows still stored, not for all the flood stored, and are still known.
TEST_F(QueueTest, GiveBackShrinksTheKnownMethodsToTheRowsLeft) {
  PersistentMessagesQueue q(1, d_);
  std::vector<MessageToSend> dropped;
  q.SetDropMsgCallback([&](const std::vector<MessageToSend>& msgs) {
    for (const auto& m : msgs) dropped.push_back(m);
  });
  std::vector<std::vector<uint8_t>> flood, later;
  for (int i = 0; i < 1000; ++i) flood.push_back(B(fmt::format("f{}", i)));
  for (int i = 0; i < 995; ++i) later.push_back(B(fmt::format("l{}", i)));
  q.PutMany(flood, 10, std::vector<std::string>(flood.size(), "ALERT"));
  q.PutMany(later, 5000);  // the table keeps its 1000 newest rows: a few of the flood's
  const size_t flood_left = 1000 - std::count_if(dropped.begin(), dropped.end(), [](const auto& m) {
                              return m.Method == "ALERT";
                            });
  ASSERT_GT(flood_left, 0u);
  ASSERT_LT(flood_left, 10u);
  ASSERT_GE(q.KnownBucketsForTesting(), 1000u);
  q.GiveBackMemory();
  EXPECT_LT(q.KnownBucketsForTesting(), 100u);
  dropped.clear();
  q.PutMany(later, 6000);  // the rest of the flood goes
  size_t flood_dropped = 0;
  for (const auto& m : dropped) {
    if (m.Timestamp != 10) continue;
    ++flood_dropped;
    EXPECT_EQ(m.Method, "ALERT") << std::string(m.Message.begin(), m.Message.end());
  }
  EXPECT_GT(flood_dropped, 0u);
}

// Many messages at once end as one Put after another would leave them,
// except that what the buffer sheds on the way is stored in one transaction.
TEST_F(QueueTest, PutManyShedsWhatPutsWouldInOneTransaction) {
  StoreRows(995, 1);
  PersistentMessagesQueue q(5, d_);
  std::vector<std::vector<MessageToSend>> drops;
  q.SetDropMsgCallback([&](const std::vector<MessageToSend>& msgs) { drops.push_back(msgs); });
  std::vector<std::vector<uint8_t>> many;
  for (int i = 0; i < 13; ++i) many.push_back(B(fmt::format("m{}", i)));
  q.PutMany(std::move(many), 5000);
  // The 6th and the 12th overflow the buffer: twelve rows stored, the 13th
  // waits in the buffer, and the seven oldest rows make room, in one commit.
  ASSERT_EQ(drops.size(), 1u);
  ASSERT_EQ(drops[0].size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(drops[0][i], (MessageToSend{1 + i, B(fmt::format("old{}", i))}));
  EXPECT_EQ(Stored(), 1000);
  EXPECT_EQ(q.BufferSize(), 1);
  auto back = db::PopOldestMessages(RW(), 1000).value();
  ASSERT_EQ(back.size(), 1000u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(back[988 + i], (MessageToSend{5000, B(fmt::format("m{}", i))}));
  auto last = q.Listen().TryRecv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Message, B("m12"));
}

// A spill whose messages interleave in time with the stored rows drops the
// oldest of both, as inserting all and then deleting the oldest would: by
// timestamp, a stored row before a new one of the same second. New rows
// never take the ID of a row that went.
TEST_F(QueueTest, SpillDropsTheOldestOfTableAndNewRowsTogether) {
  for (int ts : {10, 20, 30}) ASSERT_TRUE(db::InsertManyMessages(RW(), {{ts, B(fmt::format("o{}", ts))}}));
  StoreRows(996, 1000);
  const int64_t last_id = Count("SELECT max(id) FROM messages_to_send");
  PersistentMessagesQueue q(5, d_);
  std::vector<std::vector<MessageToSend>> drops;
  q.SetDropMsgCallback([&](const std::vector<MessageToSend>& msgs) { drops.push_back(msgs); });
  for (auto [body, ts] : std::vector<std::pair<std::string, int64_t>>{{"a", 15}, {"b", 20}, {"c", 5}, {"d", 25}, {"e", 40}})
    q.Put(B(body), ts);
  EXPECT_EQ(Stored(), 999);
  q.PutMany({B("f")}, 12, {"ALERT"});  // six stored in one go: five rows must go
  ASSERT_EQ(drops.size(), 1u);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& m : drops[0]) got.emplace_back(std::string(m.Message.begin(), m.Message.end()), m.Timestamp);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"c", 5}, {"o10", 10}, {"f", 12}, {"a", 15}, {"o20", 20}}));
  EXPECT_EQ(drops[0][2].Method, "ALERT");
  EXPECT_EQ(Stored(), 1000);
  auto rest = db::ReadOldestMessages(RW(), 5, {}).value();
  ASSERT_EQ(rest.size(), 5u);
  std::vector<std::string> order;
  for (const auto& m : rest) order.emplace_back(m.Message.begin(), m.Message.end());
  EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "o30", "e", "old0"}));
  EXPECT_GT(Count("SELECT min(id) FROM messages_to_send WHERE timestamp IN (20, 25, 40)"), last_id);

  // More new rows than the table may hold: every stored row goes, then the
  // oldest new ones, which never reach the table.
  drops.clear();
  const int64_t before = Count("SELECT max(id) FROM messages_to_send");
  std::vector<std::vector<uint8_t>> many;
  for (int i = 0; i < 1002; ++i) many.push_back(B(fmt::format("m{}", i)));
  q.PutMany(std::move(many), 7000);
  ASSERT_EQ(drops.size(), 1u);
  ASSERT_EQ(drops[0].size(), 1002u);  // 1000 stored and the two oldest new
  EXPECT_EQ(drops[0][0].Message, B("b"));
  EXPECT_EQ(drops[0][999].Message, B("old995"));
  EXPECT_EQ(drops[0][1000].Message, B("m0"));
  EXPECT_EQ(drops[0][1001].Message, B("m1"));
  EXPECT_EQ(Stored(), 1000);
  auto now = db::ReadOldestMessages(RW(), 1, {}).value();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].Message, B("m2"));
  EXPECT_GT(Count("SELECT min(id) FROM messages_to_send"), before);
}

// Loaded rows stay in the table until the owner has finished with them: a
// crash in between sends them again rather than losing them.
TEST_F(QueueTest, RefillLoadsHalfTheBufferOldestFirstAndKeepsTheirRows) {
  StoreRows(30, 10);
  PersistentMessagesQueue q(50, d_);
  q.FillBufferFromDB();
  EXPECT_EQ(q.BufferSize(), 25);
  EXPECT_EQ(Stored(), 30);

  // Not empty: no refill.
  q.FillBufferFromDB();
  EXPECT_EQ(q.BufferSize(), 25);

  auto sent = q.Listen().TryRecv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Timestamp, 10);
  q.Finish(*sent);
  EXPECT_EQ(Stored(), 29);
  // A failed one waits in its row, with its new bytes.
  auto failed = q.Listen().TryRecv();
  ASSERT_TRUE(failed);
  q.Retry(*failed, B("tried once"));
  EXPECT_EQ(Stored(), 29);
  // A spill moves only what is held in memory alone: loaded rows are not
  // stored twice.
  q.Put(B("new"), 5000);
  EXPECT_EQ(q.BufferSize(), 24);
  while (q.Listen().TryRecv()) {
  }
  for (int i = 0; i < 51; ++i) q.Put(B("n"), 6000 + i);
  EXPECT_EQ(Stored(), 29 + 51);
  while (q.Listen().TryRecv()) {
  }

  // Rows still with the owner are not loaded a second time; the failed one
  // comes back first, as it is the oldest.
  q.FillBufferFromDB();
  auto again = q.Listen().TryRecv();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Timestamp, 11);
  EXPECT_EQ(again->Message, B("tried once"));

  // A buffer of one still gets its stored messages back, one at a time.
  PersistentMessagesQueue tiny(1, d_);
  tiny.FillBufferFromDB();
  EXPECT_EQ(tiny.BufferSize(), 1);
}

TEST_F(QueueTest, TimestampsStopAndPutAfterStop) {
  PersistentMessagesQueue q(10, d_);
  q.Put(B("now"), 0);
  q.Put(B("given"), 1700000000);
  ASSERT_TRUE(q.Stop());
  ASSERT_TRUE(q.Stop());  // saves once
  EXPECT_EQ(Stored(), 2);
  auto rows = db::PopOldestMessages(RW(), 10).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Timestamp, 1700000000);
  EXPECT_NEAR(rows[1].Timestamp, Now(), 5);

  q.Put(B("late"), 1);
  EXPECT_EQ(q.BufferSize(), 0);
  EXPECT_EQ(Stored(), 0);
  EXPECT_FALSE(q.Listen().Recv());  // closed: a receiving owner sees the end
  auto st = q.PersistNow(B("late"), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "persistent message queue is closed");
}

TEST_F(QueueTest, MonitorSpillsWhenNotReadyAndRefillsWhenReady) {
  PersistentMessagesQueue q(10, d_);
  std::atomic<bool> ready{false};
  q.StartBufferMonitor(10ms, [&] { return ready.load(); });
  for (int i = 0; i < 4; ++i) q.Put(B("m"), 100 + i);
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return Stored() == 4; }));
  EXPECT_EQ(q.BufferSize(), 0);
  ready = true;
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return q.BufferSize() == 4; }));
  auto first = q.Listen().Recv();
  EXPECT_EQ(first->Timestamp, 100);
  ASSERT_TRUE(q.Stop());
  q.Wait();
  // The received one is not finished: every row stays, none is doubled.
  EXPECT_EQ(Stored(), 4);
}

// Idle, with the buffer empty and the table found empty, the monitor has
// nothing to move and does not wake each period; a message wakes it.
TEST_F(QueueTest, IdleMonitorSleepsUntilAMessageComes) {
  PersistentMessagesQueue q(10, d_);
  std::atomic<int> looks{0};
  std::atomic<bool> ready{true};
  q.StartBufferMonitor(10ms, [&] {
    ++looks;
    return ready.load();
  });
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return looks >= 1; }));
  const int first = looks;
  std::this_thread::sleep_for(300ms);  // thirty periods
  EXPECT_LE(looks - first, 1);
  // Not ready: the message goes to the table, and comes back once ready.
  ready = false;
  q.Put(B("m"), 100);
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return Stored() == 1 && q.BufferSize() == 0; }));
  ready = true;
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return q.BufferSize() == 1; }));
  auto m = q.Listen().Recv();
  ASSERT_TRUE(m);
  q.Finish(*m);
  EXPECT_EQ(Stored(), 0);
  ASSERT_TRUE(q.Stop());
  q.Wait();
}

// A message stored while a count finds the table empty: the queue must not
// go on taking the table as empty, or the row waits for another spill or a
// restart while the idle monitor sleeps.
TEST_F(QueueTest, StoreDuringAnEmptyCountKeepsTheTableKnownNonEmpty) {
  PersistentMessagesQueue q(1, d_);
  bool once = false;
  q.SetEmptyCountHookForTesting([&] {
    if (std::exchange(once, true)) return;
    ASSERT_TRUE(q.PersistNow(B("m"), 100));
  });
  EXPECT_EQ(q.StorageSize(), 0);
  ASSERT_EQ(Stored(), 1);
  EXPECT_EQ(q.StorageSize(), 1);
  // The monitor finds it and loads it.
  q.StartBufferMonitor(10ms);
  auto m = q.Listen().RecvUntil(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Message, B("m"));
  ASSERT_TRUE(q.Stop());
  q.Wait();
}

// A store that has committed but not yet told the queue when a count takes
// the table as empty, with the monitor asleep on that: once the store is
// done the monitor must wake, or the row waits for the next spill.
TEST_F(QueueTest, StoreCommittedDuringAnEmptyCountWakesTheIdleMonitor) {
  PersistentMessagesQueue q(1, d_);
  std::promise<void> committed, release;
  auto held = release.get_future().share();
  q.SetStoredHookForTesting([&] {
    committed.set_value();
    held.wait();
  });
  std::thread store;
  bool once = false;
  q.SetEmptyCountHookForTesting([&] {
    if (std::exchange(once, true)) return;
    store = std::thread([&] { EXPECT_TRUE(q.PersistNow(B("m"), 100)); });
    committed.get_future().wait();
  });
  EXPECT_EQ(q.StorageSize(), 0);
  ASSERT_EQ(Stored(), 1);
  q.StartBufferMonitor(10ms);
  std::this_thread::sleep_for(100ms);  // the monitor goes to sleep on the empty table
  release.set_value();
  store.join();
  auto m = q.Listen().RecvUntil(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Message, B("m"));
  ASSERT_TRUE(q.Stop());
  q.Wait();
}

// Puts racing a stop: every put that returned before the stop began is
// stored, none that began after it returned is, and what each putter had
// accepted is stored whole, once and in order.
TEST_F(QueueTest, PutRacingStopNeverAddsAfterClose) {
  constexpr int kPutters = 4, kEach = 200;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    PersistentMessagesQueue q(8, d_);
    std::atomic<bool> go{false};
    std::atomic<int> returned[kPutters] = {};
    std::vector<std::thread> putters;
    for (int t = 0; t < kPutters; ++t)
      putters.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) {
          q.Put(B(std::to_string(t) + " " + std::to_string(i)), 1 + i);
          ++returned[t];
        }
      });
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    int before[kPutters], after[kPutters];
    for (int t = 0; t < kPutters; ++t) before[t] = returned[t];
    ASSERT_TRUE(q.Stop());
    for (int t = 0; t < kPutters; ++t) after[t] = returned[t];
    for (auto& t : putters) t.join();
    EXPECT_EQ(q.BufferSize(), 0);
    EXPECT_TRUE(q.Listen().Closed());

    auto rows = db::PopOldestMessages(RW(), 10 * kPutters * kEach);
    ASSERT_TRUE(rows);
    std::vector<std::vector<int>> stored(kPutters);
    for (const auto& r : *rows) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(std::string(r.Message.begin(), r.Message.end()).c_str(), "%d %d", &t, &i), 2);
      ASSERT_TRUE(t >= 0 && t < kPutters);
      stored[t].push_back(i);
    }
    for (int t = 0; t < kPutters; ++t) {
      std::sort(stored[t].begin(), stored[t].end());
      const int n = static_cast<int>(stored[t].size());
      for (int i = 0; i < n; ++i) ASSERT_EQ(stored[t][i], i) << "putter " << t << ": a gap or a copy";
      EXPECT_GE(n, before[t]) << "putter " << t << ": an accepted message was lost";
      EXPECT_LE(n, after[t] + 1) << "putter " << t << ": stored after the stop";
    }
  }
}

TEST(QueueStorageFailureTest, FailedStoresGoToTheCallback) {
  qtel::testing::TempDir dir;
  db::Database d;
  ASSERT_TRUE(d.Init(dir.path(), "absent.db", "", ""));  // every statement fails
  PersistentMessagesQueue q(2, d);
  std::vector<MessageToSend> failed;
  q.SetStorageFailCallback([&](const std::vector<MessageToSend>& m) { failed.insert(failed.end(), m.begin(), m.end()); });
  q.Put(B("a"), 1);
  q.Put(B("b"), 2);
  q.Put(B("c"), 3);
  EXPECT_EQ(failed.size(), 3u);
  EXPECT_EQ(q.StorageSize(), 0);  // a failing count reads as empty
  EXPECT_FALSE(q.PersistNow(B("d"), 4));
  EXPECT_EQ(failed.size(), 4u);
  q.Put(B("e"), 5);
  ASSERT_TRUE(q.Stop());
  EXPECT_EQ(failed.size(), 5u);
}

}  // namespace
}  // namespace tarrowind::common::persistent_message_queue
