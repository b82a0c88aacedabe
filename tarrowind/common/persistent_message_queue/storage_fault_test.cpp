// The queue over a database on a small file system of its own that is
// read-only for a while.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/messages.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/persistent_message_queue/queue.h"
#include "tarrowind/logger/testcapture.h"

namespace tarrowind::common::persistent_message_queue {
namespace {

using logger::Level;

std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

constexpr const char* kFiles[] = {"quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"};

// Keeps the files open with a write done while the queue's handles meet a
// read-only file system, as a running agent would have.
TEST(QueueStorageFaultChild, Writer) {
  const char* dir = std::getenv("QTEL_QUEUE_DB_DIR");
  if (!dir) GTEST_SKIP() << "started by QueueStorageFault only";
  db::Database d;
  ASSERT_TRUE(d.Init(dir, kFiles[0], kFiles[1], kFiles[2]));
  ASSERT_TRUE(d.CheckWritable());
  ASSERT_EQ(write(3, "ok", 2), 2);
  for (;;) pause();
}

class QueueStorageFault : public ::testing::Test {
 protected:
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    logger::testing::Capture::Install();
    ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m"), 0);
    mounted_ = true;
    ASSERT_TRUE(db::CreateSchema(dir_));
    EXPECT_TRUE(qtel::testing::RunTestChildUntilReady("QueueStorageFaultChild.Writer", {"QTEL_QUEUE_DB_DIR=" + dir_}));
    ASSERT_TRUE(d_.Init(dir_, kFiles[0], kFiles[1], kFiles[2]));
  }
  void TearDown() override {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  void ReadOnly(bool ro) {
    ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | (ro ? MS_RDONLY : 0), "size=4m"), 0);
  }
  int64_t Stored() {
    int64_t n = -1;
    EXPECT_TRUE(d_.RO()->QueryRow("SELECT count(*) FROM messages_to_send").Scan(n));
    return n;
  }

  qtel::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  bool mounted_ = false;
  db::Database d_;
};

// While the files cannot be written, what a spill could not store is given
// up with a line; the first spill once the files can be written again is
// stored whole.
TEST_F(QueueStorageFault, SpillsWhileReadOnlyAreLoggedAndTheFirstAfterwardsIsStored) {
  auto& log = logger::testing::Capture::Install();
  PersistentMessagesQueue q(2, d_);
  std::vector<MessageToSend> failed;
  q.SetStorageFailCallback([&](const std::vector<MessageToSend>& m) { failed.insert(failed.end(), m.begin(), m.end()); });
  // Before any connection: one that holds a file open for writing keeps the
  // file system from going read-only.
  ReadOnly(true);
  for (int i = 0; i < 3; ++i) q.Put(B(fmt::format("ro{}", i)), 100 + i);
  EXPECT_EQ(q.BufferSize(), 0);
  EXPECT_EQ(failed.size(), 3u);
  EXPECT_EQ(log.Count(Level::Error, "Dropped 3 messages that could not be stored"), 1u) << log.Dump();
  // A reader that was about while the files were read-only.
  EXPECT_EQ(Stored(), 0);

  ReadOnly(false);
  for (int i = 0; i < 3; ++i) q.Put(B(fmt::format("rw{}", i)), 200 + i);
  EXPECT_EQ(q.BufferSize(), 0);
  EXPECT_EQ(Stored(), 3) << log.Dump();
  EXPECT_EQ(failed.size(), 3u);
  ASSERT_TRUE(q.Stop());
}

}  // namespace
}  // namespace tarrowind::common::persistent_message_queue
