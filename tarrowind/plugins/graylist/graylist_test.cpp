#include "tarrowind/plugins/graylist/graylist.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/sandbox.h"
#include "tarrowind/common/db/iplist.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/cache/csf/csf.h"
#include "tarrowind/common/strategy/strategy.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/alert/alert.h"
#include "tarrowind/plugins/ignore_csf_whitelisted/ignore_csf_whitelisted.h"
#include "tarrowind/plugins/protector/testing.h"
#include "tarrowind/plugins/testing/bus.h"
#include "tarrowind/plugins/testing/fixture.h"

namespace tarrowind::plugins::graylist {
namespace {

using messages::MessageType;
using qtel::testing::WriteFile;
using namespace std::chrono_literals;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A bus that keeps what is sent.
class Kept : public Writer {
 public:
  bool Send(EnvelopeRef env) override {
    envs.push_back(env);
    return true;
  }
  const messages::BlockUnblockListMessage& Msg(size_t i) const {
    return *envs.at(i)->Content.As<messages::BlockUnblockListMessage>();
  }
  std::vector<EnvelopeRef> envs;
};

// Blocks counted as unrecorded since it was made.
struct CountingUnrecorded {
  int64_t Unrecorded() const { return UnrecordedBlocks().Value() - start; }
  const int64_t start = UnrecordedBlocks().Value();
};

class GrayListTest : public testing::PolicyFixture {
 protected:
  std::shared_ptr<GrayList> Make(const std::string& yaml, std::chrono::microseconds gather = kRoundGather) {
    WriteFile(files_ / "merged.config", yaml);
    auto g = New(common::config_reader::NewConfigReader(files_ / "merged.config"), d_, gather);
    bus_ = std::make_shared<Kept>();
    EXPECT_TRUE(g->Start(bus_));
    return g;
  }
  void Row(const std::string& ip, const std::string& list, int64_t expiration, bool manual = false) {
    auto row = common::db::models::NewIpListModelFromStr(ip, list).value();
    row->WithExpiration(expiration);
    if (manual) row->WithManual();
    ASSERT_TRUE(common::db::UpsertInIpList(RW(), {row}));
  }
  std::vector<std::string> Rows(const std::string& ip) {
    std::vector<std::string> out;
    auto q = RO().Query("SELECT listname FROM iplist WHERE ip = ? ORDER BY listname", ip);
    while (q && q->Next()) {
      std::string s;
      EXPECT_TRUE(q->Scan(s));
      out.push_back(s);
    }
    return out;
  }
  std::shared_ptr<Kept> bus_;
};

// The whole road on the real bus: an incident, the alert decision with the
// block parameters of the address's depth, the GRAY row and the block sent
// to the rules manager; a second alert finds the row and blocks longer.
TEST_F(GrayListTest, AlertsEndInGrayRowsAndBlocks) {
  WriteFile(files_ / "merged.config", "FIREWALL: {}\n");
  auto reader = common::config_reader::NewConfigReader(files_ / "merged.config");
  auto cfg = common::config::InitFrom([](const std::string&) { return std::optional<std::string>(); })->AlertConfig;
  auto alert = alert::New(d_, reader, nullptr, subsys::csf::New(),
                          std::make_shared<subsys::alertblocks::Blocks>(cfg, d_.RO()), checker_, cfg);
  auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{MessageType::BlockUnblockList});
  testing::Running run({New(reader, d_), alert, rec});
  ASSERT_TRUE(run.Started());

  messages::Incident inc;
  inc.PluginID = "sv_dos";
  inc.AttackersIP = "192.0.2.20";
  const int64_t ttl[] = {300, 1800};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    rec->Send(MessageType::SensorIncident, std::vector<messages::Incident>{inc}, "tx-gray");
    ASSERT_TRUE(rec->WaitFor(MessageType::BlockUnblockList, i + 1));
    auto env = rec->Of(MessageType::BlockUnblockList)[i];
    EXPECT_EQ(env.TxID, "tx-gray");
    const auto& msg = *env.Content.As<messages::BlockUnblockListMessage>();
    ASSERT_EQ(msg.BlockList.size(), 1u);
    EXPECT_TRUE(msg.UnblockList.empty());
    EXPECT_EQ(msg.BlockList[0].ListType, "GRAY");
    EXPECT_EQ(msg.BlockList[0].AttakerIP.ToString(), "192.0.2.20");
    EXPECT_NEAR(msg.BlockList[0].Expiration, Now() + ttl[i], 60);
    int64_t deep = -1, expiration = 0;
    std::string comment, imported, scope;
    ASSERT_TRUE(RO().QueryRow("SELECT deep, expiration, comment, imported_from, scope FROM iplist "
                              "WHERE ip = '192.0.2.20' AND listname = 'GRAY'")
                    .Scan(deep, expiration, comment, imported, scope));
    EXPECT_EQ(deep, i);
    EXPECT_EQ(expiration, msg.BlockList[0].Expiration);
    EXPECT_EQ(comment, kComment);
    EXPECT_EQ(imported, "Quorvantel");
    EXPECT_EQ(scope, "local");
  }
}

TEST_F(GrayListTest, ListChoiceAndRefusals) {
  const int64_t later = Now() + 600;
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void()> seed;
    const char *plugin, *ip;
    int64_t expiration;
    std::optional<base::Error> want_error;
    const char* want_list;  // of the row and the block, when no error
    int64_t want_expiration;
    std::vector<std::string> want_rows;
    const char* row_ip = nullptr;  // where the row lands, when not at `ip`
  };
  const Case cases[] = {
      {"manual row in any list", "", [&] { Row("192.0.2.30", "WHITE", 0, true); }, "modsec", "192.0.2.30", later,
       ErrManuallyAdded(), nullptr, 0, {"WHITE"}},
      {"live BLACK row", "", [&] { Row("192.0.2.31", "BLACK", later); }, "modsec", "192.0.2.31", later,
       ErrAlreadyBlacklisted(), nullptr, 0, {"BLACK"}},
      {"lfd without the web shield", "CALVERNET:\n  enable: false\n", [&] { Row("192.0.2.32", "GRAY", later); }, "lfd",
       "192.0.2.32", later, std::nullopt, "BLACK", later, {"BLACK", "GRAY"}},
      {"lfd with the web shield", "CALVERNET:\n  enable: true\n", [] {}, "lfd", "192.0.2.33", later, std::nullopt, "GRAY",
       later, {"GRAY"}},
      {"DoS protector, blacklist", "ENHANCED_DOS:\n  enabled: true\n  action: blacklist\n", [] {}, "enhanced_dos",
       "192.0.2.34", later, std::nullopt, "BLACK", 0, {"BLACK"}},
      {"DoS protector, captcha", "ENHANCED_DOS:\n  enabled: true\n  action: captcha\n", [] {}, "enhanced_dos",
       "192.0.2.35", later, std::nullopt, "GRAY", later, {"GRAY"}},
      {"expired", "", [] {}, "modsec", "192.0.2.36", Now() - 5, ErrAlertExpired(), nullptr, 0, {}},
      {"not an address", "", [] {}, "modsec", "192.0.2.", later, ErrInvalidAddress(), nullptr, 0, {}},
      // Logs write IPv4 clients of dual-stack sockets so.
      {"IPv4-mapped", "", [] {}, "ossec", "::ffff:192.0.2.155", later, std::nullopt, "GRAY", later, {"GRAY"},
       "192.0.2.155"},
      // Its /64 is ::/64, which holds the host's ::1 (and whose stored form
      // would read back as no address at all).
      {"IPv4-mapped network", "", [] {}, "ossec", "::ffff:192.0.2.0/120", later, ErrOwnAddress(), nullptr, 0, {},
       "::ffff:0:0/64"},
      {"IPv6 by its /64", "", [] {}, "modsec", "2001:db8::1", later, std::nullopt, "GRAY", later, {}},
  };
  // Alone, and in a round of the bus's handlers, which asks inside its
  // transaction.
  for (bool round : {false, true}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.name, round ? " (round)" : ""));
    ASSERT_TRUE(RW().Exec("DELETE FROM iplist"));
    auto g = Make(c.yaml);
    c.seed();
    base::Status st;
    if (round) {
      messages::MessageSensorAlert a;
      a.PluginID = c.plugin;
      a.AttackersIP = c.ip;
      a.Properties.Expiration = c.expiration;
      a.Properties.Deep = 2;
      messages::Envelope env;
      env.Type = MessageType::SensorAlert;
      env.Content = a;
      g->Consume(env);
      // A round reports no outcome: what it refused it leaves unsent.
      if (c.want_error) st = base::Fail(*c.want_error);
    } else {
      st = g->ProcessAlert(c.plugin, c.ip, c.expiration, 2, "tx");
    }
    if (c.want_error) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.want_error)) << st.error().Message();
      EXPECT_TRUE(bus_->envs.empty());
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_EQ(bus_->envs.size(), 1u);
      const auto& b = bus_->Msg(0).BlockList.at(0);
      EXPECT_EQ(b.ListType, c.want_list);
      EXPECT_EQ(b.Expiration, c.want_expiration);
      EXPECT_FALSE(b.FullAccess);
    }
    if (std::string(c.ip) != "2001:db8::1") {
      EXPECT_EQ(Rows(c.row_ip ? c.row_ip : c.ip), c.want_rows);
    }
    if (c.want_list && std::string(c.ip) != "2001:db8::1") {
      EXPECT_EQ(bus_->Msg(0).BlockList.at(0).AttakerIP.ToString(), c.row_ip ? c.row_ip : c.ip);
    }
  }
  }
  EXPECT_EQ(Rows("2001:db8::/64"), std::vector<std::string>{"GRAY"});
  EXPECT_EQ(bus_->Msg(0).BlockList[0].AttakerIP.ToString(), "2001:db8::/64");
}

// An alert never blocks the host itself, whatever form names it.
TEST_F(GrayListTest, AlertsNeverBlockTheHost) {
  auto& cap = logger::testing::Capture::Install();
  qtel::testing::Shell("ip link del qtelown");
  ASSERT_EQ(qtel::testing::Shell("ip link add qtelown type veth peer name qtelown1 && ip addr add 198.51.100.250/32 dev qtelown && "
                                 "ip -6 addr add 2001:db8:5::250/128 dev qtelown nodad")
                .status,
            0);
  common::ip::ForgetOwnAddresses();
  const int64_t later = Now() + 600;
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::ffff:127.0.0.1", "::1", "127.0.0.0/8", "0.0.0.0/0",
                         "198.51.100.250", "198.51.100.0/24", "2001:db8:5::250", "2001:db8:5::1", "2001:db8:5::/64"}) {
    SCOPED_TRACE(ip);
    ASSERT_TRUE(RW().Exec("DELETE FROM iplist"));
    cap.Clear();
    auto g = Make("");
    auto st = g->ProcessAlert("ossec", ip, later, 0, "tx");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrOwnAddress())) << st.error().Message();
    EXPECT_TRUE(bus_->envs.empty());
    EXPECT_EQ(Rows(ip).size() + Rows("127.0.0.1").size(), 0u);
    EXPECT_EQ(cap.Count(logger::Level::Warn, "an address of this host, which an alert never blocks"), 1u)
        << cap.Dump();
  }
  // Its neighbours are blocked as ever; an IPv6 address outside the
  // host's /64.
  auto g = Make("");
  EXPECT_TRUE(g->ProcessAlert("ossec", "198.51.100.251", later, 0, "tx"));
  EXPECT_TRUE(g->ProcessAlert("ossec", "2001:db8:6::1", later, 0, "tx"));
  EXPECT_EQ(bus_->envs.size(), 2u);
  qtel::testing::Shell("ip link del qtelown");
  common::ip::ForgetOwnAddresses();
}

TEST_F(GrayListTest, AlertReplacesSplashScreenEntry) {
  auto g = Make("");
  Row("192.0.2.40", "GRAY_SPLASHSCREEN", Now() + 600);
  ASSERT_TRUE(g->ProcessAlert("modsec", "192.0.2.40", Now() + 300, 0, "tx"));
  ASSERT_EQ(bus_->envs.size(), 1u);
  const auto& msg = bus_->Msg(0);
  ASSERT_EQ(msg.BlockList.size(), 1u);
  EXPECT_EQ(msg.BlockList[0].ListType, "GRAY");
  ASSERT_EQ(msg.UnblockList.size(), 1u);
  EXPECT_EQ(msg.UnblockList[0].ListType, "GRAY_SPLASHSCREEN");
  EXPECT_EQ(Rows("192.0.2.40"), std::vector<std::string>{"GRAY"});
}

// Alerts handled together go to the rules manager as one list, in their
// order, with their rows written together; an unblock request behind them
// comes after that list. Handlers of many envelopes at once each return
// with their own alert recorded and blocked.
TEST_F(GrayListTest, AlertsHandledTogetherGoOutAsOneList) {
  auto g = Make("");
  Row("192.0.2.60", "GRAY_SPLASHSCREEN", Now() + 600);
  Row("192.0.2.62", "BLACK", Now() + 600);
  const int64_t expiration = Now() + 300;
  auto alert = [&](const std::string& ip, int64_t later = 0) {
    messages::MessageSensorAlert a;
    a.PluginID = "modsec";
    a.AttackersIP = ip;
    a.Properties.Expiration = expiration + later;
    a.Properties.Deep = later;
    return a;
  };
  auto envelope = [](MessageType t, messages::Content c) {
    messages::Envelope env;
    env.Type = t;
    env.Content = std::move(c);
    return env;
  };
  // Every row written on the one writing connection, counted by the database.
  ASSERT_TRUE(RW().Exec("CREATE TEMP TABLE written (ip TEXT)"));
  ASSERT_TRUE(RW().Exec("CREATE TEMP TRIGGER count_written AFTER INSERT ON iplist BEGIN "
                        "INSERT INTO written VALUES (NEW.ip); END"));
  g->Consume(envelope(MessageType::SensorAlert, std::vector<messages::MessageSensorAlert>{
                                                    alert("192.0.2.60"), alert("192.0.2.61"), alert("192.0.2.62"),
                                                    alert("192.0.2.61", 60), alert("192.0.2.62", 60),
                                                    alert("192.0.2.61", 30), alert("192.0.2.61", 60)}));
  // A repeated address's row is written once, with its last alert's values.
  int64_t writes = 0;
  ASSERT_TRUE(RW().QueryRow("SELECT count(*) FROM written WHERE ip = '192.0.2.61'").Scan(writes));
  EXPECT_EQ(writes, 1);
  int64_t row_expiration = 0, row_deep = 0;
  ASSERT_TRUE(RO().QueryRow("SELECT expiration, deep FROM iplist WHERE ip = '192.0.2.61' AND listname = 'GRAY'")
                  .Scan(row_expiration, row_deep));
  EXPECT_EQ(row_expiration, expiration + 60);
  EXPECT_EQ(row_deep, 60);
  g->Consume(envelope(MessageType::ClientUnblock, messages::MessageClientUnblockRequest{"192.0.2.61", {}}));
  ASSERT_EQ(bus_->envs.size(), 2u);
  std::vector<std::string> blocks, unblocks;
  for (const auto& b : bus_->Msg(0).BlockList)
    blocks.push_back(fmt::format("{} {} {}", b.ListType, b.AttakerIP.ToString(), b.Expiration - expiration));
  for (const auto& u : bus_->Msg(0).UnblockList) unblocks.push_back(u.ListType + " " + u.AttakerIP.ToString());
  EXPECT_EQ(blocks, (std::vector<std::string>{"GRAY 192.0.2.60 0", "GRAY 192.0.2.61 0", "GRAY 192.0.2.61 60",
                                               "GRAY 192.0.2.61 30", "GRAY 192.0.2.61 60"}));
  EXPECT_EQ(unblocks, std::vector<std::string>{"GRAY_SPLASHSCREEN 192.0.2.60"});
  ASSERT_EQ(bus_->Msg(1).UnblockList.size(), 1u);
  EXPECT_EQ(bus_->Msg(1).UnblockList[0].AttakerIP.ToString(), "192.0.2.61");
  EXPECT_EQ(Rows("192.0.2.60"), std::vector<std::string>{"GRAY"});
  EXPECT_EQ(Rows("192.0.2.61"), std::vector<std::string>{});
  EXPECT_EQ(Rows("192.0.2.62"), std::vector<std::string>{"BLACK"});

  bus_->envs.clear();
  constexpr int kHandlers = 24;
  std::vector<std::thread> ts;
  std::atomic<int> returned{0};
  for (int i = 0; i < kHandlers; ++i)
    ts.emplace_back([&, i] {
      g->Consume(envelope(MessageType::SensorAlert, alert(fmt::format("198.51.100.{}", i))));
      if (Rows(fmt::format("198.51.100.{}", i)) == std::vector<std::string>{"GRAY"}) ++returned;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(returned, kHandlers);
  std::multiset<std::string> blocked;
  for (size_t i = 0; i < bus_->envs.size(); ++i)
    for (const auto& b : bus_->Msg(i).BlockList) blocked.insert(b.AttakerIP.ToString());
  EXPECT_EQ(blocked.size(), static_cast<size_t>(kHandlers));
  for (int i = 0; i < kHandlers; ++i) EXPECT_EQ(blocked.count(fmt::format("198.51.100.{}", i)), 1u) << i;
}

// A round whose rows cannot be written is rolled back and said once, with
// its cause; its blocks go out all the same, each counted once as a block
// without its row.
TEST_F(GrayListTest, FailedRoundIsLoggedOnceWithItsCause) {
  auto& log = logger::testing::Capture::Install();
  log.Clear();
  auto g = Make("");
  CountingUnrecorded unrecorded;
  ASSERT_TRUE(RW().Exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON iplist WHEN NEW.ip = '192.0.2.71' BEGIN "
                        "SELECT RAISE(ABORT, 'refused by the test'); END"));
  std::vector<messages::MessageSensorAlert> alerts(2);
  for (int i = 0; i < 2; ++i) {
    alerts[i].PluginID = "modsec";
    alerts[i].AttackersIP = fmt::format("192.0.2.7{}", i);
    alerts[i].Properties.Expiration = Now() + 300;
  }
  messages::Envelope env;
  env.Type = MessageType::SensorAlert;
  env.Content = alerts;
  g->Consume(env);
  auto failed = log.Find(logger::Level::Error, "Failed to store/update record in \"iplist\" table");
  ASSERT_EQ(failed.size(), 1u) << log.Dump();
  EXPECT_NE(failed[0].message.find("refused by the test"), std::string::npos) << failed[0].message;
  EXPECT_EQ(unrecorded.Unrecorded(), 2);
  EXPECT_EQ(log.Count(logger::Level::Warn, "is blocked without its row in the database"), 2u) << log.Dump();
  EXPECT_EQ(Rows("192.0.2.70"), std::vector<std::string>{});
  ASSERT_EQ(bus_->envs.size(), 1u);
  EXPECT_EQ(bus_->Msg(0).BlockList.size(), 2u);
}

// Alerts that come while a round is at work join the next one without each
// holding a handling slot: envelopes of other plugins still get slots, and
// every alert is recorded and blocked once the round can go on.
TEST_F(GrayListTest, AlertsWaitingForARoundHoldNoSlot) {
  WriteFile(files_ / "merged.config", "{}\n");
  auto reader = common::config_reader::NewConfigReader(files_ / "merged.config");
  auto rec = std::make_shared<testing::Recorder>(
      std::vector<MessageType>{MessageType::BlockUnblockList, MessageType::UpdateCustomList});
  auto settings = testing::ManagerSettings();
  settings.MaxConcurrentMessages = 2;
  auto manager = NewManager({New(reader, d_), rec}, settings);
  ASSERT_TRUE(manager->Start());
  // The first round waits for the one writing connection.
  auto held = RW().Begin();
  ASSERT_TRUE(held);
  constexpr int kAlerts = 6;
  for (int i = 0; i < kAlerts; ++i) {
    messages::MessageSensorAlert a;
    a.PluginID = "modsec";
    a.AttackersIP = fmt::format("198.51.100.{}", 70 + i);
    a.Properties.Expiration = Now() + 300;
    rec->Send(MessageType::SensorAlert, a, fmt::format("tx-{}", i));
  }
  rec->Send(MessageType::UpdateCustomList, {});
  EXPECT_TRUE(rec->WaitFor(MessageType::UpdateCustomList, 1, 10s)) << "a slot is free while the alerts wait";
  ASSERT_TRUE(held->Commit());
  std::multiset<std::string> blocked;
  ASSERT_TRUE(qtel::testing::WaitUntil([&] {
    blocked.clear();
    for (const auto& env : rec->Of(MessageType::BlockUnblockList))
      for (const auto& b : env.Content.As<messages::BlockUnblockListMessage>()->BlockList)
        blocked.insert(b.AttakerIP.ToString());
    return blocked.size() >= kAlerts;
  }, 20s));
  manager->Stop();
  EXPECT_EQ(blocked.size(), static_cast<size_t>(kAlerts));
  for (int i = 0; i < kAlerts; ++i) {
    const auto ip = fmt::format("198.51.100.{}", 70 + i);
    EXPECT_EQ(blocked.count(ip), 1u) << ip;
    EXPECT_EQ(Rows(ip), std::vector<std::string>{"GRAY"}) << ip;
  }
}

// A round that waits for more alerts takes every item that came meanwhile,
// once and in the order they came; the stop's first word ends its wait, and
// no round waits after it. The wait here would last an hour: only the stop
// ends it.
TEST_F(GrayListTest, GatheringKeepsEveryItemInOrderAndEndsAtAStop) {
  auto g = Make("", std::chrono::hours(1));
  const int64_t expiration = Now() + 300;
  auto alerts = [&](std::vector<std::string> ips) {
    std::vector<messages::MessageSensorAlert> out;
    for (auto& ip : ips) {
      messages::MessageSensorAlert a;
      a.PluginID = "modsec";
      a.AttackersIP = std::move(ip);
      a.Properties.Expiration = expiration;
      out.push_back(std::move(a));
    }
    messages::Envelope env;
    env.Type = MessageType::SensorAlert;
    env.Content = std::move(out);
    env.TxID = "tx-flood";
    return env;
  };
  messages::Envelope unblock;
  unblock.Type = MessageType::ClientUnblock;
  unblock.Content = messages::MessageClientUnblockRequest{"192.0.2.81", {}};
  unblock.TxID = "tx-unblock";

  g->Consume(alerts({"192.0.2.80"}));  // the first round never waits
  ASSERT_EQ(bus_->envs.size(), 1u);
  // Two handlers at once: the one that comes first starts the next round,
  // which waits; the other finds it at work and returns at once, its items
  // left to that round. Which came first shows in which returned.
  std::mutex mu;
  std::vector<std::string> returned, ended;
  auto seen = [&](std::vector<std::string>& v) {
    std::lock_guard lk(mu);
    return v;
  };
  auto handler = [&, g](std::string name, messages::Envelope env) {
    return std::thread([&, g, name, env] {
      g->Consume(env, [&, name] {
        std::lock_guard lk(mu);
        ended.push_back(name);
      });
      std::lock_guard lk(mu);
      returned.push_back(name);
    });
  };
  std::vector<std::thread> ts;
  ts.push_back(handler("a", alerts({"192.0.2.81", "192.0.2.82"})));
  ts.push_back(handler("b", alerts({"192.0.2.83"})));
  // On a failure the waiting round never ends: its handler is left behind.
  auto leave = [&] {
    for (auto& t : ts) t.detach();
  };
  if (!qtel::testing::WaitUntil([&] { return !seen(returned).empty(); }, 60s)) {
    leave();
    FAIL() << "no handler returned";
  }
  const bool aFirst = seen(returned).front() == "b";
  std::vector<std::string> order =
      aFirst ? std::vector<std::string>{"192.0.2.81", "192.0.2.82", "192.0.2.83"}
             : std::vector<std::string>{"192.0.2.83", "192.0.2.81", "192.0.2.82"};
  // An unblock request while the round waits comes after its alerts.
  ts.push_back(handler("unblock", unblock));
  if (!qtel::testing::WaitUntil([&] { return seen(returned).size() == 2; }, 60s)) {
    leave();
    FAIL() << "the unblock request's handler did not return";
  }
  EXPECT_EQ(bus_->envs.size(), 1u) << "the round waits";
  EXPECT_TRUE(seen(ended).empty());

  g->StopIntake();
  if (!qtel::testing::WaitUntil([&] { return seen(ended).size() == 3 && seen(returned).size() == 3; }, 60s)) {
    leave();
    FAIL() << "the stop did not end the round's wait";
  }
  for (auto& t : ts) t.join();
  // The ends come in the order the items came.
  EXPECT_EQ(seen(ended), (std::vector<std::string>{aFirst ? "a" : "b", aFirst ? "b" : "a", "unblock"}));
  ASSERT_EQ(bus_->envs.size(), 3u);
  std::vector<std::string> blocked;
  for (const auto& b : bus_->Msg(1).BlockList) blocked.push_back(b.AttakerIP.ToString());
  EXPECT_EQ(blocked, order);
  EXPECT_EQ(bus_->envs[1]->TxID, "tx-flood");
  ASSERT_EQ(bus_->Msg(2).UnblockList.size(), 1u);
  EXPECT_EQ(bus_->Msg(2).UnblockList[0].AttakerIP.ToString(), "192.0.2.81");
  EXPECT_EQ(Rows("192.0.2.81"), std::vector<std::string>{});
  EXPECT_EQ(Rows("192.0.2.82"), std::vector<std::string>{"GRAY"});
  EXPECT_EQ(Rows("192.0.2.83"), std::vector<std::string>{"GRAY"});

  // After the stop's first word a round goes at once, right after another.
  std::atomic<bool> handled{false};
  std::thread late([&, g] {
    g->Consume(alerts({"192.0.2.84"}));
    handled = true;
  });
  if (!qtel::testing::WaitUntil([&] { return handled.load(); }, 60s)) {
    late.detach();
    FAIL() << "a round waited after the stop";
  }
  late.join();
  EXPECT_EQ(Rows("192.0.2.84"), std::vector<std::string>{"GRAY"});
}

// The agent's stop drains the bus: a round that waits for more alerts ends
// its wait at the stop's first word, and its blocks go out before the bus
// stops. The wait here would last an hour.
TEST_F(GrayListTest, AgentStopDrainsAGatheringRound) {
  WriteFile(files_ / "merged.config", "{}\n");
  auto reader = common::config_reader::NewConfigReader(files_ / "merged.config");
  auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{MessageType::BlockUnblockList});
  auto manager = NewManager({New(reader, d_, std::chrono::hours(1)), rec}, testing::ManagerSettings());
  ASSERT_TRUE(manager->Start());
  auto alert = [&](const std::string& ip) {
    messages::MessageSensorAlert a;
    a.PluginID = "modsec";
    a.AttackersIP = ip;
    a.Properties.Expiration = Now() + 300;
    rec->Send(MessageType::SensorAlert, a, "tx-stop");
  };
  alert("198.51.100.90");
  ASSERT_TRUE(rec->WaitFor(MessageType::BlockUnblockList, 1));
  alert("198.51.100.91");  // within the hour: its round waits
  manager->Stop();
  std::vector<std::string> blocked;
  for (const auto& env : rec->Of(MessageType::BlockUnblockList))
    for (const auto& b : env.Content.As<messages::BlockUnblockListMessage>()->BlockList)
      blocked.push_back(b.AttakerIP.ToString());
  EXPECT_EQ(blocked, (std::vector<std::string>{"198.51.100.90", "198.51.100.91"}));
  EXPECT_EQ(Rows("198.51.100.91"), std::vector<std::string>{"GRAY"});
}

// An unblock request takes out of the kernel sets what it deletes from the
// database, so that the two never disagree.
TEST_F(GrayListTest, UnblockRemovesRowsAndTheirSetEntries) {
  auto g = Make("");
  Row("192.0.2.50", "GRAY", Now() + 600);
  Row("192.0.2.50", "BLACK", Now() + 600);
  Row("192.0.2.50", "WHITE", Now() + 600);
  Row("192.0.2.51", "GRAY", Now() + 600);
  ASSERT_TRUE(g->ProcessUnblock("192.0.2.50", "tx-u"));
  ASSERT_TRUE(g->ProcessUnblock("192.0.2.51", "tx-u"));
  ASSERT_EQ(bus_->envs.size(), 2u);
  auto lists = [&](size_t i) {
    std::vector<std::string> out;
    EXPECT_TRUE(bus_->Msg(i).BlockList.empty());
    for (const auto& u : bus_->Msg(i).UnblockList) out.push_back(u.ListType + " " + u.AttakerIP.ToString());
    return out;
  };
  EXPECT_EQ(lists(0), (std::vector<std::string>{"GRAY 192.0.2.50", "BLACK 192.0.2.50"}));
  EXPECT_EQ(lists(1), (std::vector<std::string>{"GRAY 192.0.2.51"}));
  EXPECT_EQ(bus_->envs[0]->TxID, "tx-u");
  EXPECT_EQ(Rows("192.0.2.50"), std::vector<std::string>{"WHITE"});
  EXPECT_TRUE(Rows("192.0.2.51").empty());
}

// The whole road beside the real rules manager: an alert ends with the
// address in the gray set of the sandbox's kernel (an entry on the
// splash-screen list that it replaces leaves that set), and an unblock
// request takes it out of the gray and black sets; the sets agree with the
// rows at each step.
TEST_F(GrayListTest, AlertAndUnblockEndInTheKernelSets) {
  QTEL_REQUIRE_SANDBOX();
  protector::testing::FreshListsAndSets();
  auto& db = common::db::Instance();
  auto reader = protector::testing::StartFirewallLayer();
  auto cfg = common::config::InitFrom([](const std::string&) { return std::optional<std::string>(); })->AlertConfig;
  auto alert = alert::New(db, reader, nullptr, subsys::csf::New(),
                          std::make_shared<subsys::alertblocks::Blocks>(cfg, db.RO()), checker_, cfg);
  auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{});
  protector::testing::WithRulesManager run({New(reader, db), alert, rec});
  ASSERT_TRUE(run.Ready());
  const std::string ip = "192.0.2.20";
  auto sets = [&] { return protector::testing::SetsHolding(ip); };

  auto splash = common::db::models::NewIpListModelFromStr(ip, "GRAY_SPLASHSCREEN").value();
  splash->WithExpiration(Now() + 600);
  ASSERT_TRUE(common::db::UpsertInIpList(*db.RW(), {splash}));
  ASSERT_TRUE(run.Apply({{{Now() + 600, "GRAY_SPLASHSCREEN", *common::ip::NewPackedIPNetwork(ip), false}}, {}}));
  ASSERT_EQ(sets(), std::vector<std::string>{"qtel.ipv4.graysplashlist"});

  messages::Incident inc;
  inc.PluginID = "sv_dos";
  inc.AttackersIP = ip;
  rec->Send(MessageType::SensorIncident, std::vector<messages::Incident>{inc});
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return protector::testing::InSet("qtel.ipv4.graylist", ip); }, 60s));
  ASSERT_TRUE(run.Settled());
  EXPECT_EQ(sets(), std::vector<std::string>{"qtel.ipv4.graylist"});
  int64_t rows = -1;
  ASSERT_TRUE(db.RO()->QueryRow("SELECT count(*) FROM iplist WHERE ip = ? AND listname = 'GRAY'", ip).Scan(rows));
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(protector::testing::RowsVersusSets(), "");

  // Black-listed meanwhile by another way: the unblock request ends both.
  auto black = common::db::models::NewIpListModelFromStr(ip, "BLACK").value();
  black->WithExpiration(0);
  ASSERT_TRUE(common::db::UpsertInIpList(*db.RW(), {black}));
  ASSERT_TRUE(run.Apply({{{0, "BLACK", *common::ip::NewPackedIPNetwork(ip), false}}, {}}));
  ASSERT_EQ(sets(), (std::vector<std::string>{"qtel.ipv4.blacklist", "qtel.ipv4.graylist"}));
  rec->Send(MessageType::ClientUnblock, messages::MessageClientUnblockRequest{ip, {}});
  ASSERT_TRUE(qtel::testing::WaitUntil([&] { return sets().empty(); }, 60s)) << fmt::format("{}", sets());
  ASSERT_TRUE(run.Settled());
  EXPECT_EQ(protector::testing::RowsVersusSets(), "");
}

// Leaves the database files as an agent killed in the middle of its work
// does, with their write-ahead logs: runs only when started by the test below.
TEST(GrayListDbChild, Writer) {
  const char* dir = std::getenv("QTEL_GRAYLIST_DB_DIR");
  if (!dir) GTEST_SKIP() << "started by GrayListTest.BlocksWhileTheDatabaseCannotBeWritten only";
  common::db::Database d;
  ASSERT_TRUE(d.Init(dir, "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  ASSERT_TRUE(d.CheckWritable());
  ASSERT_EQ(write(3, "ok", 2), 2);
  for (;;) pause();
}

// The database on a small file system of its own that is read-only at start
// and later full: every alert still ends in the kernel set with its expiry
// as the entry's timeout, each unrecorded block is counted, and once the
// file system can be written again the next alert's row is written, without
// a new handle.
TEST_F(GrayListTest, BlocksWhileTheDatabaseCannotBeWritten) {
  QTEL_REQUIRE_SANDBOX();
  protector::testing::FreshListsAndSets();
  auto reader = protector::testing::StartFirewallLayer();
  qtel::testing::TempDir mnt;
  const std::string dir = mnt.path();
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m"), 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  ASSERT_TRUE(common::db::CreateSchema(dir));
  EXPECT_TRUE(qtel::testing::RunTestChildUntilReady("GrayListDbChild.Writer", {"QTEL_GRAYLIST_DB_DIR=" + dir}));
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=2m"), 0);

  // The capture is the process's: lines of tests run before this one go.
  auto& log = logger::testing::Capture::Install();
  log.Clear();
  common::db::Database db;
  ASSERT_TRUE(db.Init(dir, "quorvantel-resident.db", "quorvantel.db", "quorvantel-ipsetlists.db"));
  EXPECT_FALSE(db.CheckWritable());
  CountingUnrecorded errors;
  auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{});
  protector::testing::WithRulesManager run({New(reader, db), rec});
  ASSERT_TRUE(run.Ready());
  auto alert = [&](const std::string& ip) {
    messages::MessageSensorAlert a;
    a.PluginID = "modsec";
    a.AttackersIP = ip;
    a.Properties.Expiration = Now() + 600;
    rec->Send(MessageType::SensorAlert, a);
    EXPECT_TRUE(qtel::testing::WaitUntil([&] { return protector::testing::InSet("qtel.ipv4.graylist", ip); }, 60s))
        << ip;
  };
  auto hasRow = [&](const std::string& ip) {
    int64_t n = -1;
    EXPECT_TRUE(db.RO()->QueryRow("SELECT count(*) FROM iplist WHERE ip = ? AND listname = 'GRAY'", ip).Scan(n));
    return n == 1;
  };
  auto timeout = [](const std::string& ip) {
    auto out = qtel::testing::RunCommand({"ipset", "list", "qtel.ipv4.graylist"}).output;
    auto at = out.find("\n" + ip + " timeout ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + ip.size() + 10);
  };

  alert("192.0.2.61");
  EXPECT_EQ(errors.Unrecorded(), 1);
  EXPECT_GT(timeout("192.0.2.61"), 500);
  EXPECT_LE(timeout("192.0.2.61"), 600);

  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, "size=2m"), 0);
  alert("192.0.2.62");
  EXPECT_TRUE(hasRow("192.0.2.62"));
  EXPECT_EQ(errors.Unrecorded(), 1);
  EXPECT_TRUE(db.CheckWritable());

  // Full: every byte left taken by another file.
  {
    std::ofstream fill(dir + "/fill", std::ios::binary);
    std::string block(64 * 1024, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  alert("192.0.2.63");
  EXPECT_FALSE(hasRow("192.0.2.63"));
  EXPECT_EQ(errors.Unrecorded(), 2);
  std::filesystem::remove(dir + "/fill");
  alert("192.0.2.64");
  EXPECT_TRUE(hasRow("192.0.2.64"));
  EXPECT_EQ(errors.Unrecorded(), 2);
  ASSERT_TRUE(run.Settled());
  // Every failed write names the list, the failed commit included, once.
  auto failed = log.Find(logger::Level::Error, "Failed to store/update record in \"iplist\" table");
  EXPECT_EQ(failed.size(), 2u) << log.Dump();
  for (const auto& l : failed)
    EXPECT_TRUE(l.message.starts_with("Failed to store/update record in \"iplist\" table, for \"GRAY\" list: "))
        << l.message;
}

// The gray sets exist only while the web shield (and for the splash-screen
// list its splash screen) is on; the rows and the sets that do exist still
// agree after every change: an unblock takes the address off the black set
// too, an alert's gray entry goes in although the splash-screen entry it
// replaces has no set, and an address CSF allows leaves the black set
// before its rows go.
TEST_F(GrayListTest, WithoutTheGraySetsRowsAndTheSetsThatExistAgree) {
  QTEL_REQUIRE_SANDBOX();
  auto& db = common::db::Instance();
  auto reader = protector::testing::StartFirewallLayer();
  enum class Act { Unblock, Alert, CSFAllows };
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> absent;  // sets the configuration does not keep
    std::vector<std::string> rows;    // lists holding a row of the address
    std::vector<std::string> sets;    // the address's entries before
    Act act;
    std::vector<std::string> after;       // the sets holding it after
    std::vector<std::string> rows_after;  // and its rows' lists
  };
  const std::string ip = "203.0.113.77";
  const std::vector<Case> cases = {
      // Written out: an empty file would keep the settings that read last.
      {"web shield off: an unblock request", "CALVERNET:\n  enable: false\n",
       {"qtel.ipv4.graylist", "qtel.ipv4.graysplashlist"}, {"GRAY", "BLACK"}, {"BLACK"}, Act::Unblock, {}, {}},
      {"splash screen off: an alert replacing a splash-screen row", "CALVERNET:\n  enable: true\n",
       {"qtel.ipv4.graysplashlist"}, {"GRAY_SPLASHSCREEN"}, {}, Act::Alert, {"qtel.ipv4.graylist"}, {"GRAY"}},
      {"web shield off: CSF allows the address", "CALVERNET:\n  enable: false\n",
       {"qtel.ipv4.graylist", "qtel.ipv4.graysplashlist"}, {"GRAY", "BLACK"}, {"BLACK"}, Act::CSFAllows, {}, {}},
  };
  auto rows = [&] {
    std::vector<std::string> out;
    auto q = db.RO()->Query("SELECT listname FROM iplist WHERE ip = ? ORDER BY listname", ip);
    while (q && q->Next()) EXPECT_TRUE(q->Scan(out.emplace_back()));
    return out;
  };
  qtel::testing::TempDir csf;
  WriteFile(csf / "csf.allow", ip + "\n");
  WriteFile(csf / "csf.ignore", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protector::testing::UseMergedConfig(c.yaml);
    protector::testing::FreshListsAndSets();
    auto strategy = common::strategy::New(common::config::StrategyConfig{csf / "coop", csf / "ids", {}, {}});
    auto coop = ignore_csf_whitelisted::New(strategy, db.RW(), common::cache::csf::New({csf / "csf.allow", csf / "csf.ignore"}),
                                            100ms, 30s);
    auto rec = std::make_shared<testing::Recorder>(std::vector<MessageType>{});
    protector::testing::WithRulesManager run({New(reader, db), coop, rec});
    ASSERT_TRUE(run.Ready());
    for (const auto& set : c.absent)
      ASSERT_NE(qtel::testing::RunCommand({"ipset", "list", "-n", set}).status, 0) << set << " exists";
    for (const auto& list : c.rows) {
      auto row = common::db::models::NewIpListModelFromStr(ip, list).value();
      row->WithExpiration(Now() + 600);
      ASSERT_TRUE(common::db::UpsertInIpList(*db.RW(), {row}));
    }
    for (const auto& list : c.sets)
      ASSERT_TRUE(run.Apply({{{Now() + 600, list, *common::ip::NewPackedIPNetwork(ip), false}}, {}}));

    switch (c.act) {
      case Act::Unblock:
        rec->Send(MessageType::ClientUnblock, messages::MessageClientUnblockRequest{ip, {}});
        break;
      case Act::Alert: {
        messages::MessageSensorAlert alert;
        alert.PluginID = "modsec";
        alert.AttackersIP = ip;
        alert.Properties.Expiration = Now() + 600;
        rec->Send(MessageType::SensorAlert, alert);
        break;
      }
      case Act::CSFAllows:
        ASSERT_TRUE(strategy->Save(common::kStrategyCSFCoop));
        coop->CheckStrategy(messages::Envelope{});
        break;
    }
    ASSERT_TRUE(qtel::testing::WaitUntil(
        [&] { return protector::testing::SetsHolding(ip) == c.after && rows() == c.rows_after; }, 30s))
        << fmt::format("sets {}, rows {}", protector::testing::SetsHolding(ip), rows());
    ASSERT_TRUE(run.Settled());
    EXPECT_EQ(protector::testing::RowsVersusSets(), "");
    coop->Stop();
    coop->Wait();
  }
  protector::testing::UseMergedConfig(protector::testing::kMergedConfig);
}

}  // namespace
}  // namespace tarrowind::plugins::graylist
