/*
 * Puts rows into a test database, or addresses onto network interfaces, lets a set kind fill its
 * ipset set from them, and then reads the set back to compare members, timeouts and counts. The
 * fixtures share a database handle and real sets, so what an earlier step of a test left in a set
 * is still there for the next one. Create and Restore add to a set, while Reset replaces its
 * contents; many expectations rest on that difference. Source failures are made by dropping the
 * table, after which the old members must still be there. Refused entries are looked up in the
 * captured log.
 */
#include <atomic>
#include <map>
#include <sstream>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tarrowind/common/command.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/ipecho/ipecho.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/model_fixture.h"
#include "tarrowind/common/ipset/model/sets.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::common::ipset::model {
namespace {

using Strings = std::vector<std::string>;

// Fixture for the sets filled from the iplist table. ModelFixture supplies the database and the
// shell helpers; Row adds the table's rows one at a time.
class ListSetsTest : public ModelFixture {
 protected:
  // expiration and full_access are SQL texts ("NULL", "0", ...).
  void Row(const std::string& ip, const std::string& list, int version, const std::string& expiration = "NULL",
           const std::string& full_access = "NULL") {
    // The address is quoted by QuoteLiteral, so it may hold blanks and line breaks, which some
    // tests need. The other texts are pasted in as they stand: an expiration of NULL must reach
    // SQL without quotes.
    Exec(fmt::format(
        "INSERT INTO iplist (ip, listname, expiration, full_access, network_address, netmask, version) "
        "VALUES ({}, '{}', {}, {}, {}, 0, {})",
        db::QuoteLiteral(ip), list, expiration, full_access, ++rows_, version));
  }
  // Raised before each insert, so the first row gets network_address 1 and no two rows of one test
  // share a value, even when their ip texts are malformed.
  int rows_ = 0;
};

// All lists share one table, so each set has to pick its rows by list, family, expiry and full
// access. Of the seven IPv4 WHITE rows, four belong in the plain whitelist, one in the full-access
// set, and two have expired.
TEST_F(ListSetsTest, EverySetCreatedAndFilledFromItsRows) {
  // An hour either way keeps a slow run from carrying a row across its expiry.
  const std::string past = std::to_string(std::time(nullptr) - 3600);
  const std::string future = std::to_string(std::time(nullptr) + 3600);
  Row("192.0.2.1", "WHITE", 4);
  Row("192.0.2.2", "WHITE", 4, "0");
  Row("192.0.2.3", "WHITE", 4, past);
  Row("192.0.2.4", "WHITE", 4, future);
  // A full_access of 0 counts like NULL and leaves the row in the plain whitelist; the 1 in the
  // next row moves it to whitelist.full_access.
  Row("198.51.100.7", "WHITE", 4, "NULL", "0");
  Row("198.51.100.0/24", "WHITE", 4, "NULL", "1");
  // Expired and full access at once: it must show up in neither white set.
  Row("198.51.100.9", "WHITE", 4, past, "1");
  Row("2001:db8::1", "WHITE", 6);
  Row("2001:db8:1::/48", "WHITE", 6, "NULL", "1");
  Row("203.0.113.0/24", "BLACK", 4);
  Row("2001:db8:2::/64", "BLACK", 6, future);
  Row("192.0.2.50", "GRAY", 4);
  Row("192.0.2.60", "GRAY_SPLASHSCREEN", 4);

  // The wanted members are written in text order, which puts "2001:db8:1::/48" before "::1"
  // because '2' sorts before ':'.
  struct Case {
    std::shared_ptr<IplistIPSet> set;
    Protocol p;
    std::string name;
    Strings want;
  };
  const std::vector<Case> cases = {
      {std::make_shared<IplistIPSetWhite>(d_), IPv4, "qtel.ipv4.whitelist",
       {"192.0.2.1", "192.0.2.2", "192.0.2.4", "198.51.100.7"}},
      {std::make_shared<IplistIPSetWhite>(d_), IPv6, "qtel.ipv6.whitelist", {"2001:db8::1"}},
      {std::make_shared<IplistIPSetWhiteFullAccess>(d_), IPv4, "qtel.ipv4.whitelist.full_access",
       {"127.0.0.1", "198.51.100.0/24"}},
      {std::make_shared<IplistIPSetWhiteFullAccess>(d_), IPv6, "qtel.ipv6.whitelist.full_access",
       {"2001:db8:1::/48", "::1"}},
      {std::make_shared<IplistIPSetBlack>(d_), IPv4, "qtel.ipv4.blacklist", {"203.0.113.0/24"}},
      {std::make_shared<IplistIPSetBlack>(d_), IPv6, "qtel.ipv6.blacklist", {"2001:db8:2::/64"}},
      {std::make_shared<IplistIPSetGray>(d_), IPv4, "qtel.ipv4.graylist", {"192.0.2.50"}},
      {std::make_shared<IplistIPSetGray>(d_), IPv6, "qtel.ipv6.graylist", {}},
      {std::make_shared<IplistIPSetGraySplashscreen>(d_), IPv4, "qtel.ipv4.graysplashlist", {"192.0.2.60"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.set->GetName(c.p), c.name);
    // Single additions between refills find the set under the same name.
    auto net = ip::NewPackedIPNetwork(c.p == IPv4 ? "192.0.2.1" : "2001:db8::1");
    EXPECT_EQ(messages::GetIPSetName(c.set->ListType(), c.set->IsFullAccess(), *net).value(), c.name);
    ASSERT_TRUE(c.set->Create(c.p));
    EXPECT_EQ(Members(c.name), c.want);
    EXPECT_NE(Header(c.name).find("maxelem 2000000"), std::string::npos);
    // Count walks the rows again while GetActualSetCount asks about the kernel set. A row that one
    // side takes and the other refuses would make the two differ.
    EXPECT_EQ(c.set->Count(c.p).value(), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(GetActualSetCount(c.name), static_cast<int64_t>(c.want.size()));
  }

  // Restore only adds: a row that expired stays until the set is refilled.
  Exec("UPDATE iplist SET expiration = " + past + " WHERE ip = '192.0.2.1'");
  Row("192.0.2.5", "WHITE", 4);
  auto white = cases[0].set;
  ASSERT_TRUE(white->Restore(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.whitelist"), (Strings{"192.0.2.1", "192.0.2.2", "192.0.2.4", "192.0.2.5", "198.51.100.7"}));
  EXPECT_EQ(white->Count(IPv4).value(), 4);
  ASSERT_TRUE(Reset(*white, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.whitelist"), (Strings{"192.0.2.2", "192.0.2.4", "192.0.2.5", "198.51.100.7"}));
}

// A refill (a restart's sync after a count mismatch) writes each entry with
// the time its row has left, as the block that wrote the row did; without
// it a block of minutes would last until the next refill, a day later.
TEST_F(ListSetsTest, RefilledEntriesEndWhenTheirRowsEnd) {
  const int64_t now = std::time(nullptr);
  Row("192.0.2.1", "GRAY", 4, std::to_string(now + 300));
  Row("192.0.2.2", "GRAY", 4, std::to_string(now + 5000000));  // beyond the kernel's limit
  Row("192.0.2.3", "GRAY", 4, "0");
  Row("192.0.2.4", "GRAY", 4, "NULL");
  // Already over by a second when it is inserted, so no later read can return it as live.
  Row("192.0.2.5", "GRAY", 4, std::to_string(now - 1));
  Row("2001:db8::/64", "BLACK", 6, std::to_string(now + 600));
  // What the sets held before: every entry without a timeout.
  Sh("ipset create qtel.ipv4.graylist hash:net timeout 0 maxelem 2000000");
  Sh("ipset create qtel.ipv6.blacklist hash:net family inet6 timeout 0 maxelem 2000000");
  for (auto ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"})
    Sh(fmt::format("ipset add qtel.ipv4.graylist {}", ip));
  Sh("ipset add qtel.ipv6.blacklist 2001:db8::/64");

  // entry -> timeout
  auto timeouts = [](const std::string& set) {
    // Reads the "add <set> <entry> timeout <n>" lines of ipset save; the create line is passed
    // over by its verb. An entry without a timeout word becomes -1, which keeps it apart from 0,
    // an entry that stays.
    std::map<std::string, int64_t> out;
    std::istringstream in(Sh("ipset save " + set));
    for (std::string line; std::getline(in, line);) {
      std::istringstream w(line);
      std::string verb, name, entry, word;
      int64_t t = -1;
      if (!(w >> verb >> name >> entry) || verb != "add") continue;
      // The && binds tighter than the ?:, so the time is taken when both words were read and the
      // first is "timeout"; otherwise the result is -1.
      out[entry] = w >> word >> t && word == "timeout" ? t : -1;
    }
    return out;
  };
  IplistIPSetGray gray(d_);
  IplistIPSetBlack black(d_);
  ASSERT_TRUE(Reset(gray, IPv4));
  ASSERT_TRUE(Reset(black, IPv6));
  auto g = timeouts("qtel.ipv4.graylist");
  // Checked before the lookups below: operator[] of a map creates a missing entry with the value
  // 0, which would pass for an entry that never ends.
  ASSERT_EQ(g.size(), 4u) << "the expired row is left out";
  // The row had 300 seconds when it was written and the time left is worked out later, so the
  // timeout can fall short of 300 but not exceed it. Ten seconds are allowed for the run.
  EXPECT_GT(g["192.0.2.1"], 290);
  EXPECT_LE(g["192.0.2.1"], 300);
  // The 5000000 seconds of the row are cut to the largest timeout ipset takes. MatchesRows cuts
  // the row's time in the same way, or this entry would differ at every comparison.
  EXPECT_GT(g["192.0.2.2"], 2147000);
  EXPECT_EQ(g["192.0.2.3"], 0);
  EXPECT_EQ(g["192.0.2.4"], 0);
  auto b = timeouts("qtel.ipv6.blacklist");
  EXPECT_GT(b["2001:db8::/64"], 590);
  EXPECT_LE(b["2001:db8::/64"], 600);
  EXPECT_EQ(gray.Count(IPv4).value(), GetActualSetCount("qtel.ipv4.graylist"));

  // The comparison with the rows finds each kind of difference alone.
  EXPECT_TRUE(gray.MatchesRows(IPv4).value());
  EXPECT_TRUE(black.MatchesRows(IPv6).value());
  // Each change is complete before MatchesRows begins to record changes, so none is excused as in
  // flux. The slack is the time the comparison takes plus 2 seconds: 299 against a row of about
  // 300 passes, 60 does not. A timeout of 0 matches nothing but a row that never ends, whatever
  // the slack.
  const std::vector<std::pair<std::string, bool>> changes = {
      {"add qtel.ipv4.graylist 192.0.2.1 timeout 299 -exist", true},  // within what the reading may take
      {"add qtel.ipv4.graylist 192.0.2.9 timeout 0", false},           // no row
      {"del qtel.ipv4.graylist 192.0.2.3", false},                     // a row without entry
      {"add qtel.ipv4.graylist 192.0.2.1 timeout 60 -exist", false},   // ends too early
      {"add qtel.ipv4.graylist 192.0.2.3 timeout 600 -exist", false},  // ends, its row never does
      {"add qtel.ipv4.graylist 192.0.2.4 timeout 0 -exist", true},
  };
  for (const auto& [change, same] : changes) {
    SCOPED_TRACE(change);
    Sh("ipset " + change);
    EXPECT_EQ(gray.MatchesRows(IPv4).value(), same);
    // Puts the set back in step with the rows, so that the next change is the one difference
    // found.
    ASSERT_TRUE(Reset(gray, IPv4));
  }
}

// A fill that waits a while for ipset after reading the rows (another
// command holds it; or the rows of a large set take long to read) hands each
// entry over with the time its row has left then, not when the rows were
// read: its entries end with their rows, and the next start's comparison
// finds the set as it should be rather than refilling it again. (A restore
// into the set reads first and waits then; it renews the timeouts of the
// entries there.)
TEST_F(ListSetsTest, ASlowRefillsEntriesEndWithTheirRows) {
  const int64_t now = std::time(nullptr);
  Row("192.0.2.1", "GRAY", 4, std::to_string(now + 600));
  Row("192.0.2.2", "GRAY", 4, std::to_string(now + 7200));
  Row("192.0.2.3", "GRAY", 4, "0");
  IplistIPSetGray gray(d_);
  // The entries must exist with timeouts beforehand, because the delayed Restore below is meant to
  // renew them.
  ASSERT_TRUE(Reset(gray, IPv4));

  qtel::testing::TempDir dir;
  const std::string held = dir / "held", release = dir / "release";
  common::Command hold;
  // The script creates one file to show that it is running and then waits for the other, so the
  // test decides how long ipset stays occupied.
  hold.WithName("/bin/sh").WithArgs(
      {"-c", fmt::format("touch {}; while [ ! -e {} ]; do sleep 0.01; done", held, release)});
  std::thread busy([&] { (void)IpsetApi().ProtectedScriptExecution(base::Context::Background(), hold); });
  // The refill may start only once the script is running; otherwise it could finish before ipset
  // is held and the delay would not be tested.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return std::filesystem::exists(held); }));
  // Starts as a failure, so the check below passes only if Restore has returned success. The
  // refill thread writes it and the test reads it after join, so no lock is needed.
  base::Status refilled = base::Fail("not run");
  std::thread refill([&] { refilled = gray.Restore(IPv4); });
  // Longer than the comparison allows for its own reading.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // With a row of 600 seconds, a timeout fixed when the rows were read would still be 600 after
  // the wait, while the row has about 595 left. That is more than the slack of about 2 seconds, so
  // the final MatchesRows would report a difference.
  qtel::testing::WriteFile(release, "");
  busy.join();
  refill.join();
  ASSERT_TRUE(refilled) << refilled.error().Message();

  std::istringstream in(Sh("ipset save qtel.ipv4.graylist"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string verb, name, entry, word;
    int64_t t = 0;
    if (!(w >> verb >> name >> entry) || verb != "add") continue;
    w >> word >> t;
    const int64_t left = (entry == "192.0.2.1" ? now + 600 : entry == "192.0.2.2" ? now + 7200 : now) -
                         std::time(nullptr);
    if (entry == "192.0.2.3") {
      EXPECT_EQ(t, 0) << line;
    } else {
      // Only lateness is checked here, with one second for rounding and for the clock moving on
      // after the save. An entry that ends too early is caught by MatchesRows, which compares in
      // both directions.
      EXPECT_LE(t, left + 1) << line;
    }
  }
  EXPECT_TRUE(gray.MatchesRows(IPv4).value());
}

// A bad row costs only itself: the fill succeeds, the good rows around it go in, and the log names
// each refused text.
TEST_F(ListSetsTest, RowsThatAreNoEntryOfTheSetAreSkippedByName) {
  Row("203.0.113.0/24", "BLACK", 4);
  Row("not-an-ip", "BLACK", 4);
  Row("2001:db8::9", "BLACK", 4);  // written under the wrong version
  // A hash:net set cannot store a prefix of length zero.
  Row("0.0.0.0/0", "BLACK", 4);
  // An entry becomes part of a line of the ipset batch. Here the extra words would be read as an
  // option, and in the next row the line break would start a second command, so both texts must be
  // refused whole rather than cut to their valid beginning.
  Row("203.0.113.5 timeout 5", "BLACK", 4);
  Row("203.0.113.6\ndestroy qtel.ipv4.whitelist", "BLACK", 4);
  Row("203.0.113.7", "BLACK", 4);
  // Blanks around a valid address are no reason to leave it unblocked.
  Row("192.0.2.9 ", "BLACK", 4);
  Row("\t198.51.100.0/24\r\n", "BLACK", 4);
  // Blanks alone are not an empty string, so this row passes the test for empty text and is
  // refused by CheckEntry, with its quoted text in the log.
  Row("   ", "BLACK", 4);

  IplistIPSetBlack black(d_);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(black.Create(IPv4));
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Members("qtel.ipv4.blacklist"),
            (Strings{"192.0.2.9", "198.51.100.0/24", "203.0.113.0/24", "203.0.113.7"}));
  // In these raw strings \n is a backslash and a letter: base::Quote escapes the line break, which
  // keeps each refused row on one log line.
  for (auto bad : {R"("not-an-ip")", R"("2001:db8::9")", R"("0.0.0.0/0")", R"("203.0.113.5 timeout 5")",
                   R"("203.0.113.6\ndestroy qtel.ipv4.whitelist")", R"("   ")"})
    EXPECT_NE(log.find(fmt::format("Skipping invalid IP {} in iplist BLACK", bad)), std::string::npos) << bad << log;
  // The count is what the fill added, so a sync finds the set up to date
  // instead of refilling it for the refused rows every time.
  EXPECT_EQ(black.Count(IPv4).value(), 4);
  EXPECT_EQ(GetActualSetCount("qtel.ipv4.blacklist"), 4);
  auto count = CountIPSet(std::make_shared<IplistIPSetBlack>(d_), IPv4);
  EXPECT_EQ(count.ExpectedCount, count.ActualCount) << count.String();
}

// An empty table is a valid source and gives an existing set, empty or with the loopback address
// alone. A table that cannot be read is an error and must not be taken for an empty one.
TEST_F(ListSetsTest, EmptyTableAndDatabaseFailures) {
  for (auto p : {IPv4, IPv6}) {
    IplistIPSetWhiteFullAccess full(d_);
    EXPECT_EQ(full.Count(p).value(), 1);
    ASSERT_TRUE(full.Create(p));
    EXPECT_EQ(Members(full.GetName(p)), Strings{Loopback(p)});
    IplistIPSetBlack black(d_);
    EXPECT_EQ(black.Count(p).value(), 0);
    ASSERT_TRUE(black.Create(p));
    EXPECT_TRUE(Exists(black.GetName(p)));
    EXPECT_TRUE(Members(black.GetName(p)).empty());
  }

  Row("203.0.113.1", "BLACK", 4);
  IplistIPSetBlack black(d_);
  ASSERT_TRUE(black.Restore(IPv4));
  Exec("DROP TABLE iplist");
  auto st = black.Restore(IPv4);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to load quorvantel BLACK: ")) << st.error().Message();
  auto n = black.Count(IPv4);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Message().starts_with("failed to load quorvantel BLACK: ")) << n.error().Message();
  ASSERT_FALSE(Reset(black, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.blacklist"), Strings{"203.0.113.1"});
  EXPECT_EQ(SetNames(), (Strings{"qtel.ipv4.blacklist", "qtel.ipv4.whitelist.full_access", "qtel.ipv6.blacklist",
                                 "qtel.ipv6.whitelist.full_access"}));

  // The name is worked out while the base class is being constructed, so an unsupported type
  // throws before any object exists. The constructor reads no rows, so the dropped table plays no
  // part.
  EXPECT_THROW(IplistIPSet(d_, "IGNORE", false), std::logic_error);
}

// The splash-screen set needs everything the gray set needs and its own switch as well, so
// splash_screen without enable wants neither.
TEST_F(ListSetsTest, GraySetsFollowTheWebShield) {
  struct Case {
    std::string yaml;
    bool broken;
    bool gray, splash;
  };
  const std::vector<Case> cases = {
      {"{}", false, false, false},
      {"CALVERNET:\n  enable: true\n", false, true, false},
      {"CALVERNET:\n  enable: true\n  splash_screen: true\n", false, true, true},
      {"CALVERNET:\n  enable: false\n  splash_screen: true\n", false, false, false},
      {"CALVERNET:\n  enable: true\n  splash_screen: true\n", true, false, false},
  };
  // The last case has the same configuration as the third and differs only in this file, whose
  // presence turns both sets off. It is written empty, so its contents do not matter.
  const std::string marker = "/var/quorvantel/calvernet_broken";
  IplistIPSetGray gray(d_);
  IplistIPSetGraySplashscreen splash(d_);
  for (const auto& c : cases) {
    Config(c.yaml);
    if (c.broken) qtel::testing::WriteFile(marker, "");
    else std::filesystem::remove(marker);
    EXPECT_EQ(gray.IsEnabled().value(), c.gray) << c.yaml << c.broken;
    EXPECT_EQ(splash.IsEnabled().value(), c.splash) << c.yaml << c.broken;
    // The blacklist stays wanted whatever the web shield's configuration or marker says.
    EXPECT_TRUE(IplistIPSetBlack(d_).IsEnabled().value());
  }
  // A section that does not read (and none before it) is the web shield off.
  Config("CALVERNET: [1, 2]\n");
  EXPECT_EQ(gray.IsEnabled(), false);
  EXPECT_EQ(splash.IsEnabled(), false);
  IPSets sets({std::make_shared<IplistIPSetWhite>(d_), std::make_shared<IplistIPSetGray>(d_),
               std::make_shared<IplistIPSetBlack>(d_)});
  auto all = sets.GetAllIpsets();
  // The gray set in the middle drops out and the others keep their order, which is why the
  // blacklist is now at index 1.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->GetName(IPv4), "qtel.ipv4.blacklist");
}

class TableSetsTest : public ModelFixture {
 protected:
  std::shared_ptr<db::DB> Handle() { return d_.RW(); }
  // Replaces the handle of the process-wide database, which the factory functions start from, with
  // the test's own. The lambda holds the fixture's pointer, so the option must not outlive the
  // test.
  DBOption UseTestDB() {
    return DBOption([this](IPSetDBOptsData& o) { o.db = d_.RW(); });
  }
};

TEST_F(TableSetsTest, IgnoreListRowsWithBadRowsAmongThem) {
  // The line break is built with char(10), since a plain SQL literal has no escape for it. The
  // scoped fe80::1%eth0 is stored under version 6 and so turns up only in the IPv6 fill.
  Exec("INSERT INTO ignore_list (ip, version) VALUES ('192.0.2.1', 4), ('198.51.100.0/24', 4), "
       "('2001:db8::1', 6), ('bad row', 4), ('2001:db8::2', 4), ('192.0.2.0/0', 4), "
       "('192.0.2.9 -exist', 4), ('192.0.2.10' || char(10) || 'destroy qtel.ipv4.ignorelist', 4), "
       "('fe80::1%eth0', 6)");
  auto ignore = NewIPSetIgnore({UseTestDB()});
  EXPECT_TRUE(ignore->IsEnabled().value());
  EXPECT_EQ(ignore->GetName(IPv4), "qtel.ipv4.ignorelist");

  ::testing::internal::CaptureStderr();
  // Both fills run under one capture because the refused rows are spread over both versions.
  ASSERT_TRUE(ignore->Create(IPv4));
  ASSERT_TRUE(ignore->Create(IPv6));
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Members("qtel.ipv4.ignorelist"), (Strings{"192.0.2.1", "198.51.100.0/24"}));
  EXPECT_EQ(Members("qtel.ipv6.ignorelist"), Strings{"2001:db8::1"});
  EXPECT_NE(Header("qtel.ipv4.ignorelist").find("maxelem 100000"), std::string::npos);
  for (auto bad : {R"("bad row")", R"("2001:db8::2")", R"("192.0.2.0/0")", R"("192.0.2.9 -exist")",
                   R"("192.0.2.10\ndestroy qtel.ipv4.ignorelist")", R"("fe80::1%eth0")"})
    EXPECT_NE(log.find(fmt::format("Skipping invalid ignore_list entry {}: ", bad)), std::string::npos) << bad << log;
  EXPECT_EQ(ignore->Count(IPv4).value(), 2);
  EXPECT_EQ(ignore->Count(IPv6).value(), 1);

  // Create on an existing set adds and keeps what is there.
  Sh("ipset add qtel.ipv4.ignorelist 203.0.113.1");
  ASSERT_TRUE(ignore->Create(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.ignorelist"), (Strings{"192.0.2.1", "198.51.100.0/24", "203.0.113.1"}));

  // A source failure runs nothing and leaves the set as it was.
  Exec("DROP TABLE ignore_list");
  auto st = ignore->Restore(IPv4);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to get ignore networks: ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("no such table: ignore_list"), std::string::npos) << st.error().Message();
  // This is an error and not a count of 0; a 0 would claim that the set ought to be empty.
  EXPECT_FALSE(ignore->Count(IPv4));
  EXPECT_EQ(Members("qtel.ipv4.ignorelist"), (Strings{"192.0.2.1", "198.51.100.0/24", "203.0.113.1"}));

  // The second Destroy and the Flush find no set and still succeed, so callers need not check
  // first whether it exists.
  EXPECT_TRUE(ignore->Destroy(IPv4));
  EXPECT_TRUE(ignore->Destroy(IPv4));
  EXPECT_TRUE(ignore->Flush(IPv4));
  EXPECT_FALSE(Exists("qtel.ipv4.ignorelist"));
}

// The query filters by group but not by family, so each fill sees the rows of both. Those of the
// other family are dropped without a log line, while junk has no family and is logged in both
// fills.
TEST_F(TableSetsTest, RemoteProxyRowsOfEnabledGroups) {
  Exec("INSERT INTO remote_proxy_group (id, name, enabled) VALUES (1, 'on', 1), (2, 'off', 0)");
  Exec("INSERT INTO remote_proxy (network, group_id) VALUES ('192.0.2.0/24', 1), ('2001:db8::/32', 1), "
       "('junk', 1), ('0.0.0.0/0', 1), ('198.51.100.1', 2), ('203.0.113.9', 1)");
  auto proxy = NewIPSetRemoteProxy({UseTestDB()});
  EXPECT_EQ(proxy->GetName(IPv6), "qtel.ipv6.remote_proxy");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(proxy->Create(IPv4));
  ASSERT_TRUE(proxy->Create(IPv6));
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Members("qtel.ipv4.remote_proxy"), (Strings{"192.0.2.0/24", "203.0.113.9"}));
  EXPECT_EQ(Members("qtel.ipv6.remote_proxy"), Strings{"2001:db8::/32"});
  EXPECT_NE(log.find("invalid network junk: "), std::string::npos) << log;
  EXPECT_NE(log.find("invalid network 0.0.0.0/0: "), std::string::npos) << log;
  EXPECT_EQ(proxy->Count(IPv4).value(), 2);
  EXPECT_EQ(proxy->Count(IPv6).value(), 1);

  for (auto [yaml, want] : std::vector<std::pair<std::string, bool>>{
           {"{}", false}, {"CALVERNET:\n  enable: true\n", true}, {"CALVERNET:\n  enable: false\n", false}}) {
    Config(yaml);
    EXPECT_EQ(proxy->IsEnabled().value(), want) << yaml;
  }

  // Refill after a group is switched off.
  Exec("UPDATE remote_proxy_group SET enabled = 0 WHERE id = 1");
  // With group 1 off no enabled group is left. The query succeeds without rows, so the set is
  // emptied, unlike after a failed query.
  ASSERT_TRUE(Reset(*proxy, IPv4));
  EXPECT_TRUE(Members("qtel.ipv4.remote_proxy").empty());
  EXPECT_EQ(proxy->Count(IPv4).value(), 0);
}

// The maker's public-address echo endpoint, inside the test's namespace.
class EchoServer {
 public:
  // The port is bound before the thread starts, so URL is valid as soon as the constructor ends.
  // The wait matters for the destructor too: stop acts on a running server, and a server stopped
  // too early could go on listening and keep join waiting.
  EchoServer() {
    server_.Get("/api/ip", [this](const httplib::Request&, httplib::Response& res) {
      // Requests are answered on the server's threads while the test may be changing the answer,
      // so both sides take the lock.
      std::lock_guard lk(mu_);
      res.set_content(fmt::format(R"({{"status":"ok","ip":"{}"}})", ip_), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    qtel::testing::WaitUntil([this] { return server_.is_running(); });
  }
  // Stop has to come first, because join waits for the listening loop to end; destroying a thread
  // that is still joinable would terminate the program.
  ~EchoServer() {
    server_.stop();
    thread_.join();
  }
  void Answer(std::string ip) {
    std::lock_guard lk(mu_);
    ip_ = std::move(ip);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string ip_;
};

class HostIPsTest : public ModelFixture {
 protected:
  void SetUp() override {
    ModelFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the
    // interface commands would run in a test that is being skipped.
    if (IsSkipped()) return;
    // The overload with an error code does not throw if the file cannot be removed.
    std::error_code ec;
    std::filesystem::remove(std::string(kResolvConfPath), ec);
    // No link-local addresses: they would come and go with the links.
    qtel::testing::Shell("ip link del qv0");
    // The address mode is set before the links come up, since that is when link-local addresses
    // would be generated, and nodad makes the IPv6 addresses usable at once. Both IPv6 addresses
    // lie in 2001:db8:0:1::/64, so they must end up as a single entry.
    Sh("ip link add qv0 type veth peer name qv1 && "
       "echo 1 > /proc/sys/net/ipv6/conf/qv0/addr_gen_mode && echo 1 > /proc/sys/net/ipv6/conf/qv1/addr_gen_mode && "
       "ip addr add 192.0.2.10/24 dev qv0 && ip addr add 198.51.100.20/32 dev qv1 && "
       "ip -6 addr add 2001:db8:0:1::5/64 dev qv0 nodad && ip -6 addr add 2001:db8:0:1::6/128 dev qv1 nodad && "
       "ip link set qv0 up && ip link set qv1 up");
  }
  void ResolvConf(const std::string& text) { qtel::testing::WriteFile(std::string(kResolvConfPath), text); }
};

TEST_F(HostIPsTest, InterfacesEchoAndNameServers) {
  EchoServer echo;
  echo.Answer("198.51.100.20");  // the same as an interface address: once
  ResolvConf(
      "# generated\n"
      "nameserver 192.0.2.53 # the first\n"
      " nameserver 192.0.2.54\n"
      "nameserver\t192.0.2.55\n"
      "nameserver  192.0.2.56\n"
      "nameserver 2001:db8::53\n"
      "nameserver 192.0.2.10\n"
      "nameserver bogus..name\n"
      "nameserver fe80::1%eth0\n"
      "search example.com\n");
  IPSetWhitelistHostIPs host(std::make_shared<ipecho::IPEchoAPI>(echo.URL()));
  EXPECT_EQ(host.Count(IPv4).value(), -1);
  EXPECT_EQ(host.Count(IPv6).value(), -1);
  EXPECT_EQ(host.GetName(IPv4), "qtel.ipv4.whitelist.host_ips");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Reset(host, IPv4));
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Members("qtel.ipv4.whitelist.host_ips"),
            (Strings{"127.0.0.1", "192.0.2.10", "192.0.2.53", "198.51.100.20"}));
  EXPECT_NE(log.find("invalid IP in resolv.conf: bogus..name: "), std::string::npos) << log;

  echo.Answer("2001:db8:5:6::7");
  IPSetWhitelistHostIPs host6(std::make_shared<ipecho::IPEchoAPI>(echo.URL()));
  ASSERT_TRUE(Reset(host6, IPv6));
  // Interface and echo addresses are widened to their /64, so ::1 becomes ::/64 and
  // 2001:db8:5:6::7 becomes 2001:db8:5:6::/64. Name servers stay as written, hence the single
  // 2001:db8::53.
  EXPECT_EQ(Members("qtel.ipv6.whitelist.host_ips"),
            (Strings{"2001:db8:0:1::/64", "2001:db8:5:6::/64", "2001:db8::53", "::/64", "fe80::1"}));

  // Addresses the host no longer has go at the next refill.
  Sh("ip addr del 192.0.2.10/24 dev qv0");
  ResolvConf("nameserver 192.0.2.53\n");
  ASSERT_TRUE(Reset(host, IPv4));
  EXPECT_EQ(Members("qtel.ipv4.whitelist.host_ips"), (Strings{"127.0.0.1", "192.0.2.53", "198.51.100.20"}));
  EXPECT_EQ(SetNames(), (Strings{"qtel.ipv4.whitelist.host_ips", "qtel.ipv6.whitelist.host_ips"}));
}

TEST_F(HostIPsTest, EchoAnswerEntersOnlyAsOneAddress) {
  EchoServer echo;
  // The answer is tested for being a single address before its family matters, so each of these is
  // refused in both the IPv4 and the IPv6 fill. The interface addresses still go in.
  for (std::string answer : {"0.0.0.0/1", "203.0.113.0/24", "::/1"}) {
    echo.Answer(answer);
    IPSetWhitelistHostIPs host(std::make_shared<ipecho::IPEchoAPI>(echo.URL()));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(Reset(host, IPv4));
    ASSERT_TRUE(Reset(host, IPv6));
    auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Members("qtel.ipv4.whitelist.host_ips"), (Strings{"127.0.0.1", "192.0.2.10", "198.51.100.20"})) << answer;
    EXPECT_EQ(Members("qtel.ipv6.whitelist.host_ips"), (Strings{"2001:db8:0:1::/64", "::/64"})) << answer;
    EXPECT_NE(log.find(fmt::format("Skipping IP echo answer \"{}\": not a single address", answer)), std::string::npos)
          << log;
  }
}

TEST_F(HostIPsTest, UnreachableEchoAndNoResolvConfLeaveTheInterfaces) {
  std::string url;
  {
    // The server lives just long enough to get a port. Once it is stopped, the URL points to a
    // port where it no longer listens.
    EchoServer gone;
    url = gone.URL();
  }
  IPSetWhitelistHostIPs host(std::make_shared<ipecho::IPEchoAPI>(url));
  ::testing::internal::CaptureStderr();
  // Each of the three sources may fail without failing the fill, so Create succeeds with the
  // interface addresses alone.
  ASSERT_TRUE(host.Create(IPv4));
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Members("qtel.ipv4.whitelist.host_ips"), (Strings{"127.0.0.1", "192.0.2.10", "198.51.100.20"}));
  EXPECT_NE(log.find("failed to open /etc/resolv.conf: open /etc/resolv.conf: no such file or directory"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tarrowind::common::ipset::model
