/*
 * Runs the depth look-up against a real test database: rows are written through the read-write
 * handle and read back by a Blocks built on the read-only one. The cases fix which rows count for
 * an address, how a stored depth becomes a timeout, what is logged, and what a memo keeps when the
 * table changes under it. Log checks clear the shared capture first, so that earlier messages are
 * not counted.
 */
#include "tarrowind/subsys/alertblocks/alertblocks.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/logger/testcapture.h"

namespace tarrowind::subsys::alertblocks {
namespace {

using namespace std::chrono_literals;

common::config::AlertConfig Defaults() {
  common::config::AlertConfig c;
  // In order of depth, 0 to 5. The tests expect them in seconds: 5min is 300, 3h is 10800 and 360h
  // is 1296000.
  c.TTL = {5min, 30min, 3h, 12h, 72h, 360h};
  return c;
}

class BlocksTest : public common::db::DatabaseFixture {
 protected:
  // Stores the network in the same packed form that the look-up compares. An empty `deep` is
  // written as NULL. A failed ASSERT leaves only this helper, not the calling test.
  void Gray(std::string_view network, std::optional<int64_t> deep, const char* list = "GRAY") {
    auto n = common::ip::NewPackedIPNetwork(network);
    ASSERT_TRUE(n);
    ASSERT_TRUE(RW().Exec("INSERT INTO iplist (ip, listname, deep, network_address, netmask, version) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          std::string(network), list, deep, n->PackedAddress, n->PackedNetmask, n->Version));
  }
  Blocks Make(common::config::AlertConfig c = Defaults()) {
    return Blocks(std::make_shared<const common::config::AlertConfig>(c), d_.RO());
  }
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// Each expected depth is the stored one plus one: 4 gives depth 5 and 360h, while 5 gives depth 6,
// which is past the configured timeouts and gets the maximum.
TEST_F(BlocksTest, DepthFromTheGrayRow) {
  Gray("10.0.0.4", 4);
  Gray("10.0.0.5", 5);
  Gray("10.0.0.6", 0, "BLACK");       // only GRAY rows count
  // Both addresses of this /64 below must find the row, so a single IPv6 address is looked up by
  // its /64; the neighbouring 2001:db8:1:3:: must not.
  Gray("2001:db8:1:2::/64", 1);
  Gray("10.0.1.0/24", 3);             // another prefix of 10.0.1.1
  struct Case {
    const char* address;
    int64_t deep, ttl;
  } cases[] = {
      {"10.0.0.1", 0, 300},
      {"10.0.0.4", 5, 1296000},
      {"10.0.0.5", 6, kMaxTimeoutSeconds},
      {"10.0.0.6", 0, 300},
      {"2001:db8:1:2::1", 2, 3 * 3600},
      {"2001:db8:1:2:ffff::9", 2, 3 * 3600},
      {"2001:db8:1:3::1", 0, 300},
      {"10.0.1.1", 0, 300},
      {"not an address", 0, 300},
  };
  auto b = Make();
  for (const auto& c : cases) {
    // The clock may tick during the call, so the expiration is held between the times read before
    // and after it.
    int64_t before = Now();
    auto p = b.GetBlockParams(c.address);
    int64_t after = Now();
    EXPECT_EQ(p.Deep, c.deep) << c.address;
    EXPECT_EQ(p.TTL, c.ttl) << c.address;
    EXPECT_GE(p.Expiration, before + c.ttl) << c.address;
    EXPECT_LE(p.Expiration, after + c.ttl) << c.address;
  }
}

TEST_F(BlocksTest, NullDepthIsLoggedAndCountsAsZero) {
  auto& cap = logger::testing::Capture::Install();
  cap.Clear();
  // The row exists but its depth cannot be read into an integer, which is an error and not the "no
  // rows" answer.
  Gray("10.0.0.7", std::nullopt);
  auto p = Make().GetBlockParams("10.0.0.7");
  EXPECT_EQ(p.Deep, 0);
  EXPECT_EQ(p.TTL, 300);
  EXPECT_EQ(cap.Count(logger::Level::Error, "QueryRow scan failed: "), 1u) << cap.Dump();
  // A missing row is the ordinary case and is not logged.
  cap.Clear();
  Make().GetBlockParams("10.0.0.8");
  EXPECT_EQ(cap.Count(logger::Level::Error, "QueryRow scan failed"), 0u) << cap.Dump();
}

// A caller with many alerts reads each address's depth once; a read that
// failed is not kept, so it is made and reported again.
TEST_F(BlocksTest, MemoKeepsAnswersNotFailures) {
  auto& cap = logger::testing::Capture::Install();
  cap.Clear();
  Gray("10.0.0.4", 4);
  Gray("10.0.0.7", std::nullopt);
  auto b = Make();
  Blocks::DepthMemo memo;
  EXPECT_EQ(b.GetBlockParams("10.0.0.4", &memo).Deep, 5);
  EXPECT_EQ(b.GetBlockParams("10.0.0.9", &memo).Deep, 0);  // no row: an answer too
  EXPECT_EQ(b.GetBlockParams("10.0.0.7", &memo).Deep, 0);
  // All three rows change after the first round, so the second round shows which answers came from
  // the memo and which from the table.
  ASSERT_TRUE(RW().Exec("UPDATE iplist SET deep = deep + 1 WHERE ip = '10.0.0.4'"));
  ASSERT_TRUE(RW().Exec("UPDATE iplist SET deep = 2 WHERE ip = '10.0.0.7'"));
  Gray("10.0.0.9", 1);
  auto p = b.GetBlockParams("10.0.0.4", &memo);
  EXPECT_EQ(p.Deep, 5);
  EXPECT_EQ(p.TTL, 1296000);
  // The new row would give 2; the remembered "no row" still answers 0.
  EXPECT_EQ(b.GetBlockParams("10.0.0.9", &memo).Deep, 0);
  // The failed read left nothing in the memo, so the repaired row is read now: 2 plus one.
  EXPECT_EQ(b.GetBlockParams("10.0.0.7", &memo).Deep, 3);
  EXPECT_EQ(cap.Count(logger::Level::Error, "QueryRow scan failed: "), 1u) << cap.Dump();
  // Without the memo every call reads afresh.
  EXPECT_EQ(b.GetBlockParams("10.0.0.4").Deep, 6);
}

TEST_F(BlocksTest, FractionOfASecondIsDropped) {
  auto c = Defaults();
  // 90.5 seconds must give 90, not 91.
  c.TTL.TimeoutDepth0 = 90500ms;
  EXPECT_EQ(Make(c).GetBlockParams("10.0.0.1").TTL, 90);
}

}  // namespace
}  // namespace tarrowind::subsys::alertblocks
