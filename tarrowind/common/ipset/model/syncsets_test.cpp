#include <gtest/gtest.h>

#include "tarrowind/common/db/remote_lists.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/model_fixture.h"
#include "tarrowind/common/ipset/model/syncsets.h"

namespace tarrowind::common::ipset::model {
namespace {

using Strings = std::vector<std::string>;

class SyncSetsTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    DestroyAllSets();
    records_ = NewIPSetSyncIPListRecords(d_.RW());
    purposes_ = NewIPSetSyncIPListPurpose(d_.RW());
    SetCollections({records_, purposes_});
  }
  void TearDown() override {
    DestroyAllSets();
    ModelFixture::TearDown();
  }
  void List(int64_t id, const Strings& nets, const Strings& purposes) {
    ASSERT_TRUE(db::SyncBlock(RW(), nets, id, purposes));
  }
  // The housekeeping pass of a full synchronisation for one family.
  void Housekeeping(Protocol p) {
    auto existing = GetExistingIPSetCounts(p);
    ASSERT_TRUE(existing);
    for (auto& s : GetMissingIPSets(GetRequiredIPSets(p), p, *existing)) ASSERT_TRUE(s->Create(p)) << s->GetName(p);
    for (auto& c : GetOutdatedIpsets(p)) ASSERT_TRUE(Reset(*c.Instance, p)) << c.Name;
  }
  static int64_t ListSize(const std::string& set) {
    auto h = Header(set);
    auto at = h.find("size ");
    return at == std::string::npos ? -1 : std::stoll(h.substr(at + 5));
  }
  std::shared_ptr<IPSetSyncIPListRecords> records_;
  std::shared_ptr<IPSetSyncIPListPurpose> purposes_;
};

TEST_F(SyncSetsTest, HousekeepingBuildsBothLayersFromTheDatabase) {
  Config("CALVERNET:\n  enable: true\n  splash_screen: false\n");
  List(7, {"192.0.2.0/24", "198.51.100.1", "2001:db8::/32"}, {"white", "captcha"});
  List(9, {"203.0.113.5"}, {"drop"});
  List(11, {}, {"drop"});  // a purpose and no record: no set of either family

  Housekeeping(IPv4);
  Housekeeping(IPv6);

  EXPECT_EQ(Members("qtel.ipv4.7.id"), (Strings{"192.0.2.0/24", "198.51.100.1"}));
  EXPECT_EQ(Members("qtel.ipv6.7.id"), (Strings{"2001:db8::/32"}));
  EXPECT_EQ(Members("qtel.ipv4.9.id"), (Strings{"203.0.113.5"}));
  EXPECT_FALSE(Exists("qtel.ipv6.9.id"));
  EXPECT_FALSE(Exists("qtel.ipv4.11.id"));
  EXPECT_EQ(Members("qtel.ipv4.white.sync"), (Strings{"qtel.ipv4.7.id"}));
  EXPECT_EQ(Members("qtel.ipv4.captcha.sync"), (Strings{"qtel.ipv4.7.id"}));
  EXPECT_EQ(Members("qtel.ipv4.drop.sync"), (Strings{"qtel.ipv4.9.id"}));
  EXPECT_EQ(Members("qtel.ipv6.drop.sync"), Strings{});
  EXPECT_FALSE(Exists("qtel.ipv4.splashscreen.sync"));
  EXPECT_NE(Header("qtel.ipv6.7.id").find("family inet6"), std::string::npos);
  EXPECT_NE(Header("qtel.ipv4.7.id").find("maxelem 2000000"), std::string::npos);

  // Everything in step: nothing outdated, nothing redundant.
  for (Protocol p : {IPv4, IPv6}) {
    EXPECT_EQ(GetOutdatedIpsets(p).String(), "[]");
    auto existing = GetExistingIPSetCounts(p);
    Strings names;
    for (auto& [n, _] : *existing) names.push_back(n);
    EXPECT_EQ(GetRedundantIPSetNames(p, names), Strings{});
  }

  // The web shield turned off: its purpose set is neither required nor
  // counted any more, so it is reclaimed once and then left alone.
  Config("CALVERNET:\n  enable: false\n");
  EXPECT_EQ(GetRedundantIPSetNames(IPv4, {"qtel.ipv4.captcha.sync"}), Strings{"qtel.ipv4.captcha.sync"});
  ASSERT_EQ(TryDestroyIPSets({"qtel.ipv4.captcha.sync"}), Strings{});
  EXPECT_EQ(GetOutdatedIpsets(IPv4).String(), "[]");
  Housekeeping(IPv4);
  EXPECT_FALSE(Exists("qtel.ipv4.captcha.sync"));
}

TEST_F(SyncSetsTest, PurposeSetSizeFollowsTheListsOfTheFamily) {
  struct Case {
    int lists;
    int64_t size;
  };
  for (const Case& c : std::vector<Case>{{0, 32}, {15, 32}, {20, 40}}) {
    SCOPED_TRACE(c.lists);
    DestroyAllSets();
    Exec("DELETE FROM ipsetlists.iplistpurpose");
    Exec("DELETE FROM ipsetlists.iplistrecord");
    // Whatever their purposes: only lists with IPv4 records count for IPv4.
    for (int i = 1; i <= c.lists; ++i) List(i, {fmt::format("10.0.{}.0/24", i)}, {i % 2 ? "drop" : "white"});
    List(1000, {"2001:db8::/48"}, {"drop"});
    Housekeeping(IPv4);
    EXPECT_EQ(ListSize("qtel.ipv4.white.sync"), c.size);
    EXPECT_EQ(ListSize("qtel.ipv4.drop.sync"), c.size);
    EXPECT_EQ(static_cast<int>(Members("qtel.ipv4.white.sync").size() + Members("qtel.ipv4.drop.sync").size()),
              c.lists);
  }
}

TEST_F(SyncSetsTest, RecordSetRefillRunsInBatchesAndKeepsEveryRecord) {
  // 10001 records: a full batch and a last one of a single line.
  Strings nets;
  for (int i = 0; i < 10001; ++i) nets.push_back(fmt::format("10.{}.{}.1", i >> 8, i & 255));
  List(3, nets, {"drop"});
  SyncIPListRecordIPSetRestorable set(3, d_.RW());
  ASSERT_EQ(set.Count(IPv4).value(), 10001);
  ASSERT_EQ(set.Count(IPv6).value(), 0);
  ASSERT_TRUE(Reset(set, IPv4));
  EXPECT_EQ(GetActualSetCount("qtel.ipv4.3.id"), 10001);
  EXPECT_EQ(SetNames(), Strings{"qtel.ipv4.3.id"});
}

TEST_F(SyncSetsTest, IncrementalChangeKeepsOneFamilyFromSpoilingTheOther) {
  SyncIPListRecordIPSet set(5);
  // Neither set exists yet: each family's batch creates its set first.
  ASSERT_TRUE(set.AddIPs({"10.0.0.0/8", "2001:db8::/32", "bogus", "192.0.2.7"}, set.OwnSets()));
  EXPECT_EQ(Members("qtel.ipv4.5.id"), (Strings{"10.0.0.0/8", "192.0.2.7"}));
  EXPECT_EQ(Members("qtel.ipv6.5.id"), (Strings{"2001:db8::/32"}));
  ASSERT_TRUE(set.DeleteIPs({"10.0.0.0/8", "2001:db8::/32", "198.51.100.1"}, set.OwnSets()));
  EXPECT_EQ(Members("qtel.ipv4.5.id"), (Strings{"192.0.2.7"}));
  EXPECT_EQ(Members("qtel.ipv6.5.id"), Strings{});
  EXPECT_TRUE(set.AddIPs({"bogus"}, set.OwnSets()));

  // An IPv6 set that ipset refuses to take the lines: the IPv4 half still
  // lands, and the failure is reported.
  Sh("ipset destroy qtel.ipv6.5.id");
  Sh("ipset create qtel.ipv6.5.id hash:ip family inet6");
  auto st = set.AddIPs({"203.0.113.0/24", "2001:db8:1::/48"}, set.OwnSets());
  EXPECT_FALSE(st);
  EXPECT_EQ(Members("qtel.ipv4.5.id"), (Strings{"192.0.2.7", "203.0.113.0/24"}));
}

TEST_F(SyncSetsTest, MembershipCommands) {
  Config("CALVERNET:\n  enable: true\n");
  List(4, {"192.0.2.1"}, {"drop"});
  Housekeeping(IPv4);
  // Joining twice, leaving twice: both succeed.
  ASSERT_TRUE(purposes_->AddIDIPListToSync("white", 4, IPv4));
  ASSERT_TRUE(purposes_->AddIDIPListToSync("white", 4, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.white.sync"), Strings{"qtel.ipv4.4.id"});
  ASSERT_TRUE(purposes_->DeleteIDIPListFromSync("white", 4, IPv4));
  EXPECT_TRUE(purposes_->DeleteIDIPListFromSync("white", 4, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.white.sync"), Strings{});
  // A purpose set that does not exist: joining is a warning, leaving fails.
  Sh("ipset destroy qtel.ipv4.captcha.sync");
  EXPECT_TRUE(purposes_->AddIDIPListToSync("captcha", 4, IPv4));
  EXPECT_FALSE(purposes_->DeleteIDIPListFromSync("captcha", 4, IPv4));
}

}  // namespace
}  // namespace tarrowind::common::ipset::model
