#include "tarrowind/common/firewall/ruleset/ops.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/live_test_support.h"
#include "tarrowind/common/firewall/variant_test_support.h"
#include "tarrowind/common/host_fixture.h"

namespace tarrowind::common::firewall::ruleset {
namespace {

using backend::Rule;
using rules::FirewallRule;
using testing::ChainLines;
using testing::FixedEntity;
using testing::NormalisedSave;
using testing::Restore;

Config OpsConfig() {
  Config c;
  c.PortBlockingMode = "ALLOW";
  c.DOSEnabled = true;
  c.SkipDevices = {"lo"};
  return c;
}

std::shared_ptr<RuleSet> MakeRuleSet(Config cfg, std::vector<EntityPtr> entities = {}) {
  auto rs = std::make_shared<RuleSet>(std::make_shared<const Config>(std::move(cfg)));
  rs->AddEntities(entities);
  return rs;
}

EntityPtr Drops() {
  return std::make_shared<FixedEntity>(
      true, std::vector<FirewallRule>{rules::NewFirewallRule({"-p", "tcp", "-m", "tcp", "--dport", "23", "-j", "DROP"}),
                                      rules::NewFirewallRule({"-j", "quorvantel_log_bl"}).WithPriority(10),
                                      rules::NewFirewallRule({"-j", "ACCEPT"})
                                          .WithChain(rules::kOutputChain)
                                          .WithPriority(5)});
}

// Lines of the save output that name one of the agent's chains.
std::vector<std::string> AgentLines(const std::string& save) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < save.size()) {
    size_t nl = save.find('\n', start);
    std::string line = save.substr(start, nl - start);
    start = nl + 1;
    if (line.find("quorvantel") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The agent's chains and the state it leaves, with the real tools of each
// variant, in the sandbox's network namespace.
class Ops : public VariantTest {
 protected:
  void SetUp() override {
    VariantTest::SetUp();
    if (IsSkipped()) return;
    Init(nullptr, "", "");
    ForgetVerifiedStates();
    b_ = std::make_unique<backend::IptablesBackend>(GetParam());
    for (Protocol p : {IPv4, IPv6}) Wipe(p);
  }
  void TearDown() override {
    if (b_)
      for (Protocol p : {IPv4, IPv6}) Wipe(p);
  }
  // Empties every table of the variant.
  void Wipe(Protocol p) {
    for (const char* t : {"filter", "nat", "raw"})
      Restore(p, GetParam(), fmt::format("*{}\n-F\n-X\nCOMMIT\n", t));
  }
  std::string Save(Protocol p = IPv4) { return NormalisedSave(p, GetParam()); }
  backend::RulesStatus Ensure(const RuleSet& rs, Protocol p = IPv4, const PreRulesHook& hook = nullptr) {
    auto st = EnsureTablesWithHook(p, rs, *b_, hook);
    EXPECT_TRUE(st) << st.error().Message();
    return st.value_or(backend::RulesStatus{});
  }
  std::unique_ptr<backend::IptablesBackend> b_;
};

TEST_P(Ops, BuildThenAnUnchangedCheckChangesNothing) {
  auto rs = MakeRuleSet(OpsConfig(), {Drops()});
  for (Protocol p : {IPv4, IPv6}) {
    SCOPED_TRACE(p.String());
    auto first = Ensure(*rs, p);
    EXPECT_TRUE(first.OK && first.OrderOK);
    EXPECT_EQ(first.IPVersion, p);
    EXPECT_EQ(first.ExpectedCount, static_cast<int>(rs->ExpectedRules(p)->size()));
    const std::string built = Save(p);
    EXPECT_EQ(ChainLines(built, "INPUT"), std::vector<std::string>{"-j INPUT_quorvantel"});
    EXPECT_NE(built.find(":quorvantel_ossec - [0:0]"), std::string::npos);
    // Twice: the first check asks the restore tool, the second answers from
    // the verified state; neither touches the host.
    for (int i = 0; i < 2; ++i) {
      auto again = Ensure(*rs, p);
      EXPECT_TRUE(again.OK && again.OrderOK);
      EXPECT_EQ(Save(p), built);
    }
  }
}

// What an idle check costs is the save tool: with the nft tools it runs only
// when the nftables generation moved since the state last known, whoever
// moved it.
class SaveCounting : public backend::IptablesBackend {
 public:
  using IptablesBackend::IptablesBackend;
  base::Result<backend::TablesState> GetCurrentState(Protocol p) override {
    ++saves;
    return IptablesBackend::GetCurrentState(p);
  }
  int saves = 0;
};

TEST_P(Ops, AnUnchangedFirewallIsCheckedWithoutTheSaveTool) {
  auto rs = MakeRuleSet(OpsConfig(), {Drops()});
  SaveCounting b(GetParam());
  // A host with rules of its own; both families built one after the other,
  // as the agent starts: the second's commits must not cost the first its
  // known state.
  for (Protocol p : {IPv4, IPv6}) Restore(p, GetParam(), "*filter\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\nCOMMIT\n");
  for (Protocol p : {IPv4, IPv6}) ASSERT_TRUE(EnsureTablesWithHook(p, *rs, b, nullptr));
  // The default tools may be either kind.
  const bool nft = b.GetCurrentState(IPv4).value().NfTables;
  for (int i = 0; i < 2; ++i) {
    // The second round after the known states were copied afresh, as after
    // a flood: the copies must answer as the originals did.
    if (i == 1) RenewKnownStates();
    for (Protocol p : {IPv4, IPv6}) {
      SCOPED_TRACE(fmt::format("check {} of {}", i, p.String()));
      b.saves = 0;
      auto st = RulesOK(p, *rs, b);
      ASSERT_TRUE(st);
      EXPECT_TRUE(st->OK && st->OrderOK);
      EXPECT_EQ(b.saves, nft ? 0 : 1);
    }
  }

  // Another program's command, whatever it changes, is seen by the next check.
  const std::string iptables = GetParam().empty() ? "iptables" : "iptables-" + GetParam();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok, order_ok;
  };
  const Case cases[] = {
      {"a foreign rule at the end", {"-A", "INPUT", "-s", "198.51.100.9/32", "-j", "ACCEPT"}, true, true},
      {"a rule of the agent deleted", {"-D", "INPUT_quorvantel", "-p", "tcp", "-m", "tcp", "--dport", "23", "-j", "DROP"},
       false, false},
      {"a foreign rule above the hook", {"-I", "INPUT", "1", "-s", "198.51.100.7/32", "-j", "ACCEPT"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(EnsureTablesWithHook(IPv4, *rs, b, nullptr));
    ASSERT_TRUE(RulesOK(IPv4, *rs, b));  // verified again after the rebuild
    std::vector<std::string> cmd{FindExecutable(iptables)};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    auto ran = qtel::testing::RunCommand(cmd);
    ASSERT_EQ(ran.status, 0) << ran.output;
    b.saves = 0;
    auto st = RulesOK(IPv4, *rs, b);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->OK, c.ok);
    EXPECT_EQ(st->OrderOK, c.order_ok);
    EXPECT_EQ(b.saves, 1);
  }
}

TEST_P(Ops, DriftLeadsToARebuild) {
  auto rs = MakeRuleSet(OpsConfig(), {Drops()});
  ASSERT_TRUE(Ensure(*rs).OK);
  const std::string built = Save();

  struct Case {
    const char* name;
    std::string batch;
    std::vector<std::string> input_after;  // filter INPUT once rebuilt
  };
  const Case cases[] = {
      // Copies that two builds at once leave: every expected rule is there,
      // and the hook heads the chain, yet the copies must go.
      {"a second copy of the hook", "*filter\n-A INPUT -j INPUT_quorvantel\nCOMMIT\n", {"-j INPUT_quorvantel"}},
      {"a rule of the agent twice", "*filter\n-A INPUT_quorvantel -p tcp -m tcp --dport 23 -j DROP\nCOMMIT\n",
       {"-j INPUT_quorvantel"}},
      {"a rule of the agent missing", "*filter\n-D INPUT_quorvantel -p tcp -m tcp --dport 23 -j DROP\nCOMMIT\n",
       {"-j INPUT_quorvantel"}},
      {"a foreign rule above the jump", "*filter\n-I INPUT 1 -s 198.51.100.7/32 -j ACCEPT\nCOMMIT\n",
       {"-j INPUT_quorvantel", "-s 198.51.100.7/32 -j ACCEPT"}},
      {"a stale copy of the hook with another interface",
       "*filter\n-A INPUT -i eth7 -j INPUT_quorvantel\n-I INPUT 1 -s 198.51.100.8/32 -j ACCEPT\nCOMMIT\n",
       {"-j INPUT_quorvantel", "-s 198.51.100.8/32 -j ACCEPT", "-s 198.51.100.7/32 -j ACCEPT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore(IPv4, GetParam(), c.batch);
    auto st = RulesOK(IPv4, *rs, *b_);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->OK);
    EXPECT_FALSE(st->OrderOK);
    auto rebuilt = Ensure(*rs);
    EXPECT_TRUE(rebuilt.OK && rebuilt.OrderOK);
    const std::string now = Save();
    EXPECT_EQ(ChainLines(now, "INPUT"), c.input_after);
    EXPECT_EQ(ChainLines(now, "INPUT_quorvantel"), ChainLines(built, "INPUT_quorvantel"));
  }
}

// Two builders at once (the periodic check and a sync, say), the first held
// between its look at the tables and its commit: the second waits for it,
// and then finds its work done. Without the lock the second builds on the
// empty tables too, and the first's commit then fails on the chains the
// second made, or puts in a second copy of every hook.
TEST_P(Ops, TwoBuildersAtOnceLeaveOneBuild) {
  auto rs = MakeRuleSet(OpsConfig(), {Drops()});
  std::mutex mu;
  std::condition_variable cv;
  bool first_in_hook = false, release = false, second_done = false;
  auto held = [&](Protocol) -> base::Status {
    std::unique_lock lk(mu);
    first_in_hook = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return {};
  };
  base::Result<backend::RulesStatus> first = base::Fail("not run"), second = base::Fail("not run");
  std::thread a([&] { first = EnsureTablesWithHook(IPv4, *rs, *b_, held); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return first_in_hook; });
  }
  backend::IptablesBackend other(GetParam());
  std::thread b([&] {
    second = EnsureTablesWithHook(IPv4, *rs, other, nullptr);
    std::lock_guard lk(mu);
    second_done = true;
    cv.notify_all();
  });
  // The second is under way: it waits for the first, or (without the lock)
  // it has built.
  ASSERT_TRUE(qtel::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    return second_done || RulesBuildsWaiting() > 0;
  }, std::chrono::seconds(60)));
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(first->OK && second->OK);
  // What one build alone leaves, no more.
  const std::string both = Save();
  EXPECT_EQ(ChainLines(both, "INPUT"), std::vector<std::string>{"-j INPUT_quorvantel"});
  Wipe(IPv4);
  ForgetVerifiedStates();
  ASSERT_TRUE(Ensure(*rs).OK);
  EXPECT_EQ(both, Save());
}

TEST_P(Ops, OutputJumpGoesBehindTheSMTPJump) {
  auto rs = MakeRuleSet(OpsConfig());
  struct Case {
    const char* name;
    std::string before;  // filter OUTPUT before the agent's rules go in
    size_t agent_pos;    // 1-based
  };
  const Case cases[] = {
      {"no SMTP jump", "-A OUTPUT -p udp -j ACCEPT\n", 1},
      {"SMTP jump first", "-A OUTPUT -j OUTPUT_quorvantel_SMTP\n", 2},
      {"two foreign rules, then the SMTP jump",
       "-A OUTPUT -p udp -j ACCEPT\n-A OUTPUT -p icmp -j ACCEPT\n-A OUTPUT -j OUTPUT_quorvantel_SMTP\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wipe(IPv4);
    common::testing::LogCapture::Get().Take();
    Restore(IPv4, GetParam(), "*filter\n:OUTPUT_quorvantel_SMTP - [0:0]\n" + c.before + "COMMIT\n");
    auto st = Ensure(*rs);
    EXPECT_TRUE(st.OK && st.OrderOK);
    auto out = ChainLines(Save(), "OUTPUT");
    ASSERT_GE(out.size(), c.agent_pos);
    EXPECT_EQ(out[c.agent_pos - 1], "-j OUTPUT_quorvantel");
    bool logged = false;
    for (const auto& l : common::testing::LogCapture::Get().Take())
      logged |= l.find("KVR-41327: SMTP chain at pos") != std::string::npos;
    EXPECT_EQ(logged, c.agent_pos != 1);
  }
}

TEST_P(Ops, NothingKnowableBeforehandTakesTheOldRulesAway) {
  auto good = MakeRuleSet(OpsConfig(), {Drops()});
  ASSERT_TRUE(Ensure(*good).OK);
  Restore(IPv4, GetParam(), "*filter\n-I INPUT 1 -s 198.51.100.7/32 -j ACCEPT\nCOMMIT\n");  // makes a rebuild due
  const std::string before = Save();

  auto broken_entity = std::make_shared<FixedEntity>(base::Result<bool>(base::Fail("database is locked")),
                                                    std::vector<FirewallRule>{});
  // A rule the tool refuses at the very end of the batch: a set that does not exist.
  auto refused_rule = std::make_shared<FixedEntity>(
      true, std::vector<FirewallRule>{rules::NewFirewallRule(IPSetRule("qtel.ipv4.nosuchset", "DROP")).WithPriority(90)});
  auto failing_hook = [](Protocol) -> base::Status { return base::Fail("cannot create sets"); };
  struct Case {
    const char* name;
    std::shared_ptr<RuleSet> rs;
    PreRulesHook hook;
    std::string error;
  };
  const Case cases[] = {
      {"the expected rules cannot be built", MakeRuleSet(OpsConfig(), {Drops(), broken_entity}), nullptr,
       "database is locked"},
      {"the pre-rules hook fails", good, failing_hook, "cannot create sets"},
      {"the tool refuses a rule", MakeRuleSet(OpsConfig(), {Drops(), refused_rule}), nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = EnsureTablesWithHook(IPv4, *c.rs, *b_, c.hook);
    ASSERT_FALSE(st);
    if (!c.error.empty()) { EXPECT_EQ(st.error().Message(), c.error); }
    EXPECT_EQ(Save(), before);
  }
}

// Rebuilds one after another: the second works from what the first left,
// unless another program changed the tables in between; then from the change.
TEST_P(Ops, RebuildsInARowSeeEveryChangeBetweenThem) {
  auto rs = MakeRuleSet(OpsConfig(), {Drops()});
  auto rebuild = [&] {
    auto st = RecreateTablesWithHook(IPv4, *rs, *b_, nullptr);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(st && st->OK && st->OrderOK);
  };
  rebuild();
  const std::string built = Save();
  for (int i = 0; i < 2; ++i) {
    rebuild();
    EXPECT_EQ(Save(), built) << "a rebuild of a built state";
  }

  struct Case {
    const char* name;
    std::string batch;
    std::string chain;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"a foreign rule and a second copy of the hook",
       "*filter\n-I INPUT 1 -s 198.51.100.7/32 -j ACCEPT\n-A INPUT -j INPUT_quorvantel\nCOMMIT\n", "INPUT",
       {"-j INPUT_quorvantel", "-s 198.51.100.7/32 -j ACCEPT"}},
      {"an SMTP jump ahead of the output jump",
       "*filter\n:OUTPUT_quorvantel_SMTP - [0:0]\n-I OUTPUT 1 -j OUTPUT_quorvantel_SMTP\nCOMMIT\n", "OUTPUT",
       {"-j OUTPUT_quorvantel_SMTP", "-j OUTPUT_quorvantel"}},
      // (raw PREROUTING and nat PREROUTING, in the save tool's order)
      {"a hook already gone", "*nat\n-D PREROUTING -j INPUT_quorvantel\nCOMMIT\n", "PREROUTING",
       {"-m comment --comment \"Connection tracking for Quorvantel.\" -j CT", "-j INPUT_quorvantel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore(IPv4, GetParam(), c.batch);
    rebuild();
    EXPECT_EQ(ChainLines(Save(), c.chain), c.after);
    EXPECT_EQ(ChainLines(Save(), "INPUT_quorvantel"), ChainLines(built, "INPUT_quorvantel"));
  }
}

TEST_P(Ops, ClearRemovesEveryHookAndChainAndSaysWhatIsLeft) {
  auto rs = MakeRuleSet(OpsConfig(), {Drops()});
  EXPECT_TRUE(ClearFirewall(*rs, *b_)) << "nothing to clear is no failure";
  for (Protocol p : {IPv4, IPv6}) ASSERT_TRUE(Ensure(*rs, p).OK);
  // A second copy of the hook and one of an earlier configuration.
  Restore(IPv4, GetParam(), "*filter\n-A INPUT -j INPUT_quorvantel\n-A INPUT -i eth7 -j INPUT_quorvantel\nCOMMIT\n");
  auto cleared = ClearFirewall(*rs, *b_);
  ASSERT_TRUE(cleared) << cleared.error().Message();
  for (Protocol p : {IPv4, IPv6}) EXPECT_EQ(AgentLines(Save(p)), std::vector<std::string>{":quorvantel_ossec - [0:0]"});

  // Another program's chain that jumps to the agent's: the rebuild still
  // works (chains are emptied, not deleted), the clear names what it left.
  ASSERT_TRUE(Ensure(*rs).OK);
  Restore(IPv4, GetParam(), "*filter\n:foreign - [0:0]\n-A foreign -j INPUT_quorvantel\nCOMMIT\n");
  ForgetVerifiedStates();
  auto rebuilt = RecreateTablesWithHook(IPv4, *rs, *b_, nullptr);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  EXPECT_TRUE(rebuilt->OK);
  auto left = ClearFirewallFor(IPv4, *rs, *b_);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().Message(), "IPv4 chains still referenced, left in place: filter INPUT_quorvantel");
}

INSTANTIATE_TEST_SUITE_P(Variants, Ops, ::testing::Values(kVariantDefault, kVariantLegacy), VariantName);

}  // namespace
}  // namespace tarrowind::common::firewall::ruleset
