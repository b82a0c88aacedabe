// The rules manager against the real ipset and iptables tools in the test
// sandbox's private namespaces, with the agent's own set model and rule set.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/peerns.h"
#include "base/testing/sandbox.h"
#include "base/testing/testutil.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/remote_lists.h"
#include "tarrowind/common/db/schema.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/config.h"
#include "tarrowind/common/firewall/ruleset/entity/all_entities.h"
#include "tarrowind/common/firewall/ruleset/ruleset.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/filesets.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/ipset/model/syncsets.h"
#include "tarrowind/common/strategy/strategy.h"
#include "tarrowind/common/whitelist/files.h"
#include "tarrowind/logger/testcapture.h"
#include "tarrowind/plugins/manager.h"
#include "tarrowind/plugins/protector/config.h"
#include "tarrowind/plugins/protector/custom_lists.h"
#include "tarrowind/plugins/protector/external_state.h"
#include "tarrowind/plugins/protector/rules_check.h"
#include "tarrowind/plugins/protector/rules_manager.h"
#include "tarrowind/plugins/protector/steps.h"
#include "tarrowind/plugins/protector/version_tracker.h"
#include "tarrowind/plugins/testing/bus.h"
#include "tarrowind/subsys/calvernet/calvernet.h"
#include "tarrowind/subsys/calvernet_mode/calvernet_mode.h"
#include "tarrowind/subsys/csf/csf.h"
#include "tarrowind/subsys/libipset/session_runner.h"
#include "tarrowind/subsys/smtp_blocking/smtp_blocking.h"

namespace tarrowind::plugins::protector {
namespace {

using common::firewall::IPv4;
using common::firewall::IPv6;
using qtel::testing::RunCommand;
using qtel::testing::Shell;
using qtel::testing::WaitUntil;
namespace libipset = common::ipset::libipset;
namespace model = common::ipset::model;

std::string Sh(const std::string& line) {
  auto r = Shell(line);
  EXPECT_EQ(r.status, 0) << line << ": " << r.output;
  return r.output;
}

// member -> timeout ("" for a set without timeouts); empty for a missing set.
std::map<std::string, std::string> Entries(const std::string& set) {
  std::map<std::string, std::string> out;
  auto r = RunCommand({"ipset", "save", set});
  if (r.status != 0) return out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string verb, name, member, word, value;
    if (!(w >> verb >> name >> member) || verb != "add") continue;
    if (w >> word >> value && word == "timeout") out[member] = value;
    else out[member] = "";
  }
  return out;
}

bool SetExists(const std::string& set) { return RunCommand({"ipset", "list", "-n", set}).status == 0; }
bool ChainExists(const std::string& chain, const char* tool = "iptables") {
  return RunCommand({tool, "-w", "-n", "-L", chain}).status == 0;
}

messages::ToBlock Block(const std::string& ip, std::string_view list, int64_t expiration, bool full = false) {
  return {expiration, std::string(list), *common::ip::NewPackedIPNetwork(ip), full};
}
messages::ToUnblock Unblock(const std::string& ip, std::string_view list) {
  return {*common::ip::NewPackedIPNetwork(ip), std::string(list)};
}

// The kernel's own ipset session, with two faults a test may ask for: a
// restore batch that takes its time (a slow or busy host), and one run, the
// next whose text holds a given part, that throws.
class SlowOrThrowingRunner : public subsys::libipset::Runner {
 public:
  static inline std::atomic<int> restoreDelayMs{0};
  static void ThrowOnNext(std::string part) {
    std::lock_guard lk(mu_);
    throwOn_ = std::move(part);
  }

  subsys::libipset::RunOutput RunIpset(const std::string& args) override {
    MaybeThrow(args);
    auto out = inner_.RunIpset(args);
    if (afterRun) afterRun(args);
    return out;
  }
  // Called with the arguments of each command once it has run: what the
  // host does meanwhile.
  static inline std::function<void(const std::string&)> afterRun;
  subsys::libipset::RunOutput RunIpsetWithStdin(int fd) override { return inner_.RunIpsetWithStdin(fd); }
  RestoreOutput RunIpsetRestoreFrom(const Reader& read) override {
    std::string lines;
    char buf[65536];
    for (size_t n; (n = read(buf, sizeof buf)) > 0;) lines.append(buf, n);
    MaybeThrow(lines);
    if (int ms = restoreDelayMs; ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return inner_.RunIpsetRestore(lines);
  }
  base::Status RunIpsetStream(const std::string& args,
                              const std::function<base::Status(std::string_view)>& on_line) override {
    MaybeThrow(args);
    base::Duration delay{};
    {
      std::lock_guard lk(mu_);
      if (args == slowArgs_) slowArgs_.clear(), delay = slowFor_;
    }
    if (delay > base::Duration::zero()) {
      slowing = true;
      std::this_thread::sleep_for(delay);
    }
    auto st = inner_.RunIpsetStream(args, on_line);
    slowing = false;
    return st;
  }
  // The next listing run with exactly these arguments starts `delay` late;
  // `slowing` is set meanwhile.
  static void SlowNext(std::string args, base::Duration delay) {
    std::lock_guard lk(mu_);
    slowArgs_ = std::move(args);
    slowFor_ = delay;
  }
  static inline std::atomic<bool> slowing{false};

 private:
  static void MaybeThrow(std::string_view text) {
    std::lock_guard lk(mu_);
    if (throwOn_.empty() || text.find(throwOn_) == std::string_view::npos) return;
    throwOn_.clear();
    throw std::runtime_error("injected fault");
  }
  static inline std::mutex mu_;
  static inline std::string throwOn_, slowArgs_;
  static inline base::Duration slowFor_{};
  subsys::libipset::SessionRunner inner_;
};

// The agent's start-up, once per test program: database, set model, firewall
// facts, SMTP blocking, ipset object and the first rule set.
class Agent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qtel::testing::SandboxActive() || ready_) return;
    libipset::InitApi(std::make_unique<SlowOrThrowingRunner>());
    dir_ = new qtel::testing::TempDir();
    ASSERT_TRUE(common::db::CreateSchema(dir_->path()));
    ASSERT_TRUE(common::db::Instance().Init(dir_->path(), "quorvantel-resident.db", "quorvantel.db",
                                            "quorvantel-ipsetlists.db"));
    qtel::testing::WriteFile(*dir_ / "merged.config", "{}\n");
    reader_ = common::config_reader::NewConfigReader(*dir_ / "merged.config");
    auto strategy = common::strategy::New(
        common::config::StrategyConfig{*dir_ / "csf_coop", *dir_ / "primary_ids", {}, {}});
    subsys::calvernet::Init(reader_, "");
    model::Init(reader_, strategy);
    model::InitEntities("");
    common::firewall::Init(reader_, "", "");
    subsys::smtp_blocking::Init(reader_, subsys::csf::New());
    ready_ = true;
  }
  void SetUp() override {
    QTEL_REQUIRE_SANDBOX();
    ASSERT_TRUE(ready_);
    Wipe();
    Sh("ipset destroy");
    std::filesystem::remove(kExternalStatePath);
    ASSERT_TRUE(State().Load());
    RefreshRuleset(base::Context::Background());
    ASSERT_TRUE(common::firewall::ruleset::CurrentRuleSet());
    ASSERT_TRUE(GetConfig().Preload(*reader_));
  }
  void TearDown() override {
    SlowOrThrowingRunner::restoreDelayMs = 0;
    SlowOrThrowingRunner::ThrowOnNext("");
    SlowOrThrowingRunner::SlowNext("", {});
    SlowOrThrowingRunner::afterRun = nullptr;
    if (ready_) Wipe();
  }
  static void Wipe() {
    for (const char* tool : {"iptables-restore", "ip6tables-restore"})
      for (const char* t : {"filter", "nat", "raw"}) {
        auto r = Shell(fmt::format("printf '*{}\\n-F\\n-X\\nCOMMIT\\n' | {} -w", t, tool));
        (void)r;
      }
  }
  common::config::ProtectorConfig Cfg() {
    common::config::ProtectorConfig c;
    c.CheckInterval = std::chrono::seconds(60);
    c.IpsetConsistencyCheckInterval = std::chrono::hours(24);
    c.ScriptExecuteTimeout = std::chrono::seconds(90);
    c.PythonBinary = "/bin/sh";
    c.RulesCheckerScript = *dir_ / "stub.sh";
    return c;
  }
  std::shared_ptr<RulesManager> Manager(bool firewallOn = true) {
    return NewRulesManager(libipset::Api(), firewallOn, std::chrono::seconds(20), reader_, Cfg());
  }
  // The agent's sets and rules as a running agent has them.
  void Build() {
    EnsureAllIPSets();
    auto st = EnsureTablesForEnabledVersions();
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(ChainExists("INPUT_quorvantel"));
  }
  // The list sets, also those the configuration does not need (the gray
  // ones want the web shield).
  static void ListSets() {
    for (const char* s : {"graylist", "graysplashlist", "blacklist", "whitelist", "whitelist.full_access"}) {
      for (const char* f : {"4", "6"})
        Sh(fmt::format("ipset list -n qtel.ipv{0}.{1} >/dev/null 2>&1 || "
                       "ipset create qtel.ipv{0}.{1} hash:net family inet{2} timeout 0",
                       f, s, f[0] == '6' ? "6" : ""));
    }
  }

  static inline bool ready_ = false;
  static inline qtel::testing::TempDir* dir_ = nullptr;
  static inline std::shared_ptr<common::config_reader::ConfigReader> reader_;
};

// --- block and unblock lists ---------------------------------------------------------

TEST_F(Agent, BlockListMovesAnAddressFromGrayToBlackAndFinalisesOnce) {
  Build();
  ListSets();
  Sh("ipset add qtel.ipv4.graylist 192.0.2.7");
  messages::BlockUnblockListMessage msg;
  const int64_t now = std::time(nullptr);
  msg.BlockList = {Block("192.0.2.7", messages::kBlack, now + 600)};
  msg.UnblockList = {Unblock("192.0.2.7", messages::kGray)};
  messages::Envelope env;
  env.Type = messages::MessageType::BlockUnblockList;
  env.Content = msg;
  std::atomic<int> calls{0};
  std::optional<base::Status> got;
  env.Finalizer = [&](base::Status st) {
    ++calls;
    got = st;
  };
  Manager()->BlockUnblockList(env);
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(got && *got);
  auto black = Entries("qtel.ipv4.blacklist");
  ASSERT_EQ(black.count("192.0.2.7"), 1u);
  const int timeout = std::stoi(black["192.0.2.7"]);
  EXPECT_GT(timeout, 590);
  EXPECT_LE(timeout, 600);
  EXPECT_TRUE(Entries("qtel.ipv4.graylist").empty());
}

// A list that blocks an address more than once leaves it with the last
// entry's timeout; when the set fills up, the failure names the line the
// list's own batch has there, counted among all its lines.
TEST_F(Agent, RepeatedBlocksInOneList) {
  Sh("ipset create qtel.ipv4.blacklist hash:net maxelem 2 timeout 0");
  ListSets();
  const int64_t now = std::time(nullptr);
  auto apply = [&](std::vector<messages::ToBlock> blocks) {
    messages::BlockUnblockListMessage msg;
    msg.BlockList = std::move(blocks);
    messages::Envelope env;
    env.Type = messages::MessageType::BlockUnblockList;
    env.Content = msg;
    std::optional<base::Status> got;
    env.Finalizer = [&](base::Status st) { got = st; };
    Manager()->BlockUnblockList(env);
    return got;
  };
  auto got = apply({Block("192.0.2.1", messages::kBlack, now + 1000), Block("192.0.2.2", messages::kBlack, now + 1000),
                    Block("192.0.2.1", messages::kBlack, now + 3000), Block("192.0.2.3", messages::kBlack, now + 1000),
                    Block("192.0.2.1", messages::kBlack, now + 2000)});
  ASSERT_TRUE(got && !*got);
  EXPECT_NE(got->error().Message().find("(line 4 of 5): Error in line 4: Hash is full"), std::string::npos)
      << got->error().Message();
  auto black = Entries("qtel.ipv4.blacklist");
  EXPECT_EQ(black.size(), 2u);
  // Applied up to the full set, with the last timeout the list gives.
  const int64_t left = black.contains("192.0.2.1") ? std::stoll(black["192.0.2.1"]) : 0;
  EXPECT_TRUE(left <= 2000 && left > 1940) << left;
}

TEST_F(Agent, BlockListCases) {
  Build();
  ListSets();
  const int64_t now = std::time(nullptr);
  struct Case {
    std::string name;
    std::vector<std::string> before;  // "set member"
    messages::BlockUnblockListMessage msg;
    std::map<std::string, std::map<std::string, std::string>> after;  // set -> entries ("*" any timeout)
  };
  const std::vector<Case> cases = {
      {"empty message", {"qtel.ipv4.graylist 192.0.2.1"}, {},
       {{"qtel.ipv4.graylist", {{"192.0.2.1", "0"}}}}},
      {"expired black entry keeps the address gray",
       {"qtel.ipv4.graylist 192.0.2.1"},
       {{Block("192.0.2.1", messages::kBlack, now - 5)}, {Unblock("192.0.2.1", messages::kGray)}},
       {{"qtel.ipv4.graylist", {{"192.0.2.1", "0"}}}, {"qtel.ipv4.blacklist", {}}}},
      {"an entry that has expired takes the address's earlier entry out",
       {"qtel.ipv4.graylist 192.0.2.5"},
       {{Block("192.0.2.5", messages::kGray, now - 5)}, {}},
       {{"qtel.ipv4.graylist", {}}}},
      {"only the failed move keeps its gray entry",
       {"qtel.ipv4.graylist 192.0.2.1", "qtel.ipv4.graysplashlist 192.0.2.2"},
       {{Block("192.0.2.1", messages::kBlack, now - 5), Block("192.0.2.2", messages::kBlack, 0)},
        {Unblock("192.0.2.1", messages::kGray), Unblock("192.0.2.2", messages::kGraySplashscreen)}},
       {{"qtel.ipv4.graylist", {{"192.0.2.1", "0"}}},
        {"qtel.ipv4.graysplashlist", {}},
        {"qtel.ipv4.blacklist", {{"192.0.2.2", "0"}}}}},
      {"white unblock leaves both allow sets",
       {"qtel.ipv4.whitelist 198.51.100.9", "qtel.ipv4.whitelist.full_access 198.51.100.9"},
       {{}, {Unblock("198.51.100.9", messages::kWhite)}},
       {{"qtel.ipv4.whitelist", {}}, {"qtel.ipv4.whitelist.full_access", {}}}},
      {"full-access allow moves the address out of the plain allow set",
       {"qtel.ipv4.whitelist 198.51.100.9"},
       {{Block("198.51.100.9", messages::kWhite, now + 3600, true)}, {}},
       {{"qtel.ipv4.whitelist", {}}, {"qtel.ipv4.whitelist.full_access", {{"198.51.100.9", "*"}}}}},
      {"an IPv6 network goes to the IPv6 set, a malformed type is skipped",
       {},
       {{Block("2001:db8:1::/64", messages::kGray, 0), Block("192.0.2.3", "PURPLE", 0),
         Block("192.0.2.4", messages::kGray, 0)},
        {}},
       {{"qtel.ipv6.graylist", {{"2001:db8:1::/64", "0"}}}, {"qtel.ipv4.graylist", {{"192.0.2.4", "0"}}}}},
  };
  auto rm = Manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* s : {"graylist", "graysplashlist", "blacklist", "whitelist", "whitelist.full_access"}) {
      Sh(fmt::format("ipset flush qtel.ipv4.{}", s));
      Sh(fmt::format("ipset flush qtel.ipv6.{}", s));
    }
    for (const auto& b : c.before) Sh("ipset add " + b);
    messages::Envelope env;
    env.Content = c.msg;
    int calls = 0;
    env.Finalizer = [&](base::Status st) {
      ++calls;
      EXPECT_TRUE(st);
    };
    rm->BlockUnblockList(env);
    EXPECT_EQ(calls, 1);
    for (const auto& [set, want] : c.after) {
      auto got = Entries(set);
      ASSERT_EQ(got.size(), want.size()) << set;
      for (const auto& [m, t] : want) {
        ASSERT_EQ(got.count(m), 1u) << set << " " << m;
        if (t != "*") {
          EXPECT_EQ(got[m], t) << set << " " << m;
        }
      }
    }
  }
}

// A set that cannot take the entry leaves the list applied in part: its
// sender must learn so before it deletes rows on the strength of it. A set
// the configuration does not keep is no such failure.
TEST_F(Agent, FullSetFailsTheListForItsSenderAnAbsentSetDoesNot) {
  Sh("ipset create qtel.ipv4.blacklist hash:net maxelem 1 timeout 0 && ipset add qtel.ipv4.blacklist 192.0.2.1");
  ListSets();
  Sh("ipset destroy qtel.ipv4.graysplashlist");
  auto apply = [&](messages::BlockUnblockListMessage msg) {
    messages::Envelope env;
    env.Content = std::move(msg);
    std::optional<base::Status> got;
    env.Finalizer = [&](base::Status st) { got = st; };
    Manager()->BlockUnblockList(env);
    return got;
  };
  auto full = apply({{Block("192.0.2.2", messages::kBlack, 0)}, {Unblock("192.0.2.1", messages::kGray)}});
  ASSERT_TRUE(full);
  ASSERT_FALSE(*full);
  EXPECT_NE(full->error().Message().find("Hash is full"), std::string::npos) << full->error().Message();
  auto absent = apply({{Block("192.0.2.3", messages::kGray, 0)}, {Unblock("192.0.2.3", messages::kGraySplashscreen)}});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(*absent) << absent->error().Message();
  EXPECT_EQ(Entries("qtel.ipv4.graylist").count("192.0.2.3"), 1u);
}

TEST_F(Agent, FirewallOffChangesNoSetAndFinalisesWithoutError) {
  Build();
  messages::Envelope env;
  env.Content = messages::BlockUnblockListMessage{{Block("192.0.2.8", messages::kBlack, 0)}, {}};
  int calls = 0;
  env.Finalizer = [&](base::Status st) {
    ++calls;
    EXPECT_TRUE(st);
  };
  Manager(false)->BlockUnblockList(env);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Entries("qtel.ipv4.blacklist").empty());
}

// The rules manager's subscriptions on a real plugin manager, without its
// start-up work.
class Subscriptions : public Plugin {
 public:
  explicit Subscriptions(std::shared_ptr<RulesManager> rm) : rm_(std::move(rm)) {}
  std::string Name() const override { return "RulesManager"; }
  base::Status Start(std::shared_ptr<Writer> bus) override {
    bus_ = std::move(bus);
    return {};
  }
  void Stop() override {}
  void Wait() override {}
  std::vector<MessageSubscriber> Subscribers() override { return rm_->Subscribers(); }
  std::shared_ptr<RulesManager> rm_;
  std::shared_ptr<Writer> bus_;
};

TEST_F(Agent, ListsSentOneAfterTheOtherApplyInThatOrder) {
  ListSets();
  auto sub = std::make_shared<Subscriptions>(Manager());
  const auto cfg = tarrowind::plugins::testing::ManagerSettings();
  plugins::Manager m({sub}, cfg);
  ASSERT_TRUE(m.Start());
  std::atomic<int> finalised{0};
  constexpr int kRounds = 30;
  // Per address: unblock, block, unblock, ...; the even addresses end with
  // a block, the odd ones one round earlier with an unblock.
  for (int round = 0; round < kRounds; ++round) {
    for (int a = 0; a < 8; ++a) {
      if (a % 2 == 1 && round == kRounds - 1) continue;
      const std::string ip = fmt::format("192.0.2.{}", 10 + a);
      messages::BlockUnblockListMessage msg;
      if (round % 2 == 1)
        msg.BlockList = {Block(ip, messages::kBlack, 0)};
      else
        msg.UnblockList = {Unblock(ip, messages::kBlack)};
      auto env = std::make_shared<messages::Envelope>();
      env->Type = messages::MessageType::BlockUnblockList;
      env->Content = msg;
      env->Finalizer = [&](base::Status) { ++finalised; };
      sub->bus_->Send(env);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return finalised >= kRounds * 8 - 4; }, std::chrono::seconds(60)));
  m.Stop();
  auto black = Entries("qtel.ipv4.blacklist");
  for (int a = 0; a < 8; ++a) {
    SCOPED_TRACE(a);
    EXPECT_EQ(black.count(fmt::format("192.0.2.{}", 10 + a)), a % 2 == 0 ? 1u : 0u);
  }
}

// Handlers of consecutive lists may start in any order; the later list wins.
TEST(OrderGateTest, LaterEnvelopeWaitsForEarlierOneAndSkipsAGapThatStaysQuiet) {
  OrderGate gate;
  std::vector<int> order;
  std::mutex mu;
  auto run = [&](uint64_t seq) {
    gate.Enter(seq, base::Context::Background());
    {
      std::lock_guard lk(mu);
      order.push_back(static_cast<int>(seq));
    }
    gate.Leave(seq);
  };
  std::thread second([&] { run(2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let 2 arrive first
  std::thread first([&] { run(1); });
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // 3 never arrives: 4 goes on its own after the quiet wait.
  const auto start = base::Clock::now();
  run(4);
  EXPECT_GE(base::Clock::now() - start, kOrderGapWait - std::chrono::milliseconds(50));
  EXPECT_EQ(order.back(), 4);
  // A late envelope of the gap is still applied, at once.
  run(3);
  EXPECT_EQ(order.back(), 3);
  // An envelope whose lifetime has ended does not wait (nor hang).
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  gate.Enter(9, ended);
  gate.Leave(9);
}

// A list refused because its lifetime ended neither goes ahead of an earlier
// list that has not arrived yet nor, by leaving, lets the lists behind it
// past that one: an earlier unblock must not land after a later block.
TEST(OrderGateTest, RefusedListKeepsTheWaitForAMissingEarlierOne) {
  OrderGate gate;
  const auto bg = base::Context::Background();
  ASSERT_TRUE(gate.Enter(1, bg));
  gate.Leave(1);
  std::vector<int> order;
  std::mutex mu;
  auto run = [&](uint64_t seq, const base::Context& ctx) {
    const bool go = gate.Enter(seq, ctx);
    if (go) {
      std::lock_guard lk(mu);
      order.push_back(static_cast<int>(seq));
    }
    gate.Leave(seq);
    return go;
  };

  // 3 waits for 2; 4 waits behind them and its lifetime ends.
  auto third = std::async(std::launch::async, [&] { return run(3, bg); });
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
  auto [ctx4, cancel4] = base::WithCancel(bg);
  auto fourth = std::async(std::launch::async, [&, ctx = ctx4] { return run(4, ctx); });
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 2; }));
  cancel4();
  EXPECT_FALSE(fourth.get());
  EXPECT_EQ(third.wait_for(kOrderGapWait / 2), std::future_status::timeout) << "3 went ahead of 2";
  EXPECT_TRUE(run(2, bg));
  EXPECT_TRUE(third.get());
  EXPECT_EQ(order, (std::vector<int>{2, 3}));

  // 6 waits for 5 and its lifetime ends: it is refused, not applied ahead.
  auto [ctx6, cancel6] = base::WithCancel(bg);
  auto sixth = std::async(std::launch::async, [&, ctx = ctx6] { return run(6, ctx); });
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
  cancel6();
  EXPECT_FALSE(sixth.get());
  EXPECT_TRUE(run(5, bg));
  // 4 and 6 are passed over: 7 does not wait for them.
  const auto start = base::Clock::now();
  EXPECT_TRUE(run(7, bg));
  EXPECT_LT(base::Clock::now() - start, kOrderGapWait / 2);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 5, 7}));
}

// Rows of two black-listed addresses: 203.0.113.7 until `expiry`,
// 203.0.113.8 for good.
bool InsertTwoBlackRows(int64_t expiry) {
  return static_cast<bool>(common::db::Instance().RW()->Exec(
      fmt::format("INSERT INTO iplist (ip, listname, expiration, network_address, netmask, version, scope) VALUES "
                  "('203.0.113.7', 'BLACK', {}, 3405803783, 4294967295, 4, 'local'), "
                  "('203.0.113.8', 'BLACK', 0, 3405803784, 4294967295, 4, 'local')",
                  expiry)));
}

// Lists dropped at shutdown leave rows whose entries never reached the set;
// the sync that the next start asks for puts them there, each with the time
// its row has left.
TEST_F(Agent, StartRefillsEntriesOfRowsThatNeverReachedTheSetWithTheirExpiry) {
  Build();
  const int64_t now = std::time(nullptr);
  auto& db = *common::db::Instance().RW();
  ASSERT_TRUE(InsertTwoBlackRows(now + 600));
  ASSERT_TRUE(Entries("qtel.ipv4.blacklist").empty());
  plugins::Manager m({Manager()}, tarrowind::plugins::testing::ManagerSettings());
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(WaitUntil([] { return Entries("qtel.ipv4.blacklist").size() == 2; }, std::chrono::seconds(60)));
  auto black = Entries("qtel.ipv4.blacklist");
  ASSERT_TRUE(black.contains("203.0.113.7"));
  const int64_t left = std::stoll(black["203.0.113.7"]);
  EXPECT_GT(left, 500);
  EXPECT_LE(left, 600);
  EXPECT_EQ(black["203.0.113.8"], "0");
  m.Stop();
  db.Exec("DELETE FROM iplist");
}

// A run killed during a refill leaves its temporary set, which no later
// refill picks up: the start removes it before anything refills, and leaves
// sets of other names.
TEST_F(Agent, StartDestroysTheTemporarySetsOfAnEarlierRunOnly) {
  Build();
  const std::string tmp = model::GetTmpIPSetName("qtel.ipv4.blacklist");
  Sh("ipset create " + tmp + " hash:net family inet maxelem 1024 timeout 0 && ipset add " + tmp + " 203.0.113.99");
  Sh("ipset create f2b-sshd hash:net");
  auto rm = Manager();
  ASSERT_TRUE(rm->Start(nullptr));
  EXPECT_FALSE(SetExists(tmp));
  EXPECT_TRUE(SetExists("f2b-sshd"));
  EXPECT_TRUE(SetExists("qtel.ipv4.blacklist"));
  rm->Stop();
  rm->Wait();
}

// Rows and a list set can agree in number and still differ: an entry a
// dropped unblock left behind, one a dropped block never added, and a time
// left that a dropped block extended. The sync the start asks for compares
// the entries themselves and refills the set.
TEST_F(Agent, StartRepairsListSetEntriesThatDifferFromTheirRowsAtEqualCounts) {
  Build();
  const int64_t now = std::time(nullptr);
  auto& db = *common::db::Instance().RW();
  ASSERT_TRUE(InsertTwoBlackRows(now + 3600));
  Sh("ipset flush qtel.ipv4.blacklist && ipset add qtel.ipv4.blacklist 203.0.113.7 timeout 60 && "
     "ipset add qtel.ipv4.blacklist 203.0.113.9 timeout 0");
  plugins::Manager m({Manager()}, tarrowind::plugins::testing::ManagerSettings());
  ASSERT_TRUE(m.Start());
  EXPECT_TRUE(WaitUntil([] { return Entries("qtel.ipv4.blacklist").contains("203.0.113.8"); },
                        std::chrono::seconds(60)));
  auto black = Entries("qtel.ipv4.blacklist");
  EXPECT_FALSE(black.contains("203.0.113.9"));
  ASSERT_TRUE(black.contains("203.0.113.7"));
  EXPECT_GT(std::stoll(black["203.0.113.7"]), 3500);
  EXPECT_EQ(black["203.0.113.8"], "0");
  m.Stop();
  db.Exec("DELETE FROM iplist");
}

// The start's comparison of a large list set with its rows takes seconds on
// a busy host. It holds no slot meanwhile, and a block that reaches the rows
// and the set while it reads them does not make the set count as different.
TEST_F(Agent, StartComparisonHoldsNoSlotAndCountsBlocksThatArriveMeanwhile) {
  using namespace std::chrono_literals;
  Build();
  auto& db = *common::db::Instance().RW();
  constexpr int kRows = 50000;
  ASSERT_TRUE(db.Exec(fmt::format(
      "INSERT INTO iplist (ip, listname, expiration, network_address, netmask, version, scope) "
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "SELECT '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || (i % 256), 'BLACK', 0, 167772160 + i, "
      "4294967295, 4, 'local' FROM n",
      kRows - 1)));
  std::string lines;
  for (int i = 0; i < kRows; ++i)
    lines += fmt::format("add qtel.ipv4.blacklist 10.{}.{}.{}\n", i / 65536, i / 256 % 256, i % 256);
  qtel::testing::WriteFile(*dir_ / "black.restore", lines);
  Sh("ipset restore -f " + *dir_ / "black.restore");

  auto& log = logger::testing::Capture::Install();
  log.Clear();
  SlowOrThrowingRunner::SlowNext("save qtel.ipv4.blacklist", 1s);
  auto rm = Manager();
  auto sync = std::async(std::launch::async, [&] { rm->SyncIpSets(messages::Envelope{}); });
  ASSERT_TRUE(WaitUntil([] { return SlowOrThrowingRunner::slowing.load(); }, 60s));
  // A block as the gray-list plugin makes it: its row, then its list.
  ASSERT_TRUE(db.Exec("INSERT INTO iplist (ip, listname, expiration, network_address, netmask, version, scope) "
                      "VALUES ('198.51.100.1', 'BLACK', 0, 3325256705, 4294967295, 4, 'local')"));
  auto block = std::async(std::launch::async, [&] {
    messages::Envelope env;
    env.Type = messages::MessageType::BlockUnblockList;
    env.Content = messages::BlockUnblockListMessage{{Block("198.51.100.1", messages::kBlack, 0)}, {}};
    rm->BlockUnblockList(env);
  });
  auto soon = base::WithTimeout(base::Context::Background(), 300ms);
  const bool slotFree = static_cast<bool>(libipset::Api()->AcquireExclusive(soon.ctx));
  if (slotFree) libipset::Api()->ReleaseExclusive();
  soon.cancel();
  EXPECT_TRUE(slotFree) << "the comparison holds the exclusive slot";
  block.get();
  sync.get();
  EXPECT_EQ(log.Count(logger::Level::Warn, "does not hold what its rows say"), 0u) << log.Dump();
  auto black = Entries("qtel.ipv4.blacklist");
  EXPECT_EQ(black.size(), static_cast<size_t>(kRows + 1));
  EXPECT_TRUE(black.contains("198.51.100.1"));
  db.Exec("DELETE FROM iplist");
}

// The quiet wait is for envelopes that never come, not for slow ones: a list
// still being applied (a script may hold the ipset slot for 90 s) is waited
// for as long as it takes, unless the waiter's time runs out or the plugin
// stops; then it is not applied at all rather than overtaking.
TEST(OrderGateTest, EarlierEnvelopeStillInsideIsWaitedForUntilItLeavesOrTheWaitEnds) {
  OrderGate gate;
  const auto bg = base::Context::Background();
  ASSERT_TRUE(gate.Enter(1, bg));
  std::atomic<bool> passed{false};
  std::thread second([&] {
    EXPECT_TRUE(gate.Enter(2, bg));
    passed = true;
    gate.Leave(2);
  });
  // Half again the quiet wait after which a missing envelope is skipped.
  std::this_thread::sleep_for(kOrderGapWait * 3 / 2);
  EXPECT_FALSE(passed) << "overtook an envelope still being applied";
  gate.Leave(1);
  second.join();
  EXPECT_TRUE(passed);

  // 4 is inside; 5 and 6 wait for it; their waits end by cancel and by stop.
  ASSERT_TRUE(gate.Enter(3, bg));
  gate.Leave(3);
  ASSERT_TRUE(gate.Enter(4, bg));
  auto [ctx, cancel] = base::WithCancel(bg);
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] { return gate.Enter(5, ctx); });
  auto stopped = std::async(std::launch::async, [&] { return gate.Enter(6, bg); });
  EXPECT_EQ(cancelled.wait_for(kOrderGapWait + std::chrono::milliseconds(500)), std::future_status::timeout);
  cancel();
  EXPECT_FALSE(cancelled.get()) << "must not overtake 4";
  gate.Leave(5);
  gate.Stop();
  EXPECT_FALSE(stopped.get());
  gate.Leave(6);
  gate.Leave(4);
  EXPECT_TRUE(gate.Enter(9, bg)) << "after a stop nothing waits, and nothing earlier is left";
  gate.Leave(9);
}

// Lists waiting right behind the one that goes in ride along with it and
// learn their outcomes from it; a gap or a list that offers no ride ends
// the row, and those behind wait their turn as before. A list whose
// lifetime ends while it waits is not applied by anyone.
TEST(OrderGateTest, ListsWaitingRightBehindRideAlongUpToAGap) {
  OrderGate gate;
  const auto bg = base::Context::Background();
  auto [ending, cancel] = base::WithCancel(bg);
  libipset::BatchBuilder lines;
  std::map<uint64_t, OrderGate::Ride> rides;
  for (uint64_t s : {2, 3, 5, 7, 10}) rides[s] = {&lines, &bg};
  rides[9] = {&lines, &ending};
  std::map<uint64_t, std::future<OrderGate::Pass>> passes;
  auto arrive = [&](uint64_t s, OrderGate::Ride* ride) {
    passes[s] = std::async(std::launch::async, [&, s, ride] { return gate.Enter(s, ride ? *ride->ctx : bg, ride); });
  };
  ASSERT_TRUE(gate.Enter(1, bg));
  for (uint64_t s : {2, 3, 5, 7}) arrive(s, &rides[s]);
  arrive(4, nullptr);  // offers no ride
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 5; }));
  auto taken = gate.TakeFollowers(1);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].seq, 2u);
  EXPECT_EQ(taken[1].seq, 3u);
  taken[0].ride->outcome = base::Fail("two's own");
  gate.Leave(1, taken);
  EXPECT_EQ(passes[2].get(), OrderGate::Pass::Carried);
  EXPECT_EQ(rides[2].outcome.error().Message(), "two's own");
  EXPECT_EQ(passes[3].get(), OrderGate::Pass::Carried);
  EXPECT_TRUE(rides[3].outcome);
  ASSERT_EQ(passes[4].get(), OrderGate::Pass::Go);
  taken = gate.TakeFollowers(4);
  ASSERT_EQ(taken.size(), 1u) << "7 is behind the gap at 6";
  EXPECT_EQ(taken[0].seq, 5u);
  gate.Leave(4, taken);
  EXPECT_EQ(passes[5].get(), OrderGate::Pass::Carried);
  ASSERT_TRUE(gate.Enter(6, bg));
  taken = gate.TakeFollowers(6);
  ASSERT_EQ(taken.size(), 1u);
  gate.Leave(6, taken);
  EXPECT_EQ(passes[7].get(), OrderGate::Pass::Carried);

  ASSERT_TRUE(gate.Enter(8, bg));
  arrive(9, &rides[9]);
  arrive(10, &rides[10]);
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 2; }));
  cancel();
  EXPECT_EQ(passes[9].get(), OrderGate::Pass::Refused);
  gate.Leave(9);
  EXPECT_TRUE(gate.TakeFollowers(8).empty());
  gate.Leave(8);
  EXPECT_EQ(passes[10].get(), OrderGate::Pass::Go);
  gate.Leave(10);
}

// Lists that wait behind a run go to ipset together in the next one, and
// each sender still learns its own list's outcome: when the joint run fails,
// the lists run again one by one, in order.
TEST_F(Agent, ListsWaitingBehindARunGoTogetherEachWithItsOwnOutcome) {
  Sh("ipset create qtel.ipv4.blacklist hash:net maxelem 2 timeout 0");
  ListSets();
  auto& log = logger::testing::Capture::Install();
  auto rm = Manager();
  const std::string started = *dir_ / "held", release = *dir_ / "release";
  uint64_t seq = 1;  // the next list's place in the bus's order
  // The lists are sent while ipset is busy with something else, and wait.
  // With `first_ahead` the first list is under way before the others come,
  // and those all go in the next run.
  auto send = [&](std::vector<messages::BlockUnblockListMessage> lists, bool first_ahead = false) {
    std::filesystem::remove(started);
    std::filesystem::remove(release);
    common::Command hold;
    hold.WithName("/bin/sh").WithArgs(
        {"-c", fmt::format("touch {}; while [ ! -e {} ]; do sleep 0.01; done", started, release)});
    std::thread busy([&] { (void)libipset::Api()->ProtectedScriptExecution(base::Context::Background(), hold); });
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(started); }));
    std::vector<std::optional<base::Status>> got(lists.size());
    std::vector<std::thread> handlers;
    for (size_t i = 0; i < lists.size(); ++i) {
      handlers.emplace_back([&, i] {
        messages::Envelope env;
        env.Type = messages::MessageType::BlockUnblockList;
        env.BusSeq = seq + i;
        env.Content = lists[i];
        env.Finalizer = [&, i](base::Status st) { got[i] = st; };
        rm->BlockUnblockList(env);
      });
      if (first_ahead && i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // All have come: the first may be applying, with those it took along.
    EXPECT_TRUE(WaitUntil([&] { return rm->ListsWaiting() >= lists.size() - 1; }));
    log.Clear();
    qtel::testing::WriteFile(release, "");
    for (auto& h : handlers) h.join();
    busy.join();
    seq += lists.size();
    return got;
  };
  auto runs = [&] { return log.Count(logger::Level::Debug, "Locked ipsetLock"); };

  auto got = send({{{Block("192.0.2.1", messages::kGray, 0)}, {}},
                   {{Block("192.0.2.2", messages::kGray, 0)}, {}},
                   {{Block("192.0.2.3", messages::kGray, 0)}, {}},
                   {{}, {Unblock("192.0.2.2", messages::kGray)}}});
  for (auto& st : got) EXPECT_TRUE(st && *st);
  EXPECT_LE(runs(), 2u) << log.Dump();
  EXPECT_EQ(Entries("qtel.ipv4.graylist"), (std::map<std::string, std::string>{{"192.0.2.1", "0"}, {"192.0.2.3", "0"}}));

  // The set takes two entries: the third list fills it; the fourth makes
  // room again for the fifth.
  got = send({{{Block("192.0.2.4", messages::kGray, 0)}, {}},
              {{Block("192.0.2.5", messages::kBlack, 0)}, {}},
              {{Block("192.0.2.6", messages::kBlack, 0)}, {}},
              {{Block("192.0.2.7", messages::kBlack, 0)}, {}},
              {{}, {Unblock("192.0.2.6", messages::kBlack)}},
              {{Block("192.0.2.8", messages::kBlack, 0)}, {}}});
  for (size_t i : {0, 1, 2, 4, 5}) EXPECT_TRUE(got[i] && *got[i]) << i << ": " << got[i]->error().Message();
  ASSERT_TRUE(got[3] && !*got[3]);
  EXPECT_NE(got[3]->error().Message().find("Hash is full"), std::string::npos) << got[3]->error().Message();
  EXPECT_EQ(log.Count(logger::Level::Warn, "applying them one by one"), 1u) << log.Dump();
  EXPECT_EQ(Entries("qtel.ipv4.blacklist"), (std::map<std::string, std::string>{{"192.0.2.5", "0"}, {"192.0.2.8", "0"}}));
  EXPECT_EQ(Entries("qtel.ipv4.graylist").count("192.0.2.4"), 1u);

  // Lists that refresh the same addresses leave each with the last list's
  // timeout, also across an unblock and a block again.
  const int64_t now = std::time(nullptr);
  got = send({{{Block("192.0.2.23", messages::kGray, 0)}, {}},
              {{Block("192.0.2.20", messages::kGray, now + 1000)}, {}},
              {{Block("192.0.2.21", messages::kGray, now + 1000)}, {}},
              {{Block("192.0.2.20", messages::kGray, now + 5000)}, {}},
              {{}, {Unblock("192.0.2.21", messages::kGray)}},
              {{Block("192.0.2.21", messages::kGray, now + 3000)}, {}},
              {{Block("192.0.2.20", messages::kGray, now + 2000)}, {}},
              {{Block("192.0.2.22", messages::kGray, now + 4000)}, {}},
              {{}, {Unblock("192.0.2.22", messages::kGray)}}},
             true);
  for (auto& st : got) EXPECT_TRUE(st && *st);
  auto gray = Entries("qtel.ipv4.graylist");
  auto near = [&](const std::string& ip, int64_t want) {
    const int64_t left = gray.contains(ip) ? std::stoll(gray[ip]) : -1;
    return left <= want && left > want - 60;
  };
  EXPECT_TRUE(near("192.0.2.20", 2000)) << gray["192.0.2.20"];
  EXPECT_TRUE(near("192.0.2.21", 3000)) << gray["192.0.2.21"];
  EXPECT_EQ(gray.count("192.0.2.22"), 0u);
}

// An apply that breaks off with an exception (the plugin manager catches it)
// reports its list and those it took along as failed, and the gate lets the
// lists after them in.
TEST_F(Agent, ListWhoseApplyThrowsIsReportedFailedAndLetsTheNextListsIn) {
  ListSets();
  auto rm = Manager();
  // Shared with the handlers, which outlive the test should the gate hang.
  struct Outcomes {
    std::mutex mu;
    std::map<uint64_t, base::Status> got;
    std::atomic<int> threw{0};
  };
  auto out = std::make_shared<Outcomes>();
  auto send = [rm, out](uint64_t seq, const std::string& ip) {
    return std::thread([rm, out, seq, ip] {
      auto life = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
      messages::Envelope env(life.ctx);
      env.Type = messages::MessageType::BlockUnblockList;
      env.BusSeq = seq;
      env.Content = messages::BlockUnblockListMessage{{Block(ip, messages::kGray, 0)}, {}};
      env.Finalizer = [out, seq](base::Status st) {
        std::lock_guard lk(out->mu);
        out->got.emplace(seq, st);
      };
      try {
        rm->BlockUnblockList(env);
      } catch (const std::runtime_error&) {
        ++out->threw;
      }
      life.cancel();
    });
  };
  auto outcomes = [out] {
    std::lock_guard lk(out->mu);
    return out->got;
  };
  // The second and third wait for the first, which takes them along.
  std::vector<std::thread> handlers;
  handlers.push_back(send(2, "192.0.2.62"));
  handlers.push_back(send(3, "192.0.2.63"));
  ASSERT_TRUE(WaitUntil([&] { return rm->ListsWaiting() == 2; }));
  SlowOrThrowingRunner::ThrowOnNext("192.0.2.61");
  handlers.push_back(send(1, "192.0.2.61"));
  const bool answered = WaitUntil([&] { return outcomes().size() == 3; }, std::chrono::seconds(5));
  EXPECT_TRUE(answered) << "lists taken along never learn their outcome";
  handlers.push_back(send(4, "192.0.2.64"));
  EXPECT_TRUE(WaitUntil([&] { return outcomes().contains(4); }));
  const auto got = outcomes();
  for (uint64_t seq : {1, 2, 3})
    EXPECT_TRUE(got.contains(seq) && !got.at(seq)) << seq << " reported applied";
  ASSERT_TRUE(got.contains(4));
  EXPECT_TRUE(got.at(4)) << got.at(4).error().Message();
  EXPECT_EQ(out->threw.load(), 1);
  EXPECT_EQ(Entries("qtel.ipv4.graylist"), (std::map<std::string, std::string>{{"192.0.2.64", "0"}}));
  for (auto& h : handlers)
    if (answered) h.join();
    else h.detach();
}

// --- shutdown and firewall off ----------------------------------------------------------

TEST_F(Agent, ShutdownRemovesRulesKeepsSetsAndFirewallOffClearsEverything) {
  Build();
  Sh("ipset add qtel.ipv4.blacklist 192.0.2.50");
  auto rm = Manager();
  rm->Stop();
  rm->Wait();
  EXPECT_FALSE(ChainExists("INPUT_quorvantel"));
  EXPECT_EQ(Entries("qtel.ipv4.blacklist").count("192.0.2.50"), 1u);

  Build();
  auto off = Manager(false);
  ASSERT_TRUE(off->Start(nullptr));
  EXPECT_FALSE(ChainExists("INPUT_quorvantel"));
  EXPECT_TRUE(Sh("ipset list -n").find("qtel.") == std::string::npos);
}

// --- periodic check -------------------------------------------------------------------------

TEST_F(Agent, PeriodicCheckRestoresWhatWasTakenAway) {
  Build();
  ASSERT_TRUE(common::db::Instance()
                  .RW()
                  ->Exec("INSERT INTO iplist (ip, listname, expiration, network_address, netmask, version, scope) "
                         "VALUES ('203.0.113.5', 'BLACK', 0, 3405803781, 4294967295, 4, 'local')"));
  Sh("ipset add qtel.ipv4.blacklist 203.0.113.5");
  struct Case {
    std::string name;
    std::string damage;
    std::function<bool()> restored;
  };
  const std::vector<Case> cases = {
      {"agent chain deleted", "iptables -w -D INPUT -j INPUT_quorvantel && iptables -w -F INPUT_quorvantel && "
                              "iptables -w -X INPUT_quorvantel",
       [] { return ChainExists("INPUT_quorvantel") &&
                   Sh("iptables -w -S INPUT").find("-j INPUT_quorvantel") != std::string::npos; }},
      {"required set flushed", "ipset flush qtel.ipv4.blacklist",
       [] { return Entries("qtel.ipv4.blacklist").count("203.0.113.5") == 1; }},
  };
  auto runner = NewRunner(libipset::Api(), std::chrono::milliseconds(300), reader_, false);
  ASSERT_TRUE(runner->Start(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sh(c.damage);
    EXPECT_TRUE(WaitUntil(c.restored, std::chrono::seconds(30)));
  }
  runner->Stop();
  runner->Wait();
  common::db::Instance().RW()->Exec("DELETE FROM iplist");
}

// A remote-list sync writes a list's rows before it brings the list's sets
// in line: a consistency check in between leaves those sets to it, and
// repairs them once no sync holds them.
TEST_F(Agent, ConsistencyCheckLeavesTheSetsOfAListBeingSyncedToTheSync) {
  Build();
  auto& rw = *common::db::Instance().RW();
  ASSERT_TRUE(common::db::SyncBlock(rw, {"192.0.2.0/24"}, 5000, {"drop"}));
  auto rm = Manager();
  rm->SyncIpSets(messages::Envelope{});
  ASSERT_EQ(Entries("qtel.ipv4.5000.id").size(), 1u);
  ASSERT_EQ(Entries("qtel.ipv4.drop.sync").count("qtel.ipv4.5000.id"), 1u);

  // The sync's database step for lists 5000 and 5001; its kernel step is
  // still to come.
  {
    model::SyncListsInFlight in_flight;
    in_flight.Add(5000);
    in_flight.Add(5001);
    ASSERT_TRUE(common::db::SyncBlock(rw, {"198.51.100.7", "203.0.113.0/24"}, 5000, {"drop"}));
    ASSERT_TRUE(common::db::SyncBlock(rw, {"198.51.100.9"}, 5001, {"drop"}));
    rm->SyncIpSets(messages::Envelope{});
    EXPECT_EQ(Entries("qtel.ipv4.5000.id").size(), 1u);
    EXPECT_EQ(Entries("qtel.ipv4.drop.sync").count("qtel.ipv4.5001.id"), 0u);
  }
  // The sync ended without its kernel step: the check repairs the sets.
  rm->SyncIpSets(messages::Envelope{});
  EXPECT_EQ(Entries("qtel.ipv4.5000.id").size(), 3u);
  EXPECT_EQ(Entries("qtel.ipv4.5001.id").size(), 1u);
  EXPECT_EQ(Entries("qtel.ipv4.drop.sync").count("qtel.ipv4.5001.id"), 1u);
  ASSERT_TRUE(rw.Exec("DELETE FROM ipsetlists.iplistrecord"));
  ASSERT_TRUE(rw.Exec("DELETE FROM ipsetlists.iplistpurpose"));
}

TEST_F(Agent, RedundantSetHeldByForeignRuleIsFlushedAndRemembered) {
  Build();
  Sh("ipset create qtel.ipv4.zzold hash:net && ipset add qtel.ipv4.zzold 192.0.2.0/24");
  Sh("iptables -w -I INPUT -m set --match-set qtel.ipv4.zzold src -j ACCEPT");
  EnsureIPSets(IPv4);
  EXPECT_TRUE(SetExists("qtel.ipv4.zzold"));
  EXPECT_TRUE(Entries("qtel.ipv4.zzold").empty());
  auto file = nlohmann::json::parse(qtel::testing::ReadFile(kExternalStatePath));
  EXPECT_EQ(file["flushed_tombstones"]["ipv4"], nlohmann::json({"qtel.ipv4.zzold"}));
  EXPECT_TRUE(file["versions"].is_object());
  EXPECT_TRUE(file["outdated_ipsets"].is_object());

  // Remembered: the next pass leaves the agent's rules alone.
  ASSERT_TRUE(EnsureTablesForEnabledVersions());
  EnsureIPSets(IPv4);
  EXPECT_TRUE(ChainExists("INPUT_quorvantel"));

  // Gone: the tombstone goes too, and the file says so.
  Sh("iptables -w -D INPUT -m set --match-set qtel.ipv4.zzold src -j ACCEPT && ipset destroy qtel.ipv4.zzold");
  EnsureIPSets(IPv4);
  file = nlohmann::json::parse(qtel::testing::ReadFile(kExternalStatePath));
  EXPECT_EQ(file["flushed_tombstones"], nlohmann::json::object());
}

// A section of the merged configuration that stops being readable: the sets
// whose enabled test reads it may still be wanted, and the rules that would
// replace the live ones cannot be built, so the check changes nothing.
TEST_F(Agent, UnreadableSectionKeepsTheRulesAndTheSetsItCannotJudge) {
  const std::string path = *dir_ / "merged.config";
  qtel::testing::WriteFile(path, "CALVERNET:\n  enable: true\n");
  RefreshRuleset(base::Context::Background());
  Build();
  ASSERT_TRUE(SetExists("qtel.ipv4.remote_proxy"));
  const std::string rules = Sh("iptables -w -S INPUT_quorvantel");

  qtel::testing::WriteFile(path, "CALVERNET:\n  enable: notabool\n");
  CheckRulesTick(base::Context::Background(), *libipset::Api(), std::chrono::seconds(60), *reader_, false);
  EXPECT_TRUE(SetExists("qtel.ipv4.remote_proxy"));
  EXPECT_EQ(Sh("iptables -w -S INPUT_quorvantel"), rules);
  EXPECT_NE(Sh("iptables -w -S INPUT").find("-j INPUT_quorvantel"), std::string::npos);
  qtel::testing::WriteFile(path, "{}\n");
}

// Port blocking in deny mode as another host sees it: port 22 is open, 8080
// is not (and is a blocked port for ALLOW mode too). A configuration that
// cannot be read changes neither, whichever pass runs; a switch to ALLOW
// mode puts its rules in place before the deny-mode ones and their sets go.
TEST_F(Agent, DenyModePortsHoldThroughUnreadableConfigurationsAndASwitchToAllow) {
  using qtel::testing::PeerNamespace;
  using namespace std::chrono_literals;
  PeerNamespace::Ensure();
  PeerNamespace::Acceptor ssh(22), closed(8080);
  const std::string path = *dir_ / "merged.config";
  qtel::testing::WriteFile(path, "FIREWALL:\n  port_blocking_mode: DENY\n  TCP_IN_IPv4: ['22']\n");
  ASSERT_TRUE(common::db::Instance().RW()->Exec("INSERT INTO blocked_port (port, proto) VALUES (8080, 'tcp')"));
  ASSERT_TRUE(GetConfig().Preload(*reader_));
  ASSERT_TRUE(RefreshRuleset(base::Context::Background()));
  Build();
  auto reachable = [](int port) { return PeerNamespace::TryConnect(port, 2s); };
  ASSERT_TRUE(reachable(22));
  ASSERT_FALSE(reachable(8080));
  const auto open = Entries("qtel.ipv4.input-ports-tcp");
  ASSERT_EQ(open.count("22"), 1u);
  const std::string chain = Sh("iptables -w -S INPUT_quorvantel_bp");

  auto& log = logger::testing::Capture::Install();
  auto rm = Manager();
  struct Case {
    std::string name;
    std::optional<std::string> yaml;  // none: the file is gone
    std::string error;
  };
  // Each keeps the settings that read last (the reader's rule), and the
  // reader says so once, as a warning naming what does not read.
  const std::string file = "configuration file " + path;
  const std::vector<Case> cases = {
      {"a port list of the wrong type", "FIREWALL:\n  port_blocking_mode: DENY\n  TCP_IN_IPv4: notalist\n",
       "Section FIREWALL of " + file + " cannot be read, its settings last read stay in force: "},
      {"a mode of the wrong type", "FIREWALL:\n  port_blocking_mode: {x: 1}\n  TCP_IN_IPv4: ['22']\n",
       "Section FIREWALL of " + file + " cannot be read, its settings last read stay in force: "},
      {"no YAML", "FIREWALL: [DENY\n", "C" + file.substr(1) + " cannot be read, the settings last read from it stay in force: yaml: "},
      {"no file", std::nullopt, "C" + file.substr(1) + " cannot be read, the settings last read from it stay in force: stat "},
      // What a writer leaves for a moment, or a panel that lost its settings.
      {"an empty file", "", "C" + file.substr(1) + " holds no settings, the settings last read from it stay in force"},
      {"only comments", "# settings follow\n\n", "C" + file.substr(1) + " holds no settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.yaml) qtel::testing::WriteFile(path, *c.yaml);
    else std::filesystem::remove(path);
    log.Clear();
    CheckRulesTick(base::Context::Background(), *libipset::Api(), std::chrono::seconds(60), *reader_, false);
    rm->UpdateRules(messages::Envelope{});
    rm->SyncIpSets(messages::Envelope{});
    EXPECT_EQ(log.Count(logger::Level::Warn, c.error), 1u) << log.Dump();
    EXPECT_EQ(log.Count(logger::Level::Error, "Failed to update ruleset"), 0u) << log.Dump();
    EXPECT_TRUE(reachable(22));
    EXPECT_FALSE(reachable(8080));
    EXPECT_EQ(Entries("qtel.ipv4.input-ports-tcp"), open);
    EXPECT_EQ(Sh("iptables -w -S INPUT_quorvantel_bp"), chain);
  }

  // The switch, with connections coming in all along. A connect is given
  // less time than the client takes to send its SYN again: a SYN turned
  // away while the switch runs counts.
  qtel::testing::WriteFile(path, "FIREWALL:\n  port_blocking_mode: ALLOW\n  TCP_IN_IPv4: ['22']\n");
  std::atomic<bool> stop = false;
  PeerNamespace::Tally to22, to8080;
  std::thread loop22([&] { to22 = PeerNamespace::ConnectUntil(22, stop, 300ms); });
  std::thread loop8080([&] { to8080 = PeerNamespace::ConnectUntil(8080, stop, 300ms); });
  std::this_thread::sleep_for(200ms);
  rm->UpdateRules(messages::Envelope{});
  std::this_thread::sleep_for(200ms);
  stop = true;
  loop22.join();
  loop8080.join();
  EXPECT_GT(to22.accepted, 0);
  EXPECT_EQ(to22.failed, 0);
  EXPECT_GT(to8080.failed, 0);
  EXPECT_EQ(to8080.accepted, 0);
  EXPECT_FALSE(SetExists("qtel.ipv4.input-ports-tcp"));
  EXPECT_NE(Sh("iptables -w -S INPUT_quorvantel_bp").find("--dport 8080"), std::string::npos);

  qtel::testing::WriteFile(path, "{}\n");
  common::db::Instance().RW()->Exec("DELETE FROM blocked_port");
}

// An open port stays open while the port sets are refilled, on a host where
// each restore batch takes a while: by the refills a configuration update
// asks for, and through a switch to ALLOW mode and back to DENY.
TEST_F(Agent, OpenPortIsNeverClosedByARefillOfThePortSets) {
  using qtel::testing::PeerNamespace;
  using namespace std::chrono_literals;
  PeerNamespace::Ensure();
  PeerNamespace::Acceptor ssh(22);
  const std::string path = *dir_ / "merged.config";
  const std::string deny = "FIREWALL:\n  port_blocking_mode: DENY\n  TCP_IN_IPv4: ['22']\n";
  qtel::testing::WriteFile(path, deny);
  ASSERT_TRUE(GetConfig().Preload(*reader_));
  ASSERT_TRUE(RefreshRuleset(base::Context::Background()));
  Build();
  ASSERT_TRUE(PeerNamespace::TryConnect(22, 2s));
  ASSERT_EQ(Entries("qtel.ipv4.input-ports-tcp").count("22"), 1u);

  SlowOrThrowingRunner::restoreDelayMs = 40;
  std::atomic<bool> stop = false;
  PeerNamespace::Tally to22;
  std::thread loop([&] { to22 = PeerNamespace::ConnectUntil(22, stop, 300ms); });
  auto rm = Manager();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RefillPortBlockingIpsets(base::Context::Background(), *libipset::Api()));
  for (const char* yaml : {"FIREWALL:\n  port_blocking_mode: ALLOW\n  TCP_IN_IPv4: ['22']\n", deny.c_str()}) {
    qtel::testing::WriteFile(path, yaml);
    rm->UpdateRules(messages::Envelope{});
  }
  stop = true;
  loop.join();
  SlowOrThrowingRunner::restoreDelayMs = 0;
  EXPECT_GT(to22.accepted, 0);
  EXPECT_EQ(to22.failed, 0);
  EXPECT_EQ(Entries("qtel.ipv4.input-ports-tcp").count("22"), 1u);
  qtel::testing::WriteFile(path, "");
}

// In ALLOW mode the exemptions of a blocked port live in a set that only a
// readable FIREWALL section says is wanted. While the section cannot be read,
// the live rules, which cannot be rebuilt, still use the set: it keeps them.
TEST_F(Agent, UnreadableFirewallSectionInAllowModeLeavesTheExemptionsOfABlockedPort) {
  const std::string path = *dir_ / "merged.config";
  qtel::testing::WriteFile(path, "FIREWALL:\n  port_blocking_mode: ALLOW\n");
  auto& rw = *common::db::Instance().RW();
  auto row = rw.Exec("INSERT INTO blocked_port (port, proto) VALUES (8080, 'tcp')");
  ASSERT_TRUE(row);
  ASSERT_TRUE(rw.Exec("INSERT INTO ignored_by_port_proto (port_proto_id, ip, network_address, netmask, version) "
                      "VALUES (?, '192.0.2.7/32', 0, 0, 4)",
                      row->last_insert_id));
  ASSERT_TRUE(GetConfig().Preload(*reader_));
  ASSERT_TRUE(RefreshRuleset(base::Context::Background()));
  Build();
  ASSERT_EQ(Entries("qtel.ipv4.ignored-by-tcp-8080").count("192.0.2.7"), 1u);

  qtel::testing::WriteFile(path, "FIREWALL:\n  port_blocking_mode: ALLOW\n  TCP_IN_IPv4: notalist\n");
  CheckRulesTick(base::Context::Background(), *libipset::Api(), std::chrono::seconds(60), *reader_, false);
  EXPECT_EQ(Entries("qtel.ipv4.ignored-by-tcp-8080").count("192.0.2.7"), 1u);
  EXPECT_NE(Sh("iptables -w -S INPUT_quorvantel_bp").find("--dport 8080"), std::string::npos);

  qtel::testing::WriteFile(path, "{}\n");
  rw.Exec("DELETE FROM ignored_by_port_proto");
  rw.Exec("DELETE FROM blocked_port");
}

// A redundant set that a rule still uses waits for the rules to be rebuilt;
// while they cannot be, it stays whole and the log says which step failed.
TEST_F(Agent, RedundantSetInUseStaysWhileTheRulesCannotBeRebuilt) {
  Build();
  Sh("ipset create qtel.ipv4.zzold hash:net && ipset add qtel.ipv4.zzold 192.0.2.9");
  Sh("iptables -w -A INPUT -m set --match-set qtel.ipv4.zzold src -j ACCEPT");
  // A web-shield mode that does not read: no rule set can be built. (A
  // section that does not read would stand at its last value.)
  const std::string mode(subsys::calvernet_mode::kModeFile);
  qtel::testing::WriteFile(mode, "no such mode\n");
  auto& log = logger::testing::Capture::Install();
  log.Clear();
  CheckRulesTick(base::Context::Background(), *libipset::Api(), std::chrono::seconds(60), *reader_, false);
  EXPECT_EQ(Entries("qtel.ipv4.zzold").count("192.0.2.9"), 1u);
  EXPECT_EQ(log.Count(logger::Level::Error, "Failed to rebuild firewall rules before reclaiming redundant ipsets"), 1u)
      << log.Dump();
  EXPECT_EQ(log.Count(logger::Level::Error, "Failed to clear firewall"), 0u) << log.Dump();
  std::filesystem::remove(mode);
  Sh("iptables -w -D INPUT -m set --match-set qtel.ipv4.zzold src -j ACCEPT");
  Sh("ipset destroy qtel.ipv4.zzold");
}

// A redundant set a rule still used is destroyed once the rules are rebuilt
// without it, also when the kernel lets go of it a moment after the rebuild
// (as with iptables-nft; here another rule that used it goes right after
// the first destroy that follows the rebuild).
TEST_F(Agent, RedundantSetTheKernelLetsGoOfAMomentAfterTheRebuildIsDestroyed) {
  Build();
  Sh("ipset create qtel.ipv4.zzold hash:net && ipset add qtel.ipv4.zzold 192.0.2.9");
  const std::string rule = "INPUT -m set --match-set qtel.ipv4.zzold src -j ACCEPT";
  Sh("iptables -w -A " + rule);
  int destroys = 0;
  SlowOrThrowingRunner::afterRun = [&](const std::string& args) {
    if (args == "destroy qtel.ipv4.zzold" && ++destroys == 2) Sh("iptables -w -D " + rule);
  };
  CheckRulesTick(base::Context::Background(), *libipset::Api(), std::chrono::seconds(60), *reader_, false);
  SlowOrThrowingRunner::afterRun = nullptr;
  EXPECT_GE(destroys, 2);
  EXPECT_FALSE(SetExists("qtel.ipv4.zzold"));
  EXPECT_FALSE(State().IsTombstoned(IPv4, "qtel.ipv4.zzold"));
}

// Another program's chain jumps to the agent's: reclaiming a set no rule
// uses must not tear the rules down (and fail on that chain) at every check.
TEST_F(Agent, ForeignJumpToAnAgentChainLeavesTheRulesInPlaceWhenASetIsReclaimed) {
  Build();
  Sh("iptables -w -N foreign && iptables -w -A foreign -j INPUT_quorvantel");
  Sh("ipset create qtel.ipv4.zzold hash:net");
  auto& log = logger::testing::Capture::Install();
  log.Clear();
  CheckRulesTick(base::Context::Background(), *libipset::Api(), std::chrono::seconds(60), *reader_, false);
  EXPECT_FALSE(SetExists("qtel.ipv4.zzold"));
  EXPECT_EQ(log.Count(logger::Level::Info, "Clearing firewall for"), 0u) << log.Dump();
  EXPECT_NE(Sh("iptables -w -S INPUT").find("-j INPUT_quorvantel"), std::string::npos);
}

// A fresh host: the maker's servers have not delivered the static allow-list
// files yet and the configuration sets no port-blocking mode.
TEST_F(Agent, SetsWhoseSourcesAreNotThereYetStartEmptyAndFillAtTheNextPass) {
  auto& log = logger::testing::Capture::Install();
  std::filesystem::remove_all("/var/quorvantel/files");
  const auto versions = common::firewall::GetEnabledVersions();
  auto name = [](Protocol p, const char* kind) { return fmt::format("qtel.{}.{}", p.AsVersionString(), kind); };
  const char* kinds[] = {"whitelist.static", "qtel_whitelist.static", "no-redirect-port"};

  log.Clear();
  EnsureAllIPSets();
  EXPECT_TRUE(RefillPortBlockingIpsets(base::Context::Background(), *libipset::Api()));
  for (auto p : versions)
    for (const char* kind : kinds) {
      EXPECT_TRUE(SetExists(name(p, kind))) << name(p, kind);
      EXPECT_TRUE(Entries(name(p, kind)).empty()) << name(p, kind);
    }
  EXPECT_EQ(log.Count(logger::Level::Info, "Failed to create ipsets"), 0u) << log.Dump();
  for (auto level : {logger::Level::Warn, logger::Level::Error})
    for (const char* part : {"description.json", "no-redirect", "port blocking mode", "Can't reset"})
      EXPECT_EQ(log.Count(level, part), 0u) << part << "\n" << log.Dump();

  // The files arrive, and port blocking closes a port the web shield serves.
  const std::string dir = common::whitelist::kGlobalWhitelistDir;
  std::filesystem::create_directories(dir);
  qtel::testing::WriteFile(dir + "/description.json",
                           R"({"items":[{"name":"quorvantel.txt"},{"name":"cdn.txt","groups":["proxy"]}]})");
  qtel::testing::WriteFile(dir + "/quorvantel.txt", "198.51.100.1\n2001:db8:f::/48\n");
  qtel::testing::WriteFile(dir + "/cdn.txt", "192.0.2.0/24\n2001:db8:c::/48\n");
  qtel::testing::WriteFile(*dir_ / "merged.config", "FIREWALL:\n  port_blocking_mode: ALLOW\n");
  ASSERT_TRUE(common::db::Instance().RW()->Exec("INSERT INTO blocked_port (port, proto) VALUES (443, 'tcp')"));
  EnsureAllIPSets();
  for (auto p : versions) {
    const bool v4 = p == IPv4;
    EXPECT_EQ(Entries(name(p, "whitelist.static")).count(v4 ? "192.0.2.0/24" : "2001:db8:c::/48"), 1u);
    EXPECT_EQ(Entries(name(p, "qtel_whitelist.static")).count(v4 ? "198.51.100.1" : "2001:db8:f::/48"), 1u);
    EXPECT_EQ(Entries(name(p, "no-redirect-port")).count("443"), 1u);
  }

  // An index that is no JSON is still an error: the set it cannot fill is
  // reported and the others keep their entries.
  qtel::testing::WriteFile(dir + "/description.json", "{");
  Sh("ipset destroy qtel.ipv4.whitelist.static");
  log.Clear();
  EnsureIPSets(IPv4);
  EXPECT_EQ(log.Count(logger::Level::Info, "Failed to create ipsets: qtel.ipv4.whitelist.static"), 1u) << log.Dump();
  EXPECT_GE(log.Count(logger::Level::Error, "Failed to load description.json: failed to parse description.json"), 1u)
      << log.Dump();
  EXPECT_EQ(Entries("qtel.ipv4.qtel_whitelist.static").count("198.51.100.1"), 1u);

  std::filesystem::remove_all("/var/quorvantel/files");
  qtel::testing::WriteFile(*dir_ / "merged.config", "{}\n");
  common::db::Instance().RW()->Exec("DELETE FROM blocked_port");
}

// --- the rules-checker script ----------------------------------------------------------------

TEST_F(Agent, ScriptRunsUnderTheIpsetMutexAndHandlersStopWaitingForIt) {
  const std::string args = *dir_ / "args", release = *dir_ / "release";
  std::filesystem::remove(args);
  std::filesystem::remove(release);
  qtel::testing::WriteFile(Cfg().RulesCheckerScript,
                           fmt::format("echo \"$@\" >> {}\nwhile [ ! -e {} ]; do sleep 0.05; done\n", args, release));
  Sh("ipset create probe hash:net");
  // The script's settings are process-wide and set when a rules manager is
  // built; this test may be the first of its process.
  const auto cfg = Cfg();
  SetScriptSettings({cfg.PythonBinary, cfg.RulesCheckerScript, cfg.ScriptExecuteTimeout});
  std::thread check([&] {
    CheckRulesTick(base::Context::Background(), *libipset::Api(), std::chrono::seconds(60), *reader_, true);
  });
  ASSERT_TRUE(WaitUntil([&] { return qtel::testing::ReadFile(args) == "recreate\n"; }));
  std::atomic<bool> applied{false};
  std::thread batch([&] {
    libipset::BatchBuilder b;
    b.AddItem("probe", "192.0.2.99", 0);
    EXPECT_TRUE(libipset::Api()->ExecuteBatch(b));
    applied = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(applied.load()) << "a batch ran while the script held the ipset mutex";
  qtel::testing::WriteFile(release, "");
  check.join();
  batch.join();
  EXPECT_EQ(Entries("probe").count("192.0.2.99"), 1u);

  // Handlers: the caller's deadline and the plugin's stop each end the wait.
  std::filesystem::remove(release);
  auto rm = Manager();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto st = rm->CheckRules(ctx, {"ipsets-consistent"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "timout for execute [ipsets-consistent]");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rm->Stop();
  });
  st = rm->CheckRules(base::Context::Background(), {"strategy-change"});
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "[strategy-change] execution stopped by exit condition");
}

// --- custom lists ------------------------------------------------------------------------------

TEST_F(Agent, CustomListFileFillsAndEmptiesTheCustomSet) {
  auto w = std::make_shared<CustomListsWatcher>(libipset::Api(), true, std::chrono::milliseconds(200));
  ASSERT_TRUE(w->Start(nullptr));
  const std::string dir = model::CustomListDirectory("whitelist");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_directory(dir); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watch is added after the directories
  qtel::testing::WriteFile(dir + "/ours.txt", "198.51.100.0/24 # office\n");
  qtel::testing::WriteFile(dir + "/notes.md", "203.0.113.1\n");
  EXPECT_TRUE(WaitUntil([] {
    auto e = Entries("qtel.ipv4.whitelist.custom");
    return e.size() == 1 && e.count("198.51.100.0/24");
  }));
  std::filesystem::remove(dir + "/ours.txt");
  EXPECT_TRUE(WaitUntil([] { return SetExists("qtel.ipv4.whitelist.custom") && Entries("qtel.ipv4.whitelist.custom").empty(); }));
  w->Stop();
  w->Wait();
  std::filesystem::remove(dir + "/notes.md");
}

// A custom-list refill that breaks off with an exception gives the
// exclusive slot back: the next holder (here the next refill) goes on.
TEST_F(Agent, CustomListRefillThatThrowsGivesTheExclusiveSlotBack) {
  auto w = std::make_shared<CustomListsWatcher>(libipset::Api(), true, std::chrono::milliseconds(200));
  const std::string file = model::CustomListDirectory("whitelist") + "/ours.txt";
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  qtel::testing::WriteFile(file, "198.51.100.77\n");
  SlowOrThrowingRunner::ThrowOnNext("198.51.100.77");
  EXPECT_THROW(w->UpdateCustomLists(messages::Envelope{}), std::runtime_error);
  auto soon = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  w->UpdateCustomLists(messages::Envelope(soon.ctx));
  soon.cancel();
  EXPECT_EQ(Entries("qtel.ipv4.whitelist.custom"), (std::map<std::string, std::string>{{"198.51.100.77", "0"}}));
  std::filesystem::remove(file);
}

// A files update refills through a temporary set over several commands and
// so waits for the exclusive slot, as a sync's refill of the same set does.
TEST_F(Agent, FilesUpdateRefillsOnlyOnceTheExclusiveSlotIsFree) {
  const std::string files = *dir_ / "static-files";
  std::filesystem::create_directories(files);
  qtel::testing::WriteFile(files + "/description.json", R"({"items":[{"name":"a.txt"}]})");
  qtel::testing::WriteFile(files + "/a.txt", "192.0.2.1\n198.51.100.0/24\n");
  auto cfg = Cfg();
  cfg.GlobalWhitelistDirPath = files;
  auto rm = NewRulesManager(libipset::Api(), true, std::chrono::seconds(20), reader_, cfg);
  messages::Envelope env;
  env.Type = messages::MessageType::FilesUpdated;
  env.Content = messages::MessageFilesUpdated{"static-whitelist"};

  ASSERT_TRUE(libipset::Api()->AcquireExclusive(base::Context::Background()));
  auto handled = std::async(std::launch::async, [&] { rm->FilesUpdatedIpsets(env); });
  EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(SetExists("qtel.ipv4.whitelist.static"));
  libipset::Api()->ReleaseExclusive();
  handled.get();
  EXPECT_EQ(Entries("qtel.ipv4.whitelist.static"),
            (std::map<std::string, std::string>{{"192.0.2.1", "0"}, {"198.51.100.0/24", "0"}}));
}

// --- external state ------------------------------------------------------------------------------

TEST(ExternalStateTest, LoadFollowsTheFile) {
  qtel::testing::TempDir dir;
  ExternalState s(dir / "state.json");
  EXPECT_TRUE(s.Load());
  EXPECT_FALSE(s.AnyInOutdatedIpsets());
  struct Case {
    std::string file;
    bool ok;
    bool outdated;
  };
  const std::vector<Case> cases = {
      {R"({"outdated_ipsets": {"ipv4": ["qtel.ipv4.graylist"]}})", true, true},
      {R"({"outdated_ipsets": {}})", true, false},  // the dropped key is dropped here too
      {R"({"outdated_ipsets": {"IPv6": ["x"]}})", true, true},
      {R"({"outdated_ipsets": {"ipv4": []}})", true, false},
      {R"({"outdated_ipsets": {"ipv5": ["x"]}})", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    qtel::testing::WriteFile(dir / "state.json", c.file);
    auto st = s.Load();
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (c.file.find("ipv5") != std::string::npos) {
      EXPECT_EQ(st.error().Message(), "invalid protocol value: ipv5");
    }
    if (c.ok) {
      EXPECT_EQ(s.AnyInOutdatedIpsets(), c.outdated);
    }
  }
}

TEST(ExternalStateTest, SaveKeepsWhatTheScriptWroteAndCreatesTheFile) {
  qtel::testing::TempDir dir;
  const std::string path = dir / "sub/state.json";
  ExternalState s(path);
  ASSERT_TRUE(s.Load());
  ASSERT_TRUE(s.MarkTombstoned(IPv4, {"qtel.ipv4.a"}));
  auto j = nlohmann::json::parse(qtel::testing::ReadFile(path));
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"flushed_tombstones": {"ipv4": ["qtel.ipv4.a"]}, "outdated_ipsets": {}, "versions": {}})"));
  // What the script wrote since our load survives our save.
  qtel::testing::WriteFile(path, R"({"extra": [1], "outdated_ipsets": {"ipv6": ["x"]}, "versions": {"ipv4": {"errors": 2}}})");
  ASSERT_TRUE(s.MarkTombstoned(IPv4, {"qtel.ipv4.a", "qtel.ipv4.b"}));
  j = nlohmann::json::parse(qtel::testing::ReadFile(path));
  EXPECT_EQ(j["extra"], nlohmann::json({1}));
  EXPECT_EQ(j["outdated_ipsets"]["ipv6"], nlohmann::json({"x"}));
  EXPECT_EQ(j["versions"]["ipv4"]["errors"], 2);
  EXPECT_EQ(j["flushed_tombstones"]["ipv4"], nlohmann::json({"qtel.ipv4.a", "qtel.ipv4.b"}));
  // Marking known names again writes nothing.
  qtel::testing::WriteFile(path, "{}");
  ASSERT_TRUE(s.MarkTombstoned(IPv4, {"qtel.ipv4.b"}));
  EXPECT_EQ(qtel::testing::ReadFile(path), "{}");
}

// The directory also holds the databases: a mode the administrator narrowed
// stays, and only a directory the save makes gets 0755.
TEST(ExternalStateTest, SaveLeavesTheModeOfAnExistingDirectory) {
  qtel::testing::TempDir dir;
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const auto old_mask = ::umask(022);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  ExternalState s(dir / "new/state.json");
  ASSERT_TRUE(s.MarkTombstoned(IPv4, {"qtel.ipv4.a"}));
  EXPECT_EQ(mode(dir.path()), 0700u);
  EXPECT_EQ(mode(dir / "new"), 0755u);
  ASSERT_EQ(::chmod((dir / "new").c_str(), 0750), 0);
  ASSERT_TRUE(s.MarkTombstoned(IPv4, {"qtel.ipv4.b"}));
  EXPECT_EQ(mode(dir / "new"), 0750u);
  ::umask(old_mask);
}

// Nesting no state needs (200 KB of brackets) neither loads nor is written
// back: the save replaces it with the agent's own keys instead of
// overflowing the stack.
TEST(ExternalStateTest, NestingTooDeepIsRefusedAndReplaced) {
  qtel::testing::TempDir dir;
  const std::string path = dir / "state.json";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  qtel::testing::WriteFile(path, R"({"versions": {"ipv4": )" + deep + R"(}, "extra": )" + deep + "}");
  ExternalState s(path);
  auto st = s.Load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to decode " + path + ": json: exceeded max depth");
  ASSERT_TRUE(s.MarkTombstoned(IPv4, {"qtel.ipv4.a"}));
  EXPECT_EQ(nlohmann::json::parse(qtel::testing::ReadFile(path)),
            nlohmann::json::parse(R"({"flushed_tombstones": {"ipv4": ["qtel.ipv4.a"]}})"));
}

// A writer that behaves as the script must: lock, read, change, rename.
TEST(ExternalStateTest, ConcurrentWriterLosesNothingAndReadersNeverSeeAHalfFile) {
  qtel::testing::TempDir dir;
  const std::string path = dir / "state.json";
  ExternalState s(path);
  ASSERT_TRUE(s.Load());
  constexpr int kRounds = 150;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread script([&] {
    for (int i = 0; i < kRounds; ++i) {
      int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      nlohmann::json j = nlohmann::json::object();
      if (std::filesystem::exists(path)) j = nlohmann::json::parse(qtel::testing::ReadFile(path));
      j["script"][std::to_string(i)] = i;
      qtel::testing::WriteFile(path + ".script", j.dump());
      std::filesystem::rename(path + ".script", path);
      ::close(fd);
    }
  });
  std::thread reader([&] {
    while (!stop) {
      if (!std::filesystem::exists(path)) continue;
      auto text = qtel::testing::ReadFile(path);
      if (nlohmann::json::parse(text, nullptr, false).is_discarded()) ++bad;
    }
  });
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(s.MarkTombstoned(IPv6, {fmt::format("qtel.ipv6.t{}", i)}));
  script.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  auto j = nlohmann::json::parse(qtel::testing::ReadFile(path));
  EXPECT_EQ(j["script"].size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(j["flushed_tombstones"]["ipv6"].size(), static_cast<size_t>(kRounds));
}

TEST(ExternalStateTest, ReconcileKeepsOnlyExistingRedundantTombstones) {
  qtel::testing::TempDir dir;
  ExternalState s(dir / "state.json");
  ASSERT_TRUE(s.Load());
  ASSERT_TRUE(s.MarkTombstoned(IPv4, {"a", "b", "c"}));
  EXPECT_FALSE(s.ReconcileTombstones(IPv4, {"a", "b", "c"}, {}));
  EXPECT_TRUE(s.ReconcileTombstones(IPv4, {"a", "b"}, {"b"}));
  EXPECT_TRUE(s.IsTombstoned(IPv4, "a"));
  EXPECT_FALSE(s.IsTombstoned(IPv4, "b"));
  EXPECT_TRUE(s.ReconcileTombstones(IPv4, {}, {}));
  EXPECT_TRUE(s.Tombstones().empty());
}

// --- version tracker ----------------------------------------------------------------------------------

TEST(VersionTrackerTest, OnlyIPv6IsSkippedAfterTenFailuresForAnHour) {
  auto now = std::chrono::system_clock::now();
  VersionTracker t([&] { return now; });
  for (int i = 0; i < 9; ++i) t.RecordError(IPv6);
  EXPECT_TRUE(t.ShouldAttempt(IPv6));
  t.RecordSuccess(IPv6);
  EXPECT_EQ(t.ConsecutiveErrors(IPv6), 0);
  for (int i = 0; i < 10; ++i) t.RecordError(IPv6);
  EXPECT_FALSE(t.ShouldAttempt(IPv6));
  for (int i = 0; i < 50; ++i) t.RecordError(IPv4);
  EXPECT_TRUE(t.ShouldAttempt(IPv4));
  now += std::chrono::minutes(61);
  EXPECT_TRUE(t.ShouldAttempt(IPv6));
  t.RecordError(IPv6);  // the one attempt after the hour fails: off again
  EXPECT_EQ(t.ConsecutiveErrors(IPv6), 11);
  EXPECT_FALSE(t.ShouldAttempt(IPv6));
  now += std::chrono::minutes(61);
  t.RecordSuccess(IPv6);
  EXPECT_TRUE(t.ShouldAttempt(IPv6));
}

TEST_F(Agent, TableStepSkipsIPv6WhileTheTrackerSaysSo) {
  auto versions = common::firewall::GetEnabledVersions();
  if (versions.size() < 2) GTEST_SKIP() << "IPv6 is disabled in this kernel";
  for (int i = 0; i < 10; ++i) Tracker().RecordError(IPv6);
  EnsureAllIPSets();
  EXPECT_TRUE(EnsureTablesForEnabledVersions());
  EXPECT_TRUE(ChainExists("INPUT_quorvantel"));
  EXPECT_FALSE(ChainExists("INPUT_quorvantel", "ip6tables"));
  Tracker().RecordSuccess(IPv6);
  EXPECT_TRUE(EnsureTablesForEnabledVersions());
  EXPECT_TRUE(ChainExists("INPUT_quorvantel", "ip6tables"));
}

// --- configuration snapshot ------------------------------------------------------------------------------

TEST_F(Agent, SnapshotNoticesOnlyWhatShapesTheRules) {
  struct Case {
    std::string name;
    std::string yaml;
    bool changed, refill;
  };
  const std::vector<Case> cases = {
      {"same values", "{}\n", false, false},
      {"device set", "NETWORK_INTERFACE:\n  eth_device: eth0\n", true, false},
      {"same device again", "NETWORK_INTERFACE:\n  eth_device: eth0\n", false, false},
      {"port added", "NETWORK_INTERFACE:\n  eth_device: eth0\nFIREWALL:\n  TCP_IN_IPv4: ['22', '80']\n", false, true},
      {"ports reordered",
       "NETWORK_INTERFACE:\n  eth_device: eth0\nFIREWALL:\n  TCP_IN_IPv4: ['80', '22']\n", false, true},
      {"DoS on", "NETWORK_INTERFACE:\n  eth_device: eth0\nFIREWALL:\n  TCP_IN_IPv4: ['80', '22']\nDOS:\n  enabled: true\n",
       true, false},
      {"enhanced DoS on as well",
       "NETWORK_INTERFACE:\n  eth_device: eth0\nFIREWALL:\n  TCP_IN_IPv4: ['80', '22']\nDOS:\n  enabled: true\n"
       "ENHANCED_DOS:\n  enabled: true\n",
       false, false},
  };
  auto& cfg = GetConfig();
  const std::string path = *dir_ / "merged.config";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qtel::testing::WriteFile(path, c.yaml);
    auto r = common::config_reader::NewConfigReader(path);
    auto changed = cfg.ConfigIsChanged(*r);
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_EQ(*changed, c.changed);
    auto refill = cfg.NeedToRefillBlockedPorts(*r);
    ASSERT_TRUE(refill);
    EXPECT_EQ(*refill, c.refill);
  }
  // An unreadable section is an error and keeps the stored values.
  qtel::testing::WriteFile(path, "DOS:\n  enabled: [1]\n");
  auto bad = common::config_reader::NewConfigReader(path);
  EXPECT_FALSE(cfg.ConfigIsChanged(*bad));
  qtel::testing::WriteFile(path, "{}\n");
  auto empty = common::config_reader::NewConfigReader(path);
  EXPECT_TRUE(cfg.ConfigIsChanged(*empty).value_or(false));  // back to no device and no DoS

  // Port blocking switched off by a configuration that reads is said as a
  // warning; a change between the two modes that block is not.
  auto& log = logger::testing::Capture::Install();
  const struct {
    const char* mode;
    bool warned;
  } modes[] = {{"DENY", false}, {"ALLOW", false}, {"deny", true}, {"DENY", false}, {"", true}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    log.Clear();
    qtel::testing::WriteFile(path, fmt::format("FIREWALL:\n  port_blocking_mode: '{}'\n", m.mode));
    ASSERT_TRUE(cfg.ConfigIsChanged(*common::config_reader::NewConfigReader(path)));
    EXPECT_EQ(log.Count(logger::Level::Warn, "Port blocking is switched off by the configuration"), m.warned ? 1u : 0u)
        << log.Dump();
  }
}

// --- handlers ------------------------------------------------------------------------------------------------

TEST_F(Agent, UnchangedConfigurationUpdateStillFinalisesWithoutError) {
  auto rm = Manager();
  messages::Envelope env;
  int calls = 0;
  env.Finalizer = [&](base::Status st) {
    ++calls;
    EXPECT_TRUE(st);
  };
  rm->UpdateRules(env);
  EXPECT_EQ(calls, 1);
}

TEST_F(Agent, StrategyChangeToPrimaryRunsAFullSyncOnlyFromUnknownOrCoop) {
  auto rm = Manager();
  messages::Envelope env;
  env.Content = common::StrategyType(common::kStrategyPrimaryIDS);
  rm->UpdateStrategy(env);  // from UNKNOWN: rebuild and sync build everything
  EXPECT_EQ(rm->LastStrategy(), common::kStrategyPrimaryIDS);
  EXPECT_TRUE(ChainExists("INPUT_quorvantel"));
  EXPECT_TRUE(SetExists("qtel.ipv4.blacklist"));
  auto off = Manager(false);
  off->UpdateStrategy(env);
  EXPECT_EQ(off->LastStrategy(), common::kStrategyUnknown);
}

// --- runner ------------------------------------------------------------------------------------------------------

TEST(RunnerTest, SignalsRunOneTickEachAndStopEndsARunningTick) {
  std::atomic<int> ticks{0};
  std::atomic<bool> block{true}, cancelled{false};
  auto r = scriptrunner::NewRunner();
  r->WithID("T").WithTickerDuration(base::Duration::zero()).WithSignalBasedOn({messages::MessageType::RecreateRules});
  r->WithOnTickFn([&](const base::Context& ctx) {
    ++ticks;
    while (block && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ctx.Done()) cancelled = true;
    return base::Duration::zero();
  });
  ASSERT_TRUE(r->Start(nullptr));
  EXPECT_EQ(r->Name(), "T Runner");
  auto subs = r->Subscribers();
  ASSERT_EQ(subs.size(), 1u);
  std::thread first([&] { subs[0].Callback(messages::Envelope{}); });
  ASSERT_TRUE(WaitUntil([&] { return ticks == 1; }));
  std::thread a([&] { subs[0].Callback(messages::Envelope{}); });
  std::thread b([&] { subs[0].Callback(messages::Envelope{}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ticks.load(), 1);  // no periodic tick, the two signals wait
  block = false;
  first.join();
  a.join();
  b.join();
  EXPECT_TRUE(WaitUntil([&] { return ticks == 3; }));
  block = true;
  std::thread c([&] { subs[0].Callback(messages::Envelope{}); });
  ASSERT_TRUE(WaitUntil([&] { return ticks == 4; }));
  c.join();
  // A signal whose envelope's lifetime has already ended returns at once.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  subs[0].Callback(messages::Envelope(ended));
  r->Stop();
  r->Wait();
  EXPECT_TRUE(cancelled.load());
}

}  // namespace
}  // namespace tarrowind::plugins::protector
