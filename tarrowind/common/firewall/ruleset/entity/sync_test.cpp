/*
 * Checks the five sync entities against a Config built in memory: which are enabled as the
 * web-shield switches change, and the exact rules they give. Five builds them over one Config in a
 * fixed order, and the tests pick them by index. Rule lists are compared whole, so a changed
 * priority, set name, port or order fails here.
 */
#include "tarrowind/common/firewall/ruleset/entity/sync.h"

#include <gtest/gtest.h>

#include "tarrowind/common/firewall/ruleset/entity/entity_fixture.h"
#include "tarrowind/subsys/calvernet/calvernet.h"

namespace tarrowind::common::firewall::ruleset::entity {
namespace {

namespace cm = subsys::calvernet_mode;

// The web shield on, standalone, redirecting 80 and 443, on a cPanel host
// with panel protection.
std::shared_ptr<Config> SyncShield() {
  // Made anew on each call, so that one case's tweak cannot reach the next.
  auto c = std::make_shared<Config>();
  c->WithCalvernetEnabled(true).WithSplashScreenEnabled(true).WithPanelProtection(true);
  c->CalvernetMode = cm::Mode::Standalone;
  c->RedirectMap = subsys::calvernet::PortRedirectMap();
  c->DestPorts = {80, 443};
  c->ModulePorts = {80, 443};
  c->PanelPorts = {{2082, 52230}};
  // Answering true makes the shield count as not broken; the broken case swaps in a probe that
  // answers false.
  c->CalvernetExpectsTraffic = [] { return true; };
  return c;
}

// The digits of each case's want string and the indexes in both tests follow this order, so a new
// entity belongs at the end.
std::vector<EntityPtr> Five(ConfigPtr cfg) {
  return {std::make_shared<IPSetSyncWhite>(NewSyncIPSetEntityProvider("white")),
          std::make_shared<IPSetSyncDrop>(NewSyncIPSetEntityProvider("drop")),
          std::make_shared<IPSetSyncSplashscreen>(NewSyncIPSetEntityProvider("splashscreen"), cfg),
          std::make_shared<IPSetSyncCaptcha>(NewSyncIPSetEntityProvider("captcha"), cfg),
          std::make_shared<IPSetSyncIPListRecords>(NewSyncIPSetEntityProvider("iplist_records"))};
}

using SyncEntityTest = EntityFixture;

TEST_F(SyncEntityTest, EnabledByTheWebShieldSwitchesOnly) {
  struct Case {
    const char* name;
    std::function<void(Config&)> tweak;
    const char* want;  // white, drop, splash, captcha, records
  };
  // Counts calls of the probe installed by the switched-off case; it stays 0 as long as the
  // enabled switch is tested before the probe is asked.
  int probes = 0;
  const Case cases[] = {
      {"all on", nullptr, "11111"},
      {"web shield off: no probe", [&](Config& c) { c.CalvernetEnabled = false; c.CalvernetExpectsTraffic = [&] { return ++probes, true; }; }, "11001"},
      {"web shield broken", [](Config& c) { c.CalvernetExpectsTraffic = [] { return false; }; }, "11001"},
      {"splash screen off", [](Config& c) { c.SplashScreenEnabled = false; }, "11011"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = SyncShield();
    // Calling an empty std::function throws, and the "all on" case has none.
    if (c.tweak) c.tweak(*cfg);
    std::string got;
    for (const auto& e : Five(cfg)) {
      auto on = e->IsEnabled();
      // An error gets a letter of its own: no want string holds an E, so a failed test cannot pass
      // for "off".
      got += !on ? "E" : *on ? "1" : "0";
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(probes, 0);
  // The records entity makes no rules, so its set name shows in none of the lists below and is
  // checked here.
  EXPECT_EQ(Five(SyncShield())[4]->GetIPSetName(IPv6), "qtel.ipv6.iplist_records.sync");
}

TEST_F(SyncEntityTest, Rules) {
  auto five = Five(SyncShield());
  for (Protocol p : {IPv4, IPv6}) {
    const std::string v = p == IPv4 ? "ipv4" : "ipv6";
    EXPECT_EQ(Text(five[1]->GenerateRules(p)),
              Lines{"filter INPUT_quorvantel 14 -m set --match-set qtel." + v + ".drop.sync src -j quorvantel_log_bl"});
    EXPECT_EQ(Text(five[4]->GenerateRules(p)), Lines{});
  }
  // Logging on: the log rule first, then filter and nat, all at 11.
  const std::string W = "-m set --match-set qtel.ipv4.white.sync src";
  // NFLOG lets the packet go on while RETURN ends its way through the chain, so the log rule has
  // to stand first or nothing would be logged.
  EXPECT_EQ(Text(five[0]->GenerateRules(IPv4)),
            (Lines{"filter INPUT_quorvantel 11 " + W + " -j NFLOG --nflog-group 5 --nflog-prefix qutel-whitelist",
                   "filter INPUT_quorvantel 11 " + W + " -j RETURN", "nat INPUT_quorvantel 11 " + W + " -j RETURN"}));
  // The same call now gives no NFLOG rule, while both RETURN rules stay. The setting is still in
  // force for the captcha and splash-screen lists below.
  Logging(true, kLogAll);
  EXPECT_EQ(Text(five[0]->GenerateRules(IPv4)),
            (Lines{"filter INPUT_quorvantel 11 " + W + " -j RETURN", "nat INPUT_quorvantel 11 " + W + " -j RETURN"}));

  // The captcha entity carries the guard chain's own rules; for IPv6 the
  // host is ::1.
  const std::string C = "-m set --match-set qtel.ipv6.captcha.sync src";
  // Redirection comes before the filter chains, so the filter rules name the ports after it: a
  // client of port 80 arrives at 52224, one of 443 at 52223. Likewise panel port 2082 becomes
  // 52230, which the guard chain accepts at 0, well ahead of its block rule at 30.
  EXPECT_EQ(Text(five[3]->GenerateRules(IPv6)),
            (Lines{"filter quorvantel_calvernet_ports 20 " + C + " -m multiport -p tcp --dport 52223,52224 -j RETURN",
                   "filter quorvantel_calvernet_ports 20 -s ::1 -j ACCEPT",
                   "filter quorvantel_calvernet_ports 30 -j quorvantel_log_port_block",
                   "nat INPUT_quorvantel 1 -p tcp -m multiport --dport 2082 -j DNAT --to-destination :52230",
                   "filter quorvantel_calvernet_ports 0 -p tcp -m multiport --dport 52230 -j ACCEPT",
                   "filter INPUT_quorvantel 20 " + C + " -m multiport -p tcp --dport 52223,52224 -j ACCEPT",
                   "filter INPUT_quorvantel 20 " + C + " -j quorvantel_log_gl",
                   "nat INPUT_quorvantel 20 " + C + " -p tcp --dport 80 -j DNAT --to-destination :52224",
                   "nat INPUT_quorvantel 20 " + C + " -p tcp --dport 443 -j DNAT --to-destination :52223"}));
  // The splash-screen flavour only admits and redirects.
  const std::string S = "-m set --match-set qtel.ipv4.splashscreen.sync src";
  // Four rules against the captcha list's nine: the localhost rule, the block rule, the two panel
  // rules and the quorvantel_log_gl jump are absent.
  EXPECT_EQ(Text(five[2]->GenerateRules(IPv4)),
            (Lines{"filter quorvantel_calvernet_ports 20 " + S + " -m multiport -p tcp --dport 52223,52224 -j RETURN",
                   "filter INPUT_quorvantel 20 " + S + " -m multiport -p tcp --dport 52223,52224 -j ACCEPT",
                   "nat INPUT_quorvantel 20 " + S + " -p tcp --dport 80 -j DNAT --to-destination :52224",
                   "nat INPUT_quorvantel 20 " + S + " -p tcp --dport 443 -j DNAT --to-destination :52223"}));
}

}  // namespace
}  // namespace tarrowind::common::firewall::ruleset::entity
