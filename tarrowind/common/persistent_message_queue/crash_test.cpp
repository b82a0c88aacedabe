// A writer process is killed at random points; every write it reported as
// committed must be there afterwards, and the files must be intact.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/common/db/remote_lists.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/persistent_message_queue/queue.h"

namespace tarrowind::common::persistent_message_queue {
namespace {

constexpr int kReportFd = 3;

std::string Ip(int i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255); }

// The writer: runs only when started by the test below.
TEST(CrashChild, Writer) {
  const char* dir = std::getenv("QTEL_CRASH_DIR");
  if (!dir) GTEST_SKIP() << "started by CrashTest only";
  int first = std::atoi(std::getenv("QTEL_CRASH_FIRST"));
  db::Database d;
  ASSERT_TRUE(d.Init(dir, "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  PersistentMessagesQueue q(3, d);
  for (int i = first;; ++i) {
    auto row = db::models::NewIpListModelFromStr(Ip(i), "BLACK").value()->WithComment(std::to_string(i));
    bool ok = db::UpsertManyInIpList(*d.RW(), {row}).has_value();
    ok = ok && q.PersistNow(std::vector<uint8_t>{static_cast<uint8_t>(i & 255), 1, 2}, i + 1).has_value();
    ok = ok && db::SyncBlock(*d.RW(), {Ip(i), Ip(i) + "/31"}, 1 + i % 3, {"drop"}).has_value();
    if (i % 5 == 0 && i > first) ok = ok && db::DeleteRecordFromLists(*d.RW(), *ip::NewPackedIPNetwork(Ip(i - 1)), {"BLACK"}).count == 1;
    if (!ok) _exit(2);
    auto line = fmt::format("{}\n", i);
    if (write(kReportFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child StartWriter(const std::string& dir, int first) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  Child c;
  c.pid = qtel::testing::SpawnTestChild("CrashChild.Writer",
                                        {"QTEL_CRASH_DIR=" + dir, "QTEL_CRASH_FIRST=" + std::to_string(first)}, fds[1]);
  EXPECT_GT(c.pid, 0);
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// Waits until the writer reported its first commit (start-up on a loaded
// machine can take longer than any kill delay); returns what it read.
std::string FirstReport(int fd) {
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The indices the writer reported as committed: in `all` (read already),
// then what is left in the pipe.
std::vector<int> Reported(int fd, std::string all = "") {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, n);
  close(fd);
  std::vector<int> out;
  size_t start = 0, nl;
  while ((nl = all.find('\n', start)) != std::string::npos) {
    out.push_back(std::stoi(all.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

std::string Integrity(db::DB& h, const std::string& schema) {
  std::string r;
  auto st = h.QueryRow(fmt::format("PRAGMA {}.integrity_check", schema)).Scan(r);
  return st ? r : st.error().Message();
}

TEST(CrashTest, KilledWriterLosesNothingCommitted) {
  qtel::testing::TempDir dir;
  ASSERT_TRUE(db::CreateSchema(dir.path()));
  std::mt19937 rnd(std::random_device{}());
  int next = 1;
  std::set<int> committed;
  for (int round = 0; round < 6; ++round) {
    Child c = StartWriter(dir.path(), next);
    // The random delay runs from the first commit, so that every round
    // kills a writer in the middle of its work.
    std::string head = FirstReport(c.out);
    ASSERT_NE(head.find('\n'), std::string::npos) << "the writer never committed";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 450)(rnd)));
    ASSERT_EQ(kill(c.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);
    auto got = Reported(c.out, head);
    committed.insert(got.begin(), got.end());
    if (!got.empty()) next = got.back() + 2;  // leave room for one committed but unreported

    db::Database d;
    ASSERT_TRUE(d.Init(dir.path(), "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
    for (auto schema : {"main", "nonresident", "ipsetlists"}) EXPECT_EQ(Integrity(*d.RO(), schema), "ok") << schema;

    // Everything there is, read once per round.
    std::map<std::string, std::string> black;
    std::set<std::pair<int64_t, int64_t>> records;
    std::set<int64_t> stamps;
    {
      auto rows = d.RO()->Query("SELECT ip, comment FROM iplist WHERE listname = 'BLACK'");
      ASSERT_TRUE(rows);
      std::string ip, comment;
      while (rows->Next() && rows->Scan(ip, comment)) black[ip] = comment;
      ASSERT_TRUE(rows->Err());
      auto recs = d.RO()->Query("SELECT iplist_id, network_address FROM ipsetlists.iplistrecord");
      ASSERT_TRUE(recs);
      int64_t id = 0, addr = 0;
      while (recs->Next() && recs->Scan(id, addr)) records.emplace(id, addr);
      auto msgs = d.RO()->Query("SELECT timestamp FROM messages_to_send");
      ASSERT_TRUE(msgs);
      while (msgs->Next() && msgs->Scan(id)) stamps.insert(id);
    }
    int last = committed.empty() ? 0 : *committed.rbegin();
    for (int i : committed) {
      // Step i + 1 deletes row i when i + 1 is a multiple of 5; a step that
      // was cut off before it reported may have done so.
      bool may_be_deleted = (i + 1) % 5 == 0;
      if (may_be_deleted && committed.contains(i + 1)) {
        EXPECT_FALSE(black.contains(Ip(i))) << i;
      } else if (!may_be_deleted || black.contains(Ip(i))) {
        EXPECT_EQ(black[Ip(i)], std::to_string(i)) << i;
      }
      EXPECT_TRUE(records.contains({1 + i % 3, ip::NewPackedIPNetwork(Ip(i))->PackedAddress})) << i;
      // Messages: the table keeps the newest thousand.
      if (i > last - 990) {
        EXPECT_TRUE(stamps.contains(i + 1)) << i;
      }
    }
    int64_t stored = 0;
    ASSERT_TRUE(d.RO()->QueryRow("SELECT count(*) FROM messages_to_send").Scan(stored));
    EXPECT_LE(stored, 1000);
  }
  EXPECT_GT(committed.size(), 20u) << "the writer hardly ran";
  RecordProperty("committed", static_cast<int>(committed.size()));
}

}  // namespace
}  // namespace tarrowind::common::persistent_message_queue
