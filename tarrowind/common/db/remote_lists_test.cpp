#include "tarrowind/common/db/remote_lists.h"

#include <future>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarrowind/common/db/db_fixture.h"

namespace tarrowind::common::db {
namespace {

class RemoteListsTest : public DatabaseFixture {
 protected:
  int64_t Records(int64_t id) {
    return Count("SELECT count(*) FROM ipsetlists.iplistrecord WHERE iplist_id = " + std::to_string(id));
  }
};

std::vector<std::string> V4Range(int n, int third = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("10.{}.{}.{}", third, i / 256, i % 256));
  return out;
}

TEST_F(RemoteListsTest, BlockInChunksAndSkipUnparsable) {
  // Statements in chunks of 200 texts: the 450 texts all land.
  ASSERT_TRUE(SyncBlock(RW(), V4Range(450), 7, {"drop"}));
  EXPECT_EQ(Records(7), 450);
  std::vector<std::string> texts(200, "not an address");
  texts.push_back("192.0.2.1");
  ASSERT_TRUE(SyncBlock(RW(), texts, 8, {"white", "captcha"}));
  EXPECT_EQ(Records(8), 1);
  // Again with what the list holds: no change, no failure.
  ASSERT_TRUE(SyncBlock(RW(), {"192.0.2.1"}, 8, {"white"}));
  EXPECT_EQ(Records(8), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM ipsetlists.iplistpurpose WHERE iplist_id = 8"), 1);  // replaced
  // No texts: the purposes are still replaced.
  ASSERT_TRUE(SyncBlock(RW(), {}, 9, {"splashscreen"}));
  EXPECT_EQ(SyncListDistinctIPListIDs(RO()).value(), (std::vector<int64_t>{7, 8, 9}));
}

TEST_F(RemoteListsTest, ReadersByVersionAndPurpose) {
  ASSERT_TRUE(SyncBlock(RW(), {"10.0.0.1", "10.0.0.0/8", "2001:db8::1"}, 3, {"drop", "captcha"}));
  ASSERT_TRUE(SyncBlock(RW(), {"10.0.0.2"}, 1, {"white"}));
  ASSERT_TRUE(SyncBlock(RW(), {}, 5, {"drop"}));

  EXPECT_EQ(SyncListDistinctIPListIDsForVersion(RO(), 4).value(), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(SyncListDistinctIPListIDsForVersion(RO(), 6).value(), (std::vector<int64_t>{3}));
  EXPECT_EQ(SyncListIPListIDsByPurposeAndVersion(RO(), "drop", 4).value(), (std::vector<int64_t>{3}));
  EXPECT_EQ(SyncCountIPsForIPListID(RO(), 3, 4, 2000000).value(), 2);
  // A list is held by a record or a purpose alone.
  ASSERT_TRUE(SyncBlock(RW(), {"10.0.0.3"}, 6, {}));
  for (auto [id, held] : std::vector<std::pair<int64_t, bool>>{{3, true}, {5, true}, {6, true}, {99, false}})
    EXPECT_EQ(SyncIPListHeld(RO(), id).value(), held) << id;
  EXPECT_EQ(SyncCountIPsForIPListID(RO(), 3, 4, 1).value(), 1);

  auto pv = SyncFetchIPListIDsById(RO(), 3).value();
  std::sort(pv.begin(), pv.end(), [](auto& a, auto& b) { return std::tie(a.Purpose, a.Version) < std::tie(b.Purpose, b.Version); });
  EXPECT_EQ(pv, (std::vector<PurposeVersion>{{"captcha", 4}, {"captcha", 6}, {"drop", 4}, {"drop", 6}}));
  EXPECT_TRUE(SyncFetchIPListIDsById(RO(), 5).value().empty());  // purposes but no records

  auto sum = SyncGetChecksum(RO(), {"drop", "white"});
  ASSERT_TRUE(sum);
  EXPECT_EQ(FormatChecksum(*sum), "map[1:1 3:3]");
  EXPECT_TRUE(SyncGetChecksum(RO(), {}).value().empty());

  auto texts = Collect(SyncListIPsForIPListID(RO(), 3, 6, 2000000));
  EXPECT_EQ(texts, std::vector<std::string>{"2001:db8::/64"});
  std::optional<base::Error> err;
  auto capped = Collect(SyncListIPsForIPListID(RO(), 3, 4, 1), &err);
  EXPECT_EQ(capped.size(), 1u);  // the rest ignored with a warning, no error
  EXPECT_FALSE(err);
}

TEST_F(RemoteListsTest, UnpackableRecordEndsTheSequenceWithAnError) {
  ASSERT_TRUE(SyncBlock(RW(), {"::1"}, 4, {"drop"}));  // stored, but its upper half is zero
  std::optional<base::Error> err;
  EXPECT_TRUE(Collect(SyncListIPsForIPListID(RO(), 4, 6, 10), &err).empty());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "failed to convert packed record to CIDR");
}

TEST_F(RemoteListsTest, Unblock) {
  auto texts = V4Range(300);
  texts.push_back("2001:db8::1");
  ASSERT_TRUE(SyncBlock(RW(), texts, 2, {"drop"}));
  ASSERT_TRUE(SyncBlock(RW(), {"10.0.0.1"}, 6, {"drop"}));
  // Networks the list does not hold: nothing deleted, no failure.
  ASSERT_TRUE(SyncUnblock(RW(), {"192.0.2.1", "junk"}, 2));
  EXPECT_EQ(Records(2), 301);
  std::vector<std::string> gone(texts.begin(), texts.begin() + 250);
  gone.push_back("2001:db8::5");  // same /64 as the stored one
  ASSERT_TRUE(SyncUnblock(RW(), gone, 2));
  EXPECT_EQ(Records(2), 50);
  EXPECT_EQ(Records(6), 1);  // other lists untouched

  // Unblock all, keeping the purposes: the list still has an id, but no
  // version lists it until networks come back.
  EXPECT_EQ(SyncUnblockAll(RW(), true, 2).value(), 50);
  EXPECT_EQ(SyncListDistinctIPListIDs(RO()).value(), (std::vector<int64_t>{2, 6}));
  EXPECT_EQ(SyncListDistinctIPListIDsForVersion(RO(), 4).value(), (std::vector<int64_t>{6}));
  EXPECT_EQ(SyncUnblockAll(RW(), false, 6).value(), 1);
  EXPECT_EQ(SyncListDistinctIPListIDs(RO()).value(), (std::vector<int64_t>{2}));
}

// A long list is written in several transactions: a single block or
// unblock written meanwhile goes ahead between them instead of waiting for
// the whole list.
TEST_F(RemoteListsTest, OtherWritersGoAheadWhileALongListIsWritten) {
  const size_t rows = 3 * kSyncCommitRows;
  ASSERT_TRUE(SyncBlock(RW(), V4Range(static_cast<int>(rows), 1), 3, {"drop"}));
  struct Writer {
    std::function<base::Status(DB&, const TextChunks&)> write;
    int64_t rows_after;
  };
  const std::vector<std::pair<std::string, Writer>> cases = {
      {"block", {[](DB& db, const TextChunks& next) { return SyncBlockChunks(db, next, 0, 2, {"drop"}); },
                 static_cast<int64_t>(rows)}},
      {"unblock", {[](DB& db, const TextChunks& next) { return SyncUnblockChunks(db, next, 0, 3); }, 0}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    const auto texts = V4Range(static_cast<int>(rows), 1);
    std::future<bool> other;
    bool went_ahead = false;
    size_t from = 0;
    // Right after the first commit, a block of one address comes; the list
    // waits for it, for as long as a generic-socket client would.
    TextChunks next = [&](size_t max, std::vector<std::string>& out) -> base::Status {
      if (from == kSyncCommitRows) {
        other = std::async(std::launch::async, [this] {
          return static_cast<bool>(RW().Exec("INSERT INTO ipsetlists.iplistpurpose (iplist_id, purpose) VALUES (99, 'drop')"));
        });
        went_ahead = other.wait_for(std::chrono::seconds(45)) == std::future_status::ready;
      }
      out.assign(texts.begin() + from, texts.begin() + std::min(texts.size(), from + max));
      from += out.size();
      return {};
    };
    ASSERT_TRUE(c.write(RW(), next));
    EXPECT_TRUE(went_ahead);
    EXPECT_TRUE(other.get());
    EXPECT_EQ(Records(name == "block" ? 2 : 3), c.rows_after);
    ASSERT_TRUE(RW().Exec("DELETE FROM ipsetlists.iplistpurpose WHERE iplist_id = 99"));
  }
  // Emptying a list takes as many transactions, whose counts add up.
  ASSERT_TRUE(SyncBlock(RW(), V4Range(static_cast<int>(2 * kSyncCommitRows), 1), 4, {"drop"}));
  EXPECT_EQ(SyncUnblockAll(RW(), false, 4).value(), static_cast<int64_t>(2 * kSyncCommitRows));
  EXPECT_EQ(Records(4), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM ipsetlists.iplistpurpose WHERE iplist_id = 4"), 0);
}

TEST_F(RemoteListsTest, FailuresLeaveTablesAsTheyWere) {
  ASSERT_TRUE(SyncBlock(RW(), {"10.0.0.1"}, 1, {"drop"}));
  ASSERT_TRUE(RW().Exec("CREATE TRIGGER ipsetlists.refuse BEFORE INSERT ON iplistrecord WHEN NEW.network_address = 167772162 "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto st = SyncBlock(RW(), {"10.0.0.3", "10.0.0.2"}, 1, {"white"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to insert IPs into iplistrecord: refused");
  EXPECT_EQ(Records(1), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM ipsetlists.iplistpurpose WHERE purpose = 'drop'"), 1);

  // Without the attachment every reader reports its own words.
  Database bare;
  ASSERT_TRUE(bare.Init(dir_.path(), "quorvantel-resident.db", "quorvantel.db", ""));
  auto ids = SyncListDistinctIPListIDs(*bare.RO());
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().Message(), "failed to list iplist IDs: no such table: ipsetlists.iplistpurpose");
  auto cnt = SyncCountIPsForIPListID(*bare.RO(), 1, 4, 10);
  EXPECT_EQ(cnt.error().Message(), "failed to count IPs for iplist 1 version 4: no such table: ipsetlists.iplistrecord");
}

}  // namespace
}  // namespace tarrowind::common::db
