/*
 * Checks the computed rule and chain lists as text, then applies them with the real iptables
 * tools. The RuleSetTest cases share Base for the configuration, FixedEntity for rule sources with
 * a set answer, and Text to make lists comparable line by line. Where logging affects the result,
 * InitFirewall has to run before ExpectedRules, because the logging switches are read from state
 * outside the rule set. The RealTools case runs once per iptables variant and takes each family
 * through creating chains, applying, checking and clearing.
 */
#include "tarrowind/common/firewall/ruleset/ruleset.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/live_test_support.h"
#include "tarrowind/common/firewall/variant_test_support.h"
#include "tarrowind/common/host_fixture.h"

namespace tarrowind::common::firewall::ruleset {
namespace {

using rules::FirewallRule;
using Lines = std::vector<std::string>;

using testing::FixedEntity;

// Eth6Device stays unset, so the same configuration covers a jump tied to eth0 for IPv4 and an
// unrestricted one for IPv6.
Config Base() {
  Config c;
  c.PortBlockingMode = "ALLOW";
  c.DOSEnabled = true;
  c.EthDevice = "eth0";
  c.SkipDevices = {"lo", "docker0"};
  return c;
}

// Writes table, chain, insert position and words, for example "filter INPUT 1 -i eth0 -j
// INPUT_quorvantel". The position is part of the text, so a hook that lost its place at the head
// of the chain fails the comparison.
Lines Text(const std::vector<backend::Rule>& rules) {
  Lines out;
  for (const auto& r : rules) out.push_back(fmt::format("{} {} {} {}", r.Table, r.Chain, r.InsertPosition, r.Spec.String()));
  return out;
}

class RuleSetTest : public common::testing::HostFixture {
 protected:
  // Firewall logging as the layer finds it at start-up: NFLOG group 5 for
  // IPv4 and two of the four prefixes switched on.
  void InitFirewall(bool marker) {
    // The marker and the access file must be in place before Init, which sets up logging from what
    // it finds.
    if (marker) Put(std::string(kNoFirewallLoggingMarker), "");
    Put(access_, "groups:\n  ipv4: 5\nrules:\n  qutel-blacklist: {id: 1, name: bl, severity: 1}\n"
                 "  qutel-blocked-by-port: {id: 2, name: bp, severity: 1}\n");
    Init(nullptr, access_, "");
  }
  // The reader is dropped first, while the host files still exist; the base class then restores
  // PATH and removes them.
  void TearDown() override {
    MergedConfigReader.reset();
    HostFixture::TearDown();
  }
  // Can be built from bin_ here because base class members are initialised before those of this
  // class.
  const std::string access_ = bin_ / "access-logger.yaml";
};

TEST_F(RuleSetTest, ExpectedRulesInOrder) {
  InitFirewall(false);
  // The rules are given in the wrong order on purpose: A8 must come out before A20 although it is
  // produced second.
  auto a = std::make_shared<FixedEntity>(
      true, std::vector<FirewallRule>{rules::NewFirewallRule({"-j", "A20"}),
                                      rules::NewFirewallRule({"-j", "A8"}).WithPriority(8)});
  auto off = std::make_shared<FixedEntity>(false, std::vector<FirewallRule>{rules::NewFirewallRule({"-j", "OFF"})});
  // Priority 0 ties with the device and NFLOG rules. As the sort is stable and entities are added
  // after the common rules, C0 must stay behind all of those.
  auto c = std::make_shared<FixedEntity>(
      true, std::vector<FirewallRule>{
                rules::NewFirewallRule({"-j", "C0"}).WithTable("nat").WithPriority(0)});
  RuleSet rs(std::make_shared<const Config>(Base()));
  rs.AddEntities({a, off, c});

  auto v4 = rs.ExpectedRules(IPv4);
  ASSERT_TRUE(v4) << v4.error().Message();
  // The lines fall into priority groups: two at -1, seven at 0, seven at 1, then A8, A20 and the
  // ossec jump at 30, 19 in all. The graylist and country chains have no NFLOG line because their
  // prefixes are missing from the access file.
  EXPECT_EQ(Text(*v4), (Lines{
                           "filter INPUT_quorvantel 0 -m conntrack ! --ctstate NEW -j RETURN",
                           "raw PREROUTING 0 -m comment --comment \"Connection tracking for Quorvantel.\" -j CT",
                           "filter INPUT_quorvantel 0 -i lo -j ACCEPT",
                           "filter INPUT_quorvantel 0 -i docker0 -j ACCEPT",
                           "nat INPUT_quorvantel 0 -i lo -j ACCEPT",
                           "nat INPUT_quorvantel 0 -i docker0 -j ACCEPT",
                           "filter quorvantel_log_bl 0 -j NFLOG --nflog-group 5 --nflog-prefix qutel-blacklist",
                           "filter quorvantel_log_port_block 0 -j NFLOG --nflog-group 5 --nflog-prefix "
                           "qutel-blocked-by-port",
                           "nat INPUT_quorvantel 0 -j C0",
                           "filter INPUT 1 -i eth0 -j INPUT_quorvantel",
                           "nat PREROUTING 1 -i eth0 -j INPUT_quorvantel",
                           "filter quorvantel_log_bl 0 -j DROP",
                           "filter quorvantel_log_gl 0 -j DROP",
                           "filter quorvantel_log_bl_country 0 -j DROP",
                           "filter quorvantel_log_port_block 0 -j REJECT",
                           "filter OUTPUT 1 -j OUTPUT_quorvantel",
                           "filter INPUT_quorvantel 0 -j A8",
                           "filter INPUT_quorvantel 0 -j A20",
                           "filter INPUT_quorvantel 0 -j quorvantel_ossec",
                       }));
  EXPECT_EQ(off->runs, 0);  // a disabled entity's sequence is never run
  // Holds only up to here: the IPv6 call below runs the sequence a second time.
  EXPECT_EQ(a->runs, 1);

  // IPv6: no interface configured for it; its NFLOG group is "0".
  auto v6 = rs.ExpectedRules(IPv6);
  ASSERT_TRUE(v6);
  Lines t6 = Text(*v6);
  // The sizes match because "0" is a group like any other; only an empty group text would leave
  // out the NFLOG rules.
  EXPECT_EQ(t6.size(), v4->size());
  EXPECT_EQ(t6[0], "filter INPUT_quorvantel 0 -m conntrack ! --ctstate NEW -j RETURN");
  EXPECT_NE(std::find(t6.begin(), t6.end(), "filter INPUT 1 -j INPUT_quorvantel"), t6.end());
  EXPECT_NE(std::find(t6.begin(), t6.end(), "nat PREROUTING 1 -j INPUT_quorvantel"), t6.end());
  EXPECT_NE(std::find(t6.begin(), t6.end(),
                      "filter quorvantel_log_bl 0 -j NFLOG --nflog-group 0 --nflog-prefix qutel-blacklist"),
            t6.end());

  // The position is 0 here where the installed jumps have 1, since clear rules carry no insert
  // position.
  EXPECT_EQ(Text(rs.ExpectedClearRules(IPv4)),
            (Lines{"filter INPUT 0 -i eth0 -j INPUT_quorvantel", "nat PREROUTING 0 -i eth0 -j INPUT_quorvantel",
                   "filter OUTPUT 0 -j OUTPUT_quorvantel",
                   "raw PREROUTING 0 -m comment --comment \"Connection tracking for Quorvantel.\" -j CT"}));
  EXPECT_EQ(Text(rs.ExpectedClearRules(IPv6))[0], "filter INPUT 0 -j INPUT_quorvantel");
}

TEST_F(RuleSetTest, SwitchesOfTheCommonRules) {
  // Logging marker present at start-up, DoS off, no ALLOW mode: the log
  // chains hold only their targets, no raw rule, no conntrack RETURN; the
  // clear rules still remove the raw rule.
  InitFirewall(true);
  Config cfg = Base();
  cfg.DOSEnabled = false;
  // The mode is compared exactly, so lower case does not count as ALLOW and the conntrack RETURN
  // is left out.
  cfg.PortBlockingMode = "allow";
  RuleSet rs(std::make_shared<const Config>(cfg));
  auto got = rs.ExpectedRules(IPv4);
  ASSERT_TRUE(got);
  const Lines t = Text(*got);
  // With both rules of priority -1 gone, the first device rule at priority 0 moves to the front.
  EXPECT_EQ(t.front(), "filter INPUT_quorvantel 0 -i lo -j ACCEPT");
  for (const auto& l : t) {
    EXPECT_EQ(l.find("NFLOG"), std::string::npos) << l;
    EXPECT_FALSE(l.starts_with("raw ")) << l;
    EXPECT_EQ(l.find("conntrack"), std::string::npos) << l;
  }
  EXPECT_EQ(t.size(), 12u);  // two jumps, four skip rules, four log targets, OUTPUT and ossec jumps
  EXPECT_EQ(Text(rs.ExpectedClearRules(IPv4)).back(),
            "raw PREROUTING 0 -m comment --comment \"Connection tracking for Quorvantel.\" -j CT");

  // Without a configuration there are no common rules.
  EXPECT_TRUE(RuleSet(nullptr).ExpectedRules(IPv4)->empty());
}

TEST_F(RuleSetTest, EntityErrorFailsTheWholeList) {
  InitFirewall(false);
  // The good entity comes first, so its rule is already collected when the bad one fails; the call
  // must still return the error and no partial list.
  auto good = std::make_shared<FixedEntity>(true, std::vector<FirewallRule>{rules::NewFirewallRule({"-j", "G"})});
  auto bad = std::make_shared<FixedEntity>(base::Result<bool>(base::Fail("section unreadable")),
                                          std::vector<FirewallRule>{});
  RuleSet rs(std::make_shared<const Config>(Base()));
  rs.AddEntities({good, bad});
  auto got = rs.ExpectedRules(IPv4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "section unreadable");

  // A source that fails while a sequence runs fails the list as well, though
  // the rules before the failure came out; the next entity is not asked.
  class Failing : public FixedEntity {
   public:
    Failing() : FixedEntity(true, {}) {}
    rules::Sequence GenerateRules(Protocol) const override {
      return [](const rules::Consumer& yield) {
        // A false answer means the consumer wants no more rules, and a sequence has to stop then.
        // ExpectedRules answers true each time, so the report below is reached.
        if (!yield(rules::NewFirewallRule({"-j", "HALF"}))) return;
        rules::ReportError(base::Error("database is locked"));
      };
    }
  };
  auto after = std::make_shared<FixedEntity>(true, std::vector<FirewallRule>{});
  RuleSet rs2(std::make_shared<const Config>(Base()));
  // The order matters: the last entity can show that nothing runs after a failure only if it
  // stands behind the failing one.
  rs2.AddEntities({good, std::make_shared<Failing>(), after});
  got = rs2.ExpectedRules(IPv4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "database is locked");
  EXPECT_EQ(after->runs, 0);
  // Without a slot open the report goes nowhere, and the next slot starts empty.
  rules::ReportError(base::Error("nobody listens"));
  rules::ErrorSlot slot;
  EXPECT_FALSE(slot.Error());
}

// Works without InitFirewall, since neither the chain lists nor the publishing depend on the
// logging switches.
TEST_F(RuleSetTest, ChainsAndPublication) {
  RuleSet rs(std::make_shared<const Config>(Base()));
  const auto chains = rs.ExpectedChains(IPv4);
  EXPECT_EQ(chains, rs.ExpectedChains(IPv6));
  Lines names;
  for (const auto& c : chains) names.push_back(c.Table + " " + c.Chain);
  // Compared in order. INPUT_quorvantel appears twice because the filter and nat tables each need
  // their own chain of that name.
  EXPECT_EQ(names, (Lines{"filter INPUT_quorvantel", "nat INPUT_quorvantel", "filter quorvantel_country_whitelist",
                          "filter quorvantel_country_blacklist", "filter INPUT_quorvantel_bp",
                          "filter quorvantel_log_bl", "filter quorvantel_log_gl", "filter quorvantel_log_bl_country",
                          "filter quorvantel_calvernet_ports", "filter quorvantel_log_port_block",
                          "filter OUTPUT_quorvantel", "filter OUTPUT_quorvantel_bp"}));
  EXPECT_EQ(PersistentChains(), (std::vector<backend::ChainDef>{{"filter", "quorvantel_ossec"}}));

  // The current rule set belongs to the whole process, so this needs a process in which Update has
  // not run yet.
  EXPECT_EQ(CurrentRuleSet(), nullptr);
  // One entity held three times: duplicates are kept, and the sizes below count pointers, not
  // distinct entities.
  std::vector<EntityPtr> list(3, std::make_shared<FixedEntity>(true, std::vector<FirewallRule>{}));
  Update(Base(), list);
  auto first = CurrentRuleSet();
  // Growing the caller's list after Update must not reach the published rule set, which has its
  // own copy of the pointers.
  list.push_back(list.front());
  EXPECT_EQ(first->Entities().size(), 3u);
  EXPECT_EQ(first->GetConfig()->EthDevice, "eth0");
  Update(Config(), list);
  EXPECT_EQ(CurrentRuleSet()->Entities().size(), 4u);
  EXPECT_EQ(first->Entities().size(), 3u);  // a loaded rule set outlives its replacement
}

// The common rules as the real tools take them: applied in one batch after
// the chains, every one found again by the check, and the clear rules take
// the hooks out again.
using RealTools = VariantTest;

TEST_P(RealTools, CommonRulesApplyAndClear) {
  qtel::testing::TempDir dir;
  qtel::testing::WriteFile(dir / "access-logger.yaml", "groups:\n  ipv4: 5\n  ipv6: 6\n");
  Init(nullptr, dir / "access-logger.yaml", "");
  RuleSet rs(std::make_shared<const Config>(Base()));
  backend::IptablesBackend b = backend::NewIptablesBackendForVariant(GetParam());
  for (Protocol p : {IPv4, IPv6}) {
    SCOPED_TRACE(p.String());
    auto chains = rs.ExpectedChains(p);
    auto persistent = PersistentChains();
    // The common rules jump to the ossec chain, and iptables refuses a jump to a chain that does
    // not exist, so the persistent chains are created along with the others.
    chains.insert(chains.end(), persistent.begin(), persistent.end());
    auto created = b.CreateChains(chains, p);
    ASSERT_TRUE(created) << created.error().Message();
    auto expected = rs.ExpectedRules(p).value();
    auto applied = b.ApplyRules(expected, p);
    ASSERT_TRUE(applied) << applied.error().Message();
    auto checked = b.CheckRules(expected, p);
    EXPECT_TRUE(checked) << checked.error().Message();
    auto current = b.GetCurrentRules(p).value();
    // The comment is spelled out because kConnTrackComment includes the quotes and would not equal
    // what is read back.
    EXPECT_NE(std::find(current.begin(), current.end(),
                        backend::Rule{.Table = "raw",
                                      .Chain = "PREROUTING",
                                      .Spec = {"-m", "comment", "--comment", "Connection tracking for Quorvantel.", "-j",
                                               "CT"}}),
              current.end())
        << "the kernel keeps the comment without its quotes";

    auto cleared = b.DeleteRules(rs.ExpectedClearRules(p), p);
    ASSERT_TRUE(cleared) << cleared.error().Message();
    // Each hook is checked alone: a failed check of the whole list could mean that just one of
    // them is gone.
    for (const auto& r : rs.ExpectedClearRules(p)) {
      auto still = b.CheckRules({r}, p);
      EXPECT_FALSE(still) << r.String();
    }
  }
}

// VariantName turns the empty default variant into "default", as a test name suffix may not be
// empty.
INSTANTIATE_TEST_SUITE_P(Variants, RealTools, ::testing::Values(kVariantDefault, kVariantLegacy), VariantName);

}  // namespace
}  // namespace tarrowind::common::firewall::ruleset
