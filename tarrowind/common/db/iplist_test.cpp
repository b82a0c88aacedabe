#include "tarrowind/common/db/iplist.h"

#include <sqlite3.h>

#include <chrono>

#include <gtest/gtest.h>

#include "tarrowind/common/db/db_fixture.h"
#include "tarrowind/common/db/models/country.h"
#include "tarrowind/common/db/models/ports.h"

namespace tarrowind::common::db {
namespace {

using models::IpListModel;
using models::NewIpListModelFromStr;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

IpListModelPtr Row(const std::string& ip, const std::string& list = "GRAY") {
  auto m = NewIpListModelFromStr(ip, list);
  EXPECT_TRUE(m) << ip;
  return *m;
}

ip::IPNetwork Net(const std::string& text) { return *ip::NewPackedIPNetwork(text); }

std::vector<std::string> Ips(const std::vector<IpListModelPtr>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r->IpStr + "/" + r->ListName);
  std::sort(out.begin(), out.end());
  return out;
}


TEST(IpListModelTest, FromText) {
  auto m = NewIpListModelFromStr("10.0.0.5", "WHITE");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->IpStr, "10.0.0.5");
  EXPECT_EQ((*m)->ListName, "WHITE");
  EXPECT_EQ((*m)->NetworkAddress, 167772165);
  EXPECT_EQ((*m)->Netmask, 4294967295);
  EXPECT_EQ((*m)->Version, 4);
  EXPECT_EQ((*m)->Scope, "local");
  EXPECT_FALSE((*m)->CountryId);
  EXPECT_FALSE((*m)->Expiration);
  EXPECT_NEAR(*(*m)->Ctime, Now(), 5);

  EXPECT_EQ(Row("10.0.0.5/24")->IpStr, "10.0.0.5/24");
  EXPECT_EQ(Row("2001:db8::1")->IpStr, "2001:db8::/64");
  auto bad = NewIpListModelFromStr("a\"b", "GRAY");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid address \"a\\\"b\"");

  // Builders change the row in place and chain.
  auto b = Row("1.2.3.4");
  auto same = b->WithExpiration(5)->WithDeep(2)->WithComment("c")->WithManual()->WithFullAccess()->WithScope("group");
  EXPECT_EQ(same, b);
  EXPECT_EQ(b->Expiration, 5);
  EXPECT_EQ(b->FullAccess, 1);
  EXPECT_EQ(b->Manual, 1);

  // The country comes from the GeoLite2 look-up once it is installed.
  qtel::testing::TempDir dir;
  auto r = qtel::testing::RunCommand({"perl", qtel::testing::SourceDir() + "/tarrowind/common/ip/testdata/make_country_db.pl",
                                      dir / "c.mmdb", "1.2.3.0/24", "2635167"});
  ASSERT_EQ(r.status, 0) << r.output;
  models::InitRepo(ip::NewGeoIPLookup(dir / "c.mmdb"));
  EXPECT_EQ(Row("1.2.3.4")->CountryId, "2635167");
  EXPECT_EQ(models::NewIgnoredByPortProtoModelFromPipnet(Net("1.2.3.0/24"))->CountryId, "2635167");
  EXPECT_FALSE(Row("2001:db8::1")->CountryId);
  models::InitRepo(nullptr);
  EXPECT_FALSE(Row("1.2.3.4")->CountryId);
}

using IpListTest = DatabaseFixture;

TEST_F(IpListTest, EmptyInputsTouchNothing) {
  ASSERT_TRUE(d_.RW()->Close());  // any statement would now fail
  EXPECT_TRUE(UpsertInIpList(RW(), {}).value().empty());
  EXPECT_TRUE(UpsertManyInIpList(RW(), {}).value().empty());
  EXPECT_TRUE(DeleteFromIpList(RW(), {}).value().empty());
  EXPECT_TRUE(SelectFromIpListGroupSync(RW(), {}).value().empty());
}

TEST_F(IpListTest, ExpirationRules) {
  int64_t now = Now();
  struct Case {
    std::string ip;
    std::optional<int64_t> expiration;
    bool in_list;      // IsIPInList
    bool in_set;       // counted and selected for the kernel set
  } cases[] = {
      {"10.0.0.1", std::nullopt, false, true},
      {"10.0.0.2", 0, true, true},
      {"10.0.0.3", now - 10, false, false},
      {"10.0.0.4", now + 1000, true, true},
  };
  std::vector<IpListModelPtr> rows;
  for (const auto& c : cases) {
    auto r = Row(c.ip, "BLACK");
    r->Expiration = c.expiration;
    rows.push_back(r);
  }
  ASSERT_TRUE(UpsertManyInIpList(RW(), rows));
  std::vector<std::string> want_set;
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPInList(RO(), Net(c.ip), "BLACK").value(), c.in_list) << c.ip;
    if (c.in_set) want_set.push_back(c.ip + "/BLACK");
  }
  EXPECT_FALSE(IsIPInList(RO(), Net("10.0.0.2"), "WHITE").value());
  EXPECT_EQ(CountFromIpListFiltered(RO(), "BLACK", 4, false).value(), 3);
  EXPECT_EQ(CountFromIpListFiltered(RO(), "BLACK", 6, false).value(), 0);
  EXPECT_EQ(Ips(Collect(SelectFromIpListFiltered(RO(), "BLACK", 4, false))), want_set);
  // A fill reads the rows live at the time it gives, NULL as no expiry.
  std::vector<std::string> fill;
  for (const auto& r : Collect(SelectIPsFromIpListFiltered(RO(), "BLACK", 4, false, now)))
    fill.push_back(r.ip + " " + std::to_string(r.expiration));
  EXPECT_EQ(fill, (std::vector<std::string>{"10.0.0.1 0", "10.0.0.2 0", "10.0.0.4 " + std::to_string(now + 1000)}));
  EXPECT_EQ(Collect(SelectIPsFromIpListFiltered(RO(), "BLACK", 4, false, now + 1000)).size(), 2u);
}

TEST_F(IpListTest, FilteredSplitsFullAccessAndSkipsEmptyText) {
  auto full = Row("10.1.0.1", "WHITE")->WithFullAccess();
  auto plain = Row("10.1.0.2", "WHITE");
  auto zero = Row("10.1.0.3", "WHITE");
  zero->FullAccess = 0;
  auto empty = Row("10.1.0.4", "WHITE");
  empty->IpStr = "";
  auto v6 = Row("2001:db8::1", "WHITE")->WithFullAccess();
  ASSERT_TRUE(UpsertInIpList(RW(), {full, plain, zero, empty, v6}));
  EXPECT_EQ(CountFromIpListFiltered(RO(), "WHITE", 4, true).value(), 1);
  EXPECT_EQ(CountFromIpListFiltered(RO(), "WHITE", 4, false).value(), 2);
  EXPECT_EQ(CountFromIpListFiltered(RO(), "WHITE", 6, true).value(), 1);

  auto got = Collect(SelectFromIpListFiltered(RO(), "WHITE", 6, true));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->IpStr, "2001:db8::/64");
  EXPECT_EQ(got[0]->FullAccess, 1);
  EXPECT_EQ(got[0]->Version, 6);
  EXPECT_EQ(got[0]->Scope, "local");
  EXPECT_EQ(got[0]->NetworkAddress, 0);  // not read

  // The fill's reading gives the same rows' texts and expirations in the
  // same order.
  for (bool fa : {false, true})
    for (int v : {4, 6}) {
      std::vector<std::string> rows, fill;
      for (const auto& m : Collect(SelectFromIpListFiltered(RO(), "WHITE", v, fa)))
        rows.push_back(m->IpStr + " " + std::to_string(m->Expiration.value_or(0)));
      for (const auto& r : Collect(SelectIPsFromIpListFiltered(RO(), "WHITE", v, fa, Now())))
        fill.push_back(r.ip + " " + std::to_string(r.expiration));
      EXPECT_EQ(fill, rows) << v << fa;
    }

  // Stopping early releases the rows: the one write connection is free again.
  int seen = 0;
  SelectFromIpListFiltered(RW(), "WHITE", 4, false)([&](base::Result<IpListModelPtr>) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(UpsertInIpList(RW(), {Row("10.1.0.9", "WHITE")}));
}

// The set checks walk a whole list each minute while its set is empty. The
// walk lets go of the cache pages it brought in, the idle connections let go
// of theirs after a flood, and neither takes what other tasks still use: the
// rows another reader is in the middle of, or a write not yet committed.
TEST_F(IpListTest, WalkOfAWholeListLeavesNoCachePagesAndTakesNothingStillInUse) {
  const int64_t now = Now();
  // 20,000 rows of a few hundred bytes: several times the cache, and all but
  // every hundredth expired, as after a flood.
  ASSERT_TRUE(RW().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
      "INSERT INTO iplist (ip, listname, expiration, comment, network_address, netmask, version) "
      "SELECT '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), 'GRAY', "
      "CASE WHEN i % 100 = 0 THEN ? ELSE ? END, hex(randomblob(150)), 167772160 + i, 32, 4 FROM n",
      now + 1000, now - 100));
  {
    // The two read connections below are open already, as in a running agent.
    auto a = RO().Query("SELECT 1");
    auto b = RO().Query("SELECT 1");
    ASSERT_TRUE(a && b);
  }

  // Another reader is halfway through the same table, and a write waits to
  // be committed, while the walk runs and gives its pages back.
  auto reader = RO().Query("SELECT ip FROM iplist WHERE listname = 'GRAY' ORDER BY id");
  ASSERT_TRUE(reader);
  int read = 0;
  for (; read < 10000 && reader->Next(); ++read) {
  }
  auto tx = RW().Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO blocked_port (port, proto) VALUES (8080, 'tcp')"));

  // The reader filled the cache (2 MiB); the walk, passing through all of it
  // again, leaves it nearly empty.
  const int64_t before = sqlite3_memory_used();
  EXPECT_EQ(Collect(SelectIPsFromIpListFiltered(RO(), "GRAY", 4, false, now)).size(), 200u);
  EXPECT_LT(sqlite3_memory_used(), before - 1024 * 1024) << "the walk's pages stayed in the cache";

  // Nor does the after-flood closing of the pools' idle connections.
  CloseIdleConnections();
  std::string ip;
  for (; reader->Next(); ++read) ASSERT_TRUE(reader->Scan(ip));
  EXPECT_TRUE(reader->Err());
  EXPECT_EQ(read, 20000);
  EXPECT_EQ(ip, "10.0.78.31");
  reader->Close();
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Count("SELECT count(*) FROM blocked_port WHERE port = 8080"), 1);
}

TEST_F(IpListTest, UpsertReplacesByNetworkAndList) {
  ASSERT_TRUE(UpsertInIpList(RW(), {Row("10.0.0.1", "GRAY")->WithComment("first"), Row("10.0.0.1", "BLACK")}));
  ASSERT_TRUE(UpsertInIpList(RW(), {Row("10.0.0.1", "GRAY")->WithComment("second")->WithDeep(3)}));
  EXPECT_EQ(Count("SELECT count(*) FROM iplist"), 2);
  std::string comment;
  int64_t deep = 0;
  ASSERT_TRUE(RO().QueryRow("SELECT comment, deep FROM iplist WHERE listname = 'GRAY'").Scan(comment, deep));
  EXPECT_EQ(comment, "second");
  EXPECT_EQ(deep, 3);
}

TEST_F(IpListTest, PartialUpsertFailures) {
  ASSERT_TRUE(RW().Exec("CREATE TRIGGER refuse_third BEFORE INSERT ON iplist WHEN NEW.ip = '10.0.0.3' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  std::vector<IpListModelPtr> rows = {Row("10.0.0.1"), Row("10.0.0.2"), Row("10.0.0.3"), Row("10.0.0.4")};

  auto many = UpsertManyInIpList(RW(), rows);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "failed to upsert record: refused");
  EXPECT_EQ(Count("SELECT count(*) FROM iplist"), 0);  // one transaction, rolled back

  auto each = UpsertInIpList(RW(), rows);
  ASSERT_FALSE(each);
  EXPECT_EQ(each.error().Message(), "failed to upsert record: refused");
  EXPECT_NE(each.error().Causes().at(0).As<SqliteError>(), nullptr);
  EXPECT_EQ(Count("SELECT count(*) FROM iplist"), 2);  // rows before the failure stay
}

TEST_F(IpListTest, Deletions) {
  auto net = Net("192.0.2.7");
  ASSERT_TRUE(UpsertInIpList(RW(), {Row("192.0.2.7", "WHITE"), Row("192.0.2.7", "GRAY"),
                                    Row("192.0.2.7", "BLACK"), Row("192.0.2.7", "GRAY_SPLASHSCREEN"),
                                    Row("192.0.2.8", "GRAY")}));
  auto n = DeleteRecordFromLists(RW(), net, {});
  EXPECT_FALSE(n.error);
  EXPECT_EQ(n.count, 2);  // GRAY and BLACK only
  EXPECT_EQ(DeleteRecordFromLists(RW(), net, {"WHITE", "GRAY_SPLASHSCREEN", "GRAY"}).count, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM iplist"), 1);

  auto present = Row("192.0.2.8", "GRAY");
  auto absent = Row("192.0.2.8", "WHITE");
  auto deleted = DeleteFromIpList(RW(), {absent, present});
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0], present);  // the very row given
  EXPECT_EQ(Count("SELECT count(*) FROM iplist"), 0);
}

TEST_F(IpListTest, GetAndDeleteSubnetsScope) {
  ASSERT_TRUE(UpsertInIpList(RW(), {Row("10.0.0.1", "WHITE")->WithScope("group")->WithComment("kept?"),
                                    Row("10.0.0.0/8", "BLACK")->WithScope("group"), Row("10.0.0.2", "WHITE")}));
  auto got = GetAndDeleteSubnetsScope(RW(), "group");
  ASSERT_TRUE(got);
  EXPECT_EQ(Ips(*got), (std::vector<std::string>{"10.0.0.0/8/BLACK", "10.0.0.1/WHITE"}));
  for (const auto& r : *got) EXPECT_FALSE(r->Comment);  // rebuilt from ip and listname only
  EXPECT_EQ(Count("SELECT count(*) FROM iplist"), 1);

  // One unparsable row: nothing is deleted.
  ASSERT_TRUE(UpsertInIpList(RW(), {Row("10.0.0.3", "GRAY")->WithScope("group")}));
  ASSERT_TRUE(RW().Exec("INSERT INTO iplist (ip, listname, network_address, netmask, version, scope) "
                        "VALUES ('bogus', 'GRAY', 1, 1, 4, 'group')"));
  auto bad = GetAndDeleteSubnetsScope(RW(), "group");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid address \"bogus\"");
  EXPECT_EQ(Count("SELECT count(*) FROM iplist WHERE scope = 'group'"), 2);
}

TEST_F(IpListTest, ManualLookups) {
  auto expired_manual = Row("10.0.0.1", "BLACK")->WithManual()->WithExpiration(Now() - 100);
  auto auto_gray = Row("10.0.0.1", "GRAY");
  auto white_manual = Row("10.0.0.1", "WHITE")->WithManual()->WithExpiration(0);
  ASSERT_TRUE(UpsertInIpList(RW(), {expired_manual, auto_gray, white_manual}));

  auto got = GetFromIpListsManual(RO(), Row("10.0.0.1"), {"WHITE", "GRAY", "BLACK"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]->ListName, "WHITE");  // in the order of the lists asked
  EXPECT_EQ((*got)[1]->ListName, "BLACK");  // expired, still found

  EXPECT_TRUE(IsIPInListsManual(RO(), Net("10.0.0.1"), 1).value());   // the live white row
  EXPECT_TRUE(IsIPInListsManual(RO(), Net("10.0.0.1"), 0).value() == false);  // gray row has NULL expiration
  EXPECT_FALSE(IsIPInListsManual(RO(), Net("10.0.0.9"), 1).value());
}

// The one read of a network's rows answers as the single questions do,
// NULL and past expirations included.
TEST_F(IpListTest, NetworkRowsAnswerAsTheSingleQuestions) {
  const int64_t past = Now() - 100, later = Now() + 1000;
  struct Case {
    std::string ip;
    std::vector<std::tuple<std::string, std::optional<int64_t>, bool>> rows;  // list, expiration, manual
    NetworkRows want;
  } cases[] = {
      {"10.2.0.1", {}, {}},
      {"10.2.0.2", {{"WHITE", 0, true}}, {.manual = true}},
      {"10.2.0.3", {{"WHITE", past, true}, {"GRAY", std::nullopt, true}}, {}},
      {"10.2.0.4", {{"BLACK", later, false}}, {.live_in = true}},
      {"10.2.0.5", {{"BLACK", past, false}, {"BLACK6", 0, false}}, {}},
      {"10.2.0.6", {{"GRAY_SPLASHSCREEN", past, false}}, {.any_in = true}},
      {"10.2.0.7", {{"BLACK", 0, true}, {"GRAY_SPLASHSCREEN", std::nullopt, false}}, {true, true, true}},
  };
  for (const auto& c : cases)
    for (const auto& [list, expiration, manual] : c.rows) {
      auto r = Row(c.ip, list);
      r->Expiration = expiration;
      if (manual) r->WithManual();
      ASSERT_TRUE(UpsertInIpList(RW(), {r}));
    }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto got = ReadNetworkRows(RO(), Net(c.ip), "BLACK", "GRAY_SPLASHSCREEN");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->manual, c.want.manual);
    EXPECT_EQ(got->live_in, c.want.live_in);
    EXPECT_EQ(got->any_in, c.want.any_in);
    EXPECT_EQ(got->manual, IsIPInListsManual(RO(), Net(c.ip), 1).value());
    EXPECT_EQ(got->live_in, IsIPInList(RO(), Net(c.ip), "BLACK").value());
  }
  // Another network's rows count for nothing: 10.2.0.4/31 holds 10.2.0.4
  // but is not its network.
  EXPECT_FALSE(ReadNetworkRows(RO(), Net("10.2.0.4/31"), "BLACK", "GRAY").value().live_in);
}

TEST_F(IpListTest, GroupSyncSelection) {
  ASSERT_TRUE(UpsertInIpList(RW(), {Row("10.0.0.1", "WHITE")->WithScope("group")->WithComment("c1")->WithExpiration(0),
                                    Row("10.0.0.2", "BLACK")->WithScope("group")->WithComment("c2")->WithExpiration(9)
                                        ->WithFullAccess(),
                                    Row("10.0.0.3", "WHITE")->WithComment("local")->WithExpiration(0)}));
  auto got = SelectFromIpListGroupSync(RO(), {Row("10.0.0.1"), Row("10.0.0.2"), Row("10.0.0.3"), Row("10.0.0.4")});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  std::sort(got->begin(), got->end(), [](auto& a, auto& b) { return a->IpStr < b->IpStr; });
  EXPECT_EQ((*got)[0]->Comment, "c1");
  EXPECT_EQ((*got)[0]->Expiration, 0);
  EXPECT_FALSE((*got)[0]->FullAccess);
  EXPECT_EQ((*got)[1]->Expiration, 9);
  EXPECT_EQ((*got)[1]->FullAccess, 1);

  // A group row without comment cannot be read.
  ASSERT_TRUE(UpsertInIpList(RW(), {Row("10.0.0.5", "GRAY")->WithScope("group")->WithExpiration(0)}));
  auto null_comment = SelectFromIpListGroupSync(RO(), {Row("10.0.0.5")});
  ASSERT_FALSE(null_comment);
  EXPECT_TRUE(null_comment.error().Message().starts_with("failed to scan row: ")) << null_comment.error().Message();

  // Thousands of networks in one question.
  std::vector<IpListModelPtr> thousands;
  for (int i = 0; i < 5000; ++i) thousands.push_back(Row(fmt::format("10.1.{}.{}", i / 256, i % 256)));
  thousands.push_back(Row("10.0.0.2"));
  auto big = SelectFromIpListGroupSync(RO(), thousands);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->size(), 1u);

  // More networks than the engine binds values for.
  std::vector<IpListModelPtr> many(250000 / 3 + 1, Row("10.0.0.1"));
  auto too_many = SelectFromIpListGroupSync(RO(), many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "failed to execute query: too many SQL variables");
}

}  // namespace
}  // namespace tarrowind::common::db
