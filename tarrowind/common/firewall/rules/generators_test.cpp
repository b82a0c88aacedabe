/*
 * Compares the exact text and order of the rules that the drop, log, allow and web-shield
 * producers give. InitFirewall first sets up the host's files, because the log rule depends on
 * what Init and the marker leave behind; the sequences then run through Text or FirstOf. One test
 * varies the logging conditions and priorities, the other the captcha builder's switches.
 */
#include "tarrowind/common/firewall/rules/generators.h"

#include <gtest/gtest.h>

#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/rules/rules_testing.h"
#include "tarrowind/common/host_fixture.h"

namespace tarrowind::common::firewall::rules {
namespace {

using testing::FirstOf;
using testing::Lines;
using testing::Text;

// Access-logger settings with NFLOG groups 5 (IPv4) and 6 (IPv6) and the
// prefixes the tests log.
constexpr const char* kLogging =
    "groups:\n  ipv4: 5\n  ipv6: 6\nrules:\n  qutel-whitelist: {id: 1, name: wl, severity: 1}\n";

class GeneratorTest : public common::testing::HostFixture {
 protected:
  // The firewall layer as start-up leaves it: the marker decides logging once,
  // and `access` (empty: no file) holds the access-logger settings.
  void InitFirewall(bool marker, const std::string& access) {
    // A test calls this repeatedly on one host, so both branches act: a marker left by an earlier
    // case would keep logging off in the next.
    if (marker) Put(std::string(kNoFirewallLoggingMarker), "");
    else Remove(std::string(kNoFirewallLoggingMarker));
    // Without this the case that passes no settings would still find the previous case's file.
    Remove(access_);
    if (!access.empty()) Put(access_, access);
    Init(nullptr, access_, "");
  }
  void TearDown() override {
    // The reader is a global that would otherwise outlive the test that set it up.
    MergedConfigReader.reset();
    HostFixture::TearDown();
  }
  const std::string access_ = bin_ / "access-logger.yaml";
};

TEST_F(GeneratorTest, DropAndAllowRules) {
  const std::string kWhite = "qtel.ipv4.whitelist";
  const Lines kAllow8 = {"filter INPUT_quorvantel 8 -m set --match-set qtel.ipv4.whitelist src -j RETURN",
                         "nat INPUT_quorvantel 8 -m set --match-set qtel.ipv4.whitelist src -j RETURN"};
  // The log rule shares priority 8 with the allow rules, so production order alone puts it in
  // front. RETURN ends the walk through the chain, so a log rule behind it would see nothing from
  // the set.
  const std::string kLog8 =
      "filter INPUT_quorvantel 8 -m set --match-set qtel.ipv4.whitelist src -j NFLOG --nflog-group 5 "
      "--nflog-prefix qutel-whitelist";
  struct Case {
    const char* name;
    bool marker;
    std::string access;
    Lines want;
  };
  // Each later case breaks logging in its own way: the second keeps group and prefix but sets the
  // marker, the third has group 5 but lists another prefix.
  const Case cases[] = {
      {"logging on", false, kLogging, {kLog8, kAllow8[0], kAllow8[1]}},
      {"marker present", true, kLogging, kAllow8},
      {"prefix not enabled", false, "groups:\n  ipv4: 5\nrules:\n  qutel-blacklist: {id: 1}\n", kAllow8},
      {"no access-logger settings, so no group", false, "", kAllow8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitFirewall(c.marker, c.access);
    EXPECT_EQ(Text(WhitelistRules(kWhite, IPv4, "qutel-whitelist", 0)), c.want);
    // Dropping is logged in its chain, never by the rule itself.
    EXPECT_EQ(Text(DropRules("qtel.ipv4.blacklist", IPv4, 0)),
              Lines{"filter INPUT_quorvantel 10 -m set --match-set qtel.ipv4.blacklist src -j quorvantel_log_bl"});
  }

  // A priority of its own goes to every rule, the log rule included; the
  // family changes only the group.
  InitFirewall(false, kLogging);
  EXPECT_EQ(Text(WhitelistRules("qtel.ipv6.white.sync", IPv6, "qutel-whitelist", 11)),
            (Lines{"filter INPUT_quorvantel 11 -m set --match-set qtel.ipv6.white.sync src -j NFLOG --nflog-group 6 "
                   "--nflog-prefix qutel-whitelist",
                   "filter INPUT_quorvantel 11 -m set --match-set qtel.ipv6.white.sync src -j RETURN",
                   "nat INPUT_quorvantel 11 -m set --match-set qtel.ipv6.white.sync src -j RETURN"}));
  EXPECT_EQ(Text(DropRules("qtel.ipv6.drop.sync", IPv6, 14)),
            Lines{"filter INPUT_quorvantel 14 -m set --match-set qtel.ipv6.drop.sync src -j quorvantel_log_bl"});

  // A consumer that declines the log rule gets neither allow rule.
  EXPECT_EQ(FirstOf(WhitelistRules(kWhite, IPv4, "qutel-whitelist"), 1), Lines{kLog8});

  // The logging conditions are asked when the sequence runs, not when made.
  Sequence seq = WhitelistRules(kWhite, IPv4, "qutel-whitelist");
  // A generator that fixed its answer when seq was made would still give three rules here.
  InitFirewall(true, kLogging);
  EXPECT_EQ(Text(seq), kAllow8);
}

TEST_F(GeneratorTest, WebShieldBuilders) {
  InitFirewall(true, "");
  const std::map<Port, Port> kPanel{{2082, 52230}, {2083, 52229}};
  // Joins the results in call order, not priority order, which is why the block rule at 30 stands
  // before the panel accept at 0 in the expected lists.
  auto all_four = [](const CalvernetRuleBuilder& b, Protocol p) {
    Lines out;
    for (const Sequence& s : {b.OpenCalvernetPortsForLocalhostRules(p), b.BlockCalvernetPortsRules({}, {}),
                              b.RedirectPanelPorts(p), b.LogdropChainRules("qtel.ipv4.graylist")})
      for (auto& l : Text(s)) out.push_back(l);
    return out;
  };
  const std::string kLocal4 = "filter quorvantel_calvernet_ports 20 -s 127.0.0.1 -j ACCEPT";
  // This rule names no source or port, so it has to sort last in its chain: panel accept at 0,
  // localhost at 20, block at 30.
  const std::string kBlock = "filter quorvantel_calvernet_ports 30 -j quorvantel_log_port_block";
  const std::string kLogDrop = "filter INPUT_quorvantel 20 -m set --match-set qtel.ipv4.graylist src -j quorvantel_log_gl";
  // One DNAT rule per panel port in key order, then a single accept for both targets. Filter INPUT
  // sees the packet after DNAT has rewritten its port, so the accept names 52229 and 52230, not
  // 2082 and 2083.
  const Lines kPanelRules = {
      "nat INPUT_quorvantel 1 -p tcp -m multiport --dport 2082 -j DNAT --to-destination :52230",
      "nat INPUT_quorvantel 1 -p tcp -m multiport --dport 2083 -j DNAT --to-destination :52229",
      "filter quorvantel_calvernet_ports 0 -p tcp -m multiport --dport 52229,52230 -j ACCEPT"};

  auto make = [&](bool port_rules, bool panel, bool protection, bool traffic) {
    CaptchaRuleBuilder b;
    b.IncludeCalvernetPortsRules = port_rules;
    if (panel) b.PanelPorts = kPanel;
    b.PanelProtection = protection;
    b.CalvernetEnabled = true;
    b.ExpectsTraffic = traffic;
    return b;
  };
  struct Case {
    const char* name;
    CaptchaRuleBuilder b;
    Lines want;
  };
  // The log-and-drop rule is in all five cases, as none of these switches governs it. The panel
  // rules need all four switches; losing panel ports, protection or traffic still leaves the
  // localhost and block rules.
  const Case cases[] = {
      {"port rules off: only the log-and-drop", make(false, true, true, true), {kLogDrop}},
      {"everything on", make(true, true, true, true),
       {kLocal4, kBlock, kPanelRules[0], kPanelRules[1], kPanelRules[2], kLogDrop}},
      {"panel protection off", make(true, true, false, true), {kLocal4, kBlock, kLogDrop}},
      {"web shield marked broken", make(true, true, true, false), {kLocal4, kBlock, kLogDrop}},
      {"no panel ports (not cPanel)", make(true, false, true, true), {kLocal4, kBlock, kLogDrop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(all_four(c.b, IPv4), c.want);
  }
  EXPECT_EQ(Text(cases[1].b.OpenCalvernetPortsForLocalhostRules(IPv6)),
            Lines{"filter quorvantel_calvernet_ports 20 -s ::1 -j ACCEPT"});
  EXPECT_EQ(FirstOf(cases[1].b.RedirectPanelPorts(IPv4), 1), Lines{kPanelRules[0]});
  EXPECT_TRUE(all_four(SplashscreenRuleBuilder(), IPv4).empty());
}

}  // namespace
}  // namespace tarrowind::common::firewall::rules
