#include "tarrowind/plugins/group_ip_sync/group_ip_sync.h"

#include <algorithm>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/sentry/fakeserver.h"
#include "base/sentry/sentry.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/protector/testing.h"
#include "tarrowind/plugins/testing/bus.h"
#include "tarrowind/plugins/testing/fixture.h"

namespace tarrowind::plugins::groupipsync {
namespace {

using messages::GroupIpSyncItem;
using messages::MessageGroupIpSyncIn;
using messages::MessageType;
using namespace std::chrono_literals;

class GroupSyncTest : public testing::PolicyFixture {
 protected:
  void Row(const std::string& ip, const std::string& list, bool manual, const char* scope = "local") {
    auto row = common::db::models::NewIpListModelFromStr(ip, list).value();
    row->WithExpiration(0)->WithScope(scope);
    if (manual) row->WithManual();
    ASSERT_TRUE(common::db::UpsertInIpList(RW(), {row}));
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto q = RO().Query("SELECT ip || ' ' || listname || ' ' || scope || ' ' || manual || ' ' || "
                        "coalesce(full_access, 'null') || ' ' || coalesce(comment, '') FROM iplist ORDER BY ip, listname");
    while (q && q->Next()) {
      std::string s;
      EXPECT_TRUE(q->Scan(s));
      out.push_back(s);
    }
    return out;
  }
};

std::string Text(const messages::Envelope& e) {
  const auto& m = *e.Content.As<messages::BlockUnblockListMessage>();
  EXPECT_EQ(m.BlockList.size() + m.UnblockList.size(), 1u);
  if (!m.BlockList.empty()) {
    const auto& b = m.BlockList[0];
    return "block " + b.ListType + " " + b.AttakerIP.ToString() + (b.FullAccess ? " full" : "");
  }
  return "unblock " + m.UnblockList[0].ListType + " " + m.UnblockList[0].AttakerIP.ToString();
}

TEST_F(GroupSyncTest, DropAddAndDelete) {
  Row("192.0.2.1", "WHITE", true, "group");
  Row("192.0.2.2", "BLACK", true, "group");
  Row("192.0.2.3", "BLACK", false);  // the agent's own entry stays
  auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{MessageType::BlockUnblockList});
  testing::Running run({New(d_), rec});
  ASSERT_TRUE(run.Started());

  MessageGroupIpSyncIn push;
  push.DropIPs = true;
  push.Add = std::vector<GroupIpSyncItem>{{"not-an-ip", "WHITE", "", 0, false},
                                          {"198.51.100.20", "WHITE", "office", 0, true}};
  push.Del = std::vector<GroupIpSyncItem>{{"192.0.2.99", "GRAY", "", 0, false}};  // no such row
  rec->Send(MessageType::GroupIPSyncPush, push, "tx-g");
  ASSERT_TRUE(rec->WaitFor(MessageType::BlockUnblockList, 4));
  run.Stop();
  std::vector<std::string> got;
  for (const auto& e : rec->Envelopes()) {
    got.push_back(Text(e));
    EXPECT_EQ(e.TxID, "tx-g");
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"block WHITE 198.51.100.20 full", "unblock BLACK 192.0.2.2",
                                           "unblock GRAY 192.0.2.99", "unblock WHITE 192.0.2.1"}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"192.0.2.3 BLACK local 0 null ", "198.51.100.20 WHITE group 1 1 office"}));
}

// Replacing an address's manual entries (BLACK, and a WHITE one with full
// access) by a group WHITE entry sends two unblocks and then the block. The
// bus may hand them to the rules manager's handlers at once, and the WHITE
// unblock empties both white sets: applied after the block it would leave
// the address in no set. The recorder stands in for the rules manager,
// applying each envelope to a model of the kernel sets and taking its time
// over unblocks.
TEST_F(GroupSyncTest, ReplacementIsAppliedAfterTheUnblock) {
  std::mutex mu;
  std::set<std::string> black, white, white_full;
  std::mt19937 rnd(7);
  auto rec = std::make_shared<testing::Recorder>(
      std::vector<MessageType>{MessageType::BlockUnblockList}, [&](const messages::Envelope& e) {
        const auto& m = *e.Content.As<messages::BlockUnblockListMessage>();
        int delay;
        {
          std::lock_guard lk(mu);
          delay = static_cast<int>(rnd() % 15);
        }
        if (!m.UnblockList.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        {
          std::lock_guard lk(mu);
          for (const auto& u : m.UnblockList) {
            if (u.ListType == "BLACK") black.erase(u.AttakerIP.ToString());
            if (u.ListType == "WHITE") white.erase(u.AttakerIP.ToString()), white_full.erase(u.AttakerIP.ToString());
          }
          for (const auto& b : m.BlockList) {
            if (b.ListType == "BLACK") black.insert(b.AttakerIP.ToString());
            if (b.ListType == "WHITE") (b.FullAccess ? white_full : white).insert(b.AttakerIP.ToString());
          }
        }
        if (e.Finalizer) e.Finalizer({});
      });
  testing::Running run({New(d_), rec});
  ASSERT_TRUE(run.Started());
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    rec->Clear();
    {
      std::lock_guard lk(mu);
      black = {"203.0.113.7"};
      white.clear();
      white_full = {"203.0.113.7"};
    }
    ASSERT_TRUE(RW().Exec("DELETE FROM iplist"));
    Row("203.0.113.7", "BLACK", true);
    Row("203.0.113.7", "WHITE", true);
    MessageGroupIpSyncIn push;
    push.Add = std::vector<GroupIpSyncItem>{{"203.0.113.7", "WHITE", "", 0, false}};
    rec->Send(MessageType::GroupIPSyncPush, push);
    ASSERT_TRUE(rec->WaitFor(MessageType::BlockUnblockList, 3));
    std::lock_guard lk(mu);
    EXPECT_TRUE(black.empty());
    EXPECT_TRUE(white_full.empty());
    EXPECT_EQ(white, std::set<std::string>{"203.0.113.7"});
  }
  EXPECT_EQ(Rows(), std::vector<std::string>{"203.0.113.7 WHITE group 1 null "});
}

// The same replacement beside the real rules manager, many times over: each
// push ends with the address in the plain white set of the sandbox's kernel
// and in no other list set, as the rows say.
TEST_F(GroupSyncTest, ReplacementEndsOnlyInTheWhiteSet) {
  QTEL_REQUIRE_SANDBOX();
  protector::testing::FreshListsAndSets();
  auto& db = common::db::Instance();
  auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{});
  protector::testing::WithRulesManager run({New(db), rec});
  ASSERT_TRUE(run.Ready());
  const std::string ip = "203.0.113.7";
  const auto net = *common::ip::NewPackedIPNetwork(ip);
  auto sets = [&] { return protector::testing::SetsHolding(ip); };
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    // A manual BLACK entry and a manual WHITE one with full access, in rows and sets.
    ASSERT_TRUE(db.RW()->Exec("DELETE FROM iplist"));
    for (bool white : {false, true}) {
      auto row = common::db::models::NewIpListModelFromStr(ip, white ? "WHITE" : "BLACK").value();
      row->WithExpiration(0)->WithScope("local")->WithManual();
      if (white) row->WithFullAccess();
      ASSERT_TRUE(common::db::UpsertInIpList(*db.RW(), {row}));
    }
    ASSERT_TRUE(run.Apply({{{0, "BLACK", net, false}, {0, "WHITE", net, true}}, {}}));
    ASSERT_EQ(sets(), (std::vector<std::string>{"qtel.ipv4.blacklist", "qtel.ipv4.whitelist.full_access"}));

    MessageGroupIpSyncIn push;
    push.Add = std::vector<GroupIpSyncItem>{{ip, "WHITE", "", 0, false}};
    rec->Send(MessageType::GroupIPSyncPush, push);
    ASSERT_TRUE(qtel::testing::WaitUntil([&] { return sets() == std::vector<std::string>{"qtel.ipv4.whitelist"}; }, 60s))
        << fmt::format("{}", sets());
    // Whatever the push sent is applied by now.
    ASSERT_TRUE(run.Settled());
    EXPECT_EQ(sets(), std::vector<std::string>{"qtel.ipv4.whitelist"});
    EXPECT_EQ(protector::testing::RowsVersusSets(), "");
  }
  int64_t n = -1;
  ASSERT_TRUE(db.RO()->QueryRow("SELECT count(*) FROM iplist WHERE ip = ? AND listname = 'WHITE' AND scope = 'group' "
                                "AND manual = 1 AND full_access IS NULL", ip).Scan(n));
  EXPECT_EQ(n, 1);
}

// How many lines of a kind were written, and how many its limiter's count
// lines say were left out.
std::pair<size_t, size_t> GroupSyncLines(const logger::testing::Capture& log, logger::Level level,
                                         std::string_view line, std::string_view count_source) {
  const size_t written = log.Count(level, line);
  size_t counted = 0;
  for (const auto& e : log.Entries())
    if (e.message.find(count_source) != std::string::npos) counted += std::stoul(e.message);
  return {written, counted};
}

// Entries on a list that has no set, beside the real rules manager: its
// errors about them show the list name escaped, a few lines and a count.
TEST_F(GroupSyncTest, EntriesOnAListWithoutASetAreAFewEscapedErrors) {
  QTEL_REQUIRE_SANDBOX();
  protector::testing::FreshListsAndSets();
  auto& log = logger::testing::Capture::Install();
  constexpr size_t kEntries = 300;
  auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{});
  log.Clear();
  {
    protector::testing::WithRulesManager run({New(common::db::Instance()), rec});
    ASSERT_TRUE(run.Ready());
    MessageGroupIpSyncIn push;
    push.Add.emplace();
    for (size_t i = 0; i < kEntries; ++i)
      push.Add->push_back({fmt::format("10.0.{}.{}", i >> 8, i & 255), "BOGUS\nFORGED", "", 0, false});
    rec->Send(MessageType::GroupIPSyncPush, push);
    ASSERT_TRUE(qtel::testing::WaitUntil(
        [&] { return log.Count(logger::Level::Info, "GroupIPSyncPush({") == 1; }, 60s));
    ASSERT_TRUE(run.Settled());
  }
  const auto [written, counted] = GroupSyncLines(log, logger::Level::Error, "Unsupported list type: BOGUS\\nFORGED",
                                                 "about the entries of peers' lists that could not be applied left");
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, 10u) << log.Dump().substr(0, 4000);
  EXPECT_EQ(written + counted, kEntries) << log.Dump().substr(0, 4000);
  for (const auto& e : log.Entries()) EXPECT_EQ(e.message.find("\nFORGED"), std::string::npos) << e.message;
}

// Error reports of the test program go to one stand-in from the first test
// that looks at them on; a test counts what arrived while it ran.
struct GroupSyncReports {
  base::sentry::testing::FakeServer server;
  std::shared_ptr<base::sentry::Client> client;

  static GroupSyncReports& Get() {
    static auto* r = [] {
      auto* reports = new GroupSyncReports;
      base::sentry::ClientOptions o;
      o.dsn = reports->server.Dsn();
      reports->client = *base::sentry::Client::New(o);
      EXPECT_TRUE(logger::AddSentryHandler(reports->client).has_value());
      return reports;
    }();
    return *r;
  }
  size_t Events() {
    EXPECT_TRUE(client->Flush(10s));
    return server.Events().size();
  }
};

// A push whose addresses and list name carry a line feed and a whole log
// line of their own: every line shows them escaped, the errors of its
// thousand entries are a few lines and a count, and the push is one report.
TEST_F(GroupSyncTest, ForgedEntriesAreEscapedAndReportedOnce) {
  auto& reports = GroupSyncReports::Get();
  auto& log = logger::testing::Capture::Install();
  constexpr size_t kForged = 1000;
  const std::string forged = "\n2026-12-18T10:00:00.000Z\tERROR\tFORGED line";
  auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{MessageType::BlockUnblockList});
  const size_t before = reports.Events();
  log.Clear();
  {
    testing::Running run({New(d_), rec});
    ASSERT_TRUE(run.Started());
    MessageGroupIpSyncIn push;
    push.Add = std::vector<GroupIpSyncItem>(kForged, {"192.0.2.1" + forged, "BLACK", "", 0, false});
    push.Add->push_back({"198.51.100.7", "WHITE" + forged, "", 0, false});
    rec->Send(MessageType::GroupIPSyncPush, push);
    ASSERT_TRUE(rec->WaitFor(MessageType::BlockUnblockList, 1));
  }  // the plugin writes its counts when it stops
  std::vector<std::string> raw, long_lines;
  for (const auto& e : log.Entries()) {
    if (e.message.find_first_of("\n\t") != std::string::npos) raw.push_back(e.message.substr(0, 300));
    if (e.message.size() >= 8192) long_lines.push_back(e.message.substr(0, 300));
  }
  EXPECT_TRUE(raw.empty()) << raw.size() << " lines hold a raw line feed or tab, as " << raw.front();
  EXPECT_TRUE(long_lines.empty()) << long_lines.size() << " long lines, as " << long_lines.front();
  EXPECT_EQ(log.Count(logger::Level::Info, "IP 198.51.100.7 added to WHITE\\n2026-12-18T10:00:00.000Z\\tERROR"), 1u)
      << log.Dump().substr(0, 4000);
  const auto [written, counted] = GroupSyncLines(log, logger::Level::Error, "Malformed ip network: 192.0.2.1\\n",
                                                 "about the group list entries the server pushed that failed left");
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, 10u);
  EXPECT_EQ(written + counted, kForged) << log.Dump().substr(0, 4000);
  EXPECT_EQ(reports.Events() - before, 1u);
}

// A large push of valid entries: the lines about its entries and about the
// envelopes that apply them are a few and a count, and none carries the
// whole list. (Debug lines, off by default, are not counted.)
TEST_F(GroupSyncTest, LargePushIsAFewShortLines) {
  auto& log = logger::testing::Capture::Install();
  constexpr size_t kEntries = 5000;
  auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{MessageType::BlockUnblockList});
  log.Clear();
  {
    testing::Running run({New(d_), rec});
    ASSERT_TRUE(run.Started());
    MessageGroupIpSyncIn push;
    push.Add.emplace();
    for (size_t i = 0; i < kEntries; ++i)
      push.Add->push_back({fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255), "BLACK", "", 0, false});
    rec->Send(MessageType::GroupIPSyncPush, push);
    ASSERT_TRUE(rec->WaitFor(MessageType::BlockUnblockList, kEntries, std::chrono::minutes(1)));
  }
  size_t lines = 0, longest = 0;
  for (const auto& e : log.Entries()) {
    if (e.level == logger::Level::Debug) continue;
    ++lines;
    longest = std::max(longest, e.message.size());
  }
  EXPECT_LT(lines, 100u) << log.Dump().substr(0, 4000);
  EXPECT_LT(longest, 8192u);
  const auto [added, added_counted] = GroupSyncLines(log, logger::Level::Info, "list via GROUP_SYNC.add",
                                                     "about the group list entries the server pushed left");
  EXPECT_EQ(added + added_counted, kEntries);
  const auto [applied, applied_counted] =
      GroupSyncLines(log, logger::Level::Info, "BlockUnblockList({BlockList:[{(IPv4(\"10.",
                     "about the envelopes that apply group list entries left");
  EXPECT_EQ(applied + applied_counted, kEntries);
  EXPECT_EQ(log.Count(logger::Level::Info, "...and 4990 more] Del:[]}) processed"), 1u) << log.Dump().substr(0, 4000);
}

}  // namespace
}  // namespace tarrowind::plugins::groupipsync
