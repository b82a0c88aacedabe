/*
 * Runs the message and crawler-domain functions against the fixture's database and checks both
 * what they return and what stays in the tables. Writes go through the read-write handle or a
 * transaction begun on it, and row counts are then taken through the read-only one. Message bodies
 * sit on both sides of the 65536-byte limit, so bound values and in-place blobs are both
 * exercised.
 */
#include "tarrowind/common/db/messages.h"

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/db/db_fixture.h"

namespace tarrowind::common::db {
namespace {

using models::MessageToSend;

MessageToSend M(int64_t ts, std::string body) { return {ts, std::vector<uint8_t>(body.begin(), body.end())}; }

class MessagesTest : public DatabaseFixture {
 protected:
  int64_t Count() { return CountAllMessages(RO()).count; }
};

TEST_F(MessagesTest, PopTakesOldestFirstAndDeletesWhatItRead) {
  // Inserted out of time order, so rows popped in insertion order would fail the checks below.
  ASSERT_TRUE(InsertManyMessages(*d_.RW(), {M(1700000003, "c"), M(1700000000, "a1"), M(1700000001, "b"),
                                            M(1700000000, "a2")}));
  EXPECT_EQ(Count(), 4);
  // A count of zero returns before a transaction is begun.
  auto none = PopOldestMessages(*d_.RW(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Count(), 4);

  // Equal timestamps both come back, split across two pops.
  auto first = PopOldestMessages(*d_.RW(), 1);
  ASSERT_TRUE(first);
  // One tied row, b and c are left; two rows take the other tie and then b.
  auto second = PopOldestMessages(*d_.RW(), 2);
  ASSERT_TRUE(second);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*first)[0].Timestamp, 1700000000);
  EXPECT_EQ((*second)[0].Timestamp, 1700000000);
  // Either order; compared as text, since GCC 12's optimiser warns falsely
  // about ordering byte vectors.
  auto text = [](const std::vector<uint8_t>& m) { return std::string(m.begin(), m.end()); };
  // Had the first pop left its row behind, both pops could give the same text and the set would
  // hold one element.
  std::set<std::string> ties = {text((*first)[0].Message), text((*second)[0].Message)};
  EXPECT_EQ(ties, (std::set<std::string>{text(M(0, "a1").Message), text(M(0, "a2").Message)}));
  // Popped messages come back with ID 0, not their row's ID, so they compare with ones never
  // stored.
  EXPECT_EQ((*second)[1], M(1700000001, "b"));

  // More than there are: all of them, and the table is empty.
  auto rest = PopOldestMessages(*d_.RW(), 10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::vector<MessageToSend>{M(1700000003, "c")});
  EXPECT_EQ(Count(), 0);
}

TEST_F(MessagesTest, TxFormsShareTheCallersTransaction) {
  auto tx = d_.RW()->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(InsertManyMessagesTx(*tx, {}));  // empty list is fine
  ASSERT_TRUE(InsertManyMessagesTx(*tx, {M(5, "x"), M(6, "y")}));
  EXPECT_EQ(CountAllMessagesTx(*tx).value(), 2);
  auto popped = PopOldestMessagesTx(*tx, 1);
  ASSERT_TRUE(popped);
  EXPECT_EQ(CountAllMessagesTx(*tx).value(), 1);
  // Undoes the two inserts along with the pop's delete.
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(Count(), 0);
}

TEST_F(MessagesTest, FailedPopRemovesNothing) {
  ASSERT_TRUE(InsertManyMessages(*d_.RW(), {M(1, "x")}));
  // A row whose timestamp is not a number cannot be read back.
  ASSERT_TRUE(d_.RW()->Exec("INSERT INTO messages_to_send (timestamp, message) VALUES ('soon', x'00')"));
  // Five covers both rows. The scan fails on the text timestamp before the delete is reached, so
  // even the readable row stays.
  auto r = PopOldestMessages(*d_.RW(), 5);
  EXPECT_FALSE(r);
  EXPECT_EQ(Count(), 2);
}

TEST_F(MessagesTest, LongMessagesKeepTheirBytesWhicheverWayTheyAreWrittenAndRead) {
  // Around the size from which messages are written and read in place.
  std::vector<MessageToSend> in;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{3} << 20}) {
    // Timestamps rise with the index, so oldest first is also the order of `in`.
    MessageToSend m{1700000000 + static_cast<int64_t>(in.size()), std::vector<uint8_t>(size)};
    // The pattern repeats only every 256 bytes and starts at the size: 65535 gives 255, 30, 61.
    for (size_t i = 0; i < size; ++i) m.Message[i] = static_cast<uint8_t>(i * 31 + size);
    in.push_back(std::move(m));
  }
  ASSERT_TRUE(InsertManyMessages(*d_.RW(), in));
  int64_t blobs = 0;
  ASSERT_TRUE(d_.RO()->QueryRow("SELECT COUNT(*) FROM messages_to_send WHERE typeof(message) = 'blob'").Scan(blobs));
  EXPECT_EQ(blobs, 5);
  // This read takes whole messages from the statement; the pop fetches the two longest through
  // ReadBlob. Reading goes first because popping deletes.
  auto read = ReadOldestMessages(*d_.RW(), 10, {});
  ASSERT_TRUE(read);
  auto popped = PopOldestMessages(*d_.RW(), 10);
  ASSERT_TRUE(popped);
  ASSERT_EQ(read->size(), in.size());
  ASSERT_EQ(popped->size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_TRUE((*read)[i].Message == in[i].Message) << in[i].Message.size() << " bytes, read";
    EXPECT_TRUE((*popped)[i].Message == in[i].Message) << in[i].Message.size() << " bytes, popped";
    EXPECT_EQ((*popped)[i].Timestamp, in[i].Timestamp);
  }
  EXPECT_EQ(Count(), 0);
}

TEST_F(MessagesTest, CrawlerDomains) {
  auto empty = GetWhitelistedCrawlerDomains(*d_.RO());
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.domains.empty());
  ASSERT_TRUE(d_.RW()->Exec("INSERT INTO whitelisted_crawler_domains (domain) VALUES ('googlebot.com'), ('search.msn.com')"));
  auto got = GetWhitelistedCrawlerDomains(*d_.RO());
  EXPECT_FALSE(got.error);
  // The query sets no order, so the domains are sorted before comparing.
  std::sort(got.domains.begin(), got.domains.end());
  EXPECT_EQ(got.domains, (std::vector<std::string>{"googlebot.com", "search.msn.com"}));
}

}  // namespace
}  // namespace tarrowind::common::db
