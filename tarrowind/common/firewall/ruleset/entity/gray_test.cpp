/*
 * Checks the web-shield entities in two ways: whether each is enabled, from the merged file, the
 * broken marker and the rule set's switches, and which rules each yields, compared as text. The
 * tests start from one full configuration and change a field or a file at a time. Entities are
 * built on the real set kinds, so the enabled tests cover the path from file to entity. Expected
 * lines read as table, chain, priority and rule.
 */
#include "tarrowind/common/firewall/ruleset/entity/gray.h"

#include <gtest/gtest.h>

#include "tarrowind/common/firewall/ruleset/entity/entity_fixture.h"
#include "tarrowind/common/firewall/ruleset/entity/remote_proxy.h"
#include "tarrowind/common/ipset/model/filesets.h"
#include "tarrowind/common/ipset/model/sets.h"
#include "tarrowind/subsys/calvernet/calvernet.h"

namespace tarrowind::common::firewall::ruleset::entity {
namespace {

namespace model = ipset::model;
namespace cm = subsys::calvernet_mode;

// The web shield on, in standalone mode, redirecting 80, 443, 2082 and 2083,
// on a cPanel host with panel protection.
std::shared_ptr<Config> Shield() {
  // A new object on each call, so a test can change its copy without touching another's. The
  // redirect pairs used below are 80 to 52224, 443 to 52223, 2082 to 52230 and 2083 to 52229;
  // CalvernetDestPorts lists those four targets in ascending order.
  auto c = std::make_shared<Config>();
  c->WithCalvernetEnabled(true).WithSplashScreenEnabled(true).WithKnownProxiesSupport(true).WithPanelProtection(true);
  c->CalvernetMode = cm::Mode::Standalone;
  c->RedirectMap = subsys::calvernet::PortRedirectMap();
  c->DestPorts = {80, 443, 2082, 2083};
  c->ModulePorts = {80, 443};
  c->PanelPorts = {{2082, 52230}, {2083, 52229}};
  c->CalvernetDestPorts = {52223, 52224, 52229, 52230};
  return c;
}

class WebShieldEntityTest : public EntityFixture {
 protected:
  // The four entities whose test rests on the web shield, in rule-set order.
  std::vector<EntityPtr> Four(ConfigPtr cfg) {
    // Callers pick entities by index, so the order matters: 0 remote proxy, 1 static remote proxy,
    // 2 splash screen, 3 gray. Each call builds new entities that share the given configuration.
    return {std::make_shared<IPSetRemoteProxy>(ProviderOf(model::NewIPSetRemoteProxy()), cfg),
            std::make_shared<IPSetStaticRemoteProxy>(ProviderOf(model::NewIPSetStaticRemoteProxy()), cfg),
            std::make_shared<IPSetGraySplashScreen>(
                ProviderOf(std::make_shared<model::IplistIPSetGraySplashscreen>(d_)), cfg),
            std::make_shared<IPSetGray>(ProviderOf(std::make_shared<model::IplistIPSetGray>(d_)), cfg)};
  }
  std::string Enabled(ConfigPtr cfg) {
    // One character per entity in the order of Four: E for an error, 1 for enabled, 0 for
    // disabled. "1101" thus means that only the splash screen is off.
    std::string out;
    for (const auto& e : Four(cfg)) {
      auto on = e->IsEnabled();
      out += !on ? "E" : *on ? "1" : "0";
    }
    return out;
  }
};

// Remote proxy, static remote proxy, splash screen, gray: the live section
// CALVERNET and the broken marker through the set kinds, then the rule
// set's own switches and traffic probe.
TEST_F(WebShieldEntityTest, EnabledWhenTheWebShieldIs) {
  struct Case {
    const char* name;
    std::string merged;
    bool broken;
    // Changes the rule set's configuration after Shield built it; null leaves it alone. The merged
    // text and the tweak are separate inputs, so a switch can be off in one and on in the other.
    std::function<void(Config&)> tweak;
    const char* want;
  };
  // An entity is on only when the file and the rule set agree. Turning off known proxies on either
  // side gives "1011": the static proxy list goes, while the remote proxy list stays.
  const Case cases[] = {
      {"all on", kShieldOn, false, nullptr, "1111"},
      {"CALVERNET enable off", "CALVERNET:\n  enable: false\n  splash_screen: true\n  known_proxies_support: true\n",
       false, nullptr, "0000"},
      {"no CALVERNET section", "DOS:\n  enabled: true\n", false, nullptr, "0000"},
      {"web shield marked broken", kShieldOn, true, nullptr, "0000"},
      {"splash screen off in the file", "CALVERNET:\n  enable: true\n  known_proxies_support: true\n", false, nullptr,
       "1101"},
      {"known proxies off in the file", "CALVERNET:\n  enable: true\n  splash_screen: true\n", false, nullptr, "1011"},
      {"rule set built with the shield off", kShieldOn, false, [](Config& c) { c.CalvernetEnabled = false; }, "0000"},
      {"rule set built without splash screen", kShieldOn, false, [](Config& c) { c.SplashScreenEnabled = false; },
       "1101"},
      {"rule set built without known proxies", kShieldOn, false, [](Config& c) { c.KnownProxiesSupport = false; },
       "1011"},
      // The sets keep to the last section that read (all on, above), as
      // the live rules do.
      {"unreadable merged configuration", "CALVERNET: [not, a, map]\n", false, nullptr, "1111"},
  };
  // The rows share the reader and model from SetUp, so their order counts: the unreadable row
  // expects "1111" because the row before it loaded kShieldOn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Merged(c.merged);
    // Both branches act, so a marker put by one row does not reach the next.
    if (c.broken) Put(std::string(subsys::calvernet::kBrokenMarker), "");
    else Remove(std::string(subsys::calvernet::kBrokenMarker));
    auto cfg = Shield();
    if (c.tweak) c.tweak(*cfg);
    EXPECT_EQ(Enabled(cfg), c.want);
  }

  // With the shield off in the rule set, the traffic probe is not asked.
  int probes = 0;
  auto cfg = Shield();
  cfg->CalvernetEnabled = false;
  // The comma expression counts the call and still answers true, so a "0000" below cannot come
  // from the probe's answer.
  cfg->CalvernetExpectsTraffic = [&] { return ++probes, true; };
  // The last row left an unreadable file. With a good file and no marker, the rule set's own
  // switch is the one thing left that turns the shield off.
  Merged(kShieldOn);
  Remove(std::string(subsys::calvernet::kBrokenMarker));
  EXPECT_EQ(Enabled(cfg), "0000");
  EXPECT_EQ(probes, 0);
}

TEST_F(WebShieldEntityTest, GrayListRules) {
  auto cfg = Shield();
  const std::string G = "-m set --match-set qtel.ipv4.graylist src";
  const std::string S = "-m set --match-set qtel.ipv4.graysplashlist src";
  // One redirect per destination port, in ascending port order, each to its own target: a packet
  // for 80 goes to 52224, one for 2082 to 52230.
  auto dnat = [](const std::string& set) {
    return Lines{"nat INPUT_quorvantel 20 " + set + " -p tcp --dport 80 -j DNAT --to-destination :52224",
                 "nat INPUT_quorvantel 20 " + set + " -p tcp --dport 443 -j DNAT --to-destination :52223",
                 "nat INPUT_quorvantel 20 " + set + " -p tcp --dport 2082 -j DNAT --to-destination :52230",
                 "nat INPUT_quorvantel 20 " + set + " -p tcp --dport 2083 -j DNAT --to-destination :52229"};
  };
  // The head is taken by value, so the tail is appended to a copy.
  auto with = [](Lines head, const Lines& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The GRAY set never gives the guard chain's localhost, block or panel
  // rules, panel protection on or not: only one remote-list entity does.
  auto gray = Four(cfg)[3];
  // The rules work as a set: RETURN lets listed sources out of the guard chain, ACCEPT admits them
  // to the shield's ports, and the jump to quorvantel_log_gl takes their other traffic. The ACCEPT
  // must precede the jump, as both have priority 20 and the jump would also match the shield's
  // ports.
  EXPECT_EQ(Text(gray->GenerateRules(IPv4)),
            with({"filter quorvantel_calvernet_ports 20 " + G +
                      " -m multiport -p tcp --dport 52223,52224,52229,52230 -j RETURN",
                  "filter INPUT_quorvantel 20 " + G + " -m multiport -p tcp --dport 52223,52224,52229,52230 -j ACCEPT",
                  "filter INPUT_quorvantel 20 " + G + " -j quorvantel_log_gl"},
                 dnat(G)));
  // The splash screen is redirected and admitted, and nothing more.
  auto splash = Four(cfg)[2];
  // The same shape as GRAY but without the quorvantel_log_gl jump, so other traffic from these
  // sources passes on to later rules.
  EXPECT_EQ(Text(splash->GenerateRules(IPv4)),
            with({"filter quorvantel_calvernet_ports 20 " + S +
                      " -m multiport -p tcp --dport 52223,52224,52229,52230 -j RETURN",
                  "filter INPUT_quorvantel 20 " + S + " -m multiport -p tcp --dport 52223,52224,52229,52230 -j ACCEPT"},
                 dnat(S)));
  EXPECT_EQ(gray->GetIPSetName(IPv6), "qtel.ipv6.graylist");

  // Without redirection (nginx, no probe asking for it): admission to the
  // web ports and, for GRAY, the log-and-drop.
  cfg->CalvernetMode = cm::Mode::Nginx;
  // The ports here are ModulePorts, 80 and 443, not the four of DestPorts. The guard chain's
  // RETURN and the redirects are gone, as nothing is sent to the shield's ports.
  EXPECT_EQ(Text(Four(cfg)[3]->GenerateRules(IPv6)),
            (Lines{"filter INPUT_quorvantel 20 -m set --match-set qtel.ipv6.graylist src -m multiport -p tcp --dport "
                   "80,443 -j ACCEPT",
                   "filter INPUT_quorvantel 20 -m set --match-set qtel.ipv6.graylist src -j quorvantel_log_gl"}));
}

TEST_F(WebShieldEntityTest, NoRedirectAndGuardJump) {
  // The fixed provider answers true, so this checks that the entity passes on its provider's
  // answer. The set is matched with dst because it holds destination ports, not source addresses.
  IPSetNoRedirectPortEntity no_redirect(std::make_shared<NamedProvider>("no-redirect-port"));
  EXPECT_EQ(no_redirect.IsEnabled(), base::Result<bool>(true));
  EXPECT_EQ(Text(no_redirect.GenerateRules(IPv4)),
            Lines{"nat INPUT_quorvantel 0 -m set --match-set qtel.ipv4.no-redirect-port dst -p tcp -j RETURN"});
  EXPECT_EQ(Text(no_redirect.GenerateRules(IPv6)),
            Lines{"nat INPUT_quorvantel 0 -m set --match-set qtel.ipv6.no-redirect-port dst -p tcp -j RETURN"});

  auto cfg = Shield();
  const std::string kJump =
      "filter INPUT_quorvantel 0 -p tcp -m multiport --dport 52223,52224,52229,52230 -j quorvantel_calvernet_ports";
  struct Case {
    cm::Mode mode;
    std::vector<Port> shield_ports;
    base::Result<bool> enabled;
    Lines want;
  };
  // The test and the rules rest on different fields: the mode decides IsEnabled, the port list
  // decides the rules. Hence Apache with no ports is enabled but yields nothing, and Nginx with
  // ports is disabled but still yields the jump.
  const Case cases[] = {
      {cm::Mode::Standalone, {52223, 52224, 52229, 52230}, true, {kJump}},
      {cm::Mode::Apache, {}, true, {}},
      {cm::Mode::Nginx, {52223, 52224, 52229, 52230}, false, {kJump}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cm::ModeName(c.mode));
    cfg->CalvernetMode = c.mode;
    cfg->CalvernetDestPorts = c.shield_ports;
    IPSetCalvernetPortEntity guard(cfg);
    EXPECT_EQ(guard.IsEnabled(), c.enabled);
    // This entity wraps no set, so its set name is empty.
    EXPECT_EQ(guard.GetIPSetName(IPv4), "");
    EXPECT_EQ(Text(guard.GenerateRules(IPv4)), c.want);
  }
}

TEST_F(WebShieldEntityTest, RemoteProxyRules) {
  const std::string P = "-m set --match-set qtel.ipv4.remote_proxy src";
  const std::string P6 = "-m set --match-set qtel.ipv6.remote_proxy_static src";
  struct Case {
    const char* name;
    cm::Mode mode;
    std::set<Port> dest;
    bool static_v6;
    Lines want;
  };
  // The admitted ports follow from the redirected ones: {80, 443} gives 52223,52224, and {443}
  // gives 52223 alone. Input priority 2 puts proxies ahead of the gray rules at 20. In a
  // redirecting mode with no destination ports there is nothing to admit or redirect, so no rule
  // is expected.
  const Case cases[] = {
      {"redirected 80 and 443", cm::Mode::Standalone, {80, 443}, false,
       {"filter quorvantel_calvernet_ports 20 " + P + " -m multiport -p tcp --dport 52223,52224 -j RETURN",
        "filter INPUT_quorvantel 2 " + P + " -m multiport -p tcp --dport 52223,52224 -j ACCEPT",
        "nat INPUT_quorvantel 2 " + P + " -p tcp --dport 80 -j DNAT --to-destination :52224",
        "nat INPUT_quorvantel 2 " + P + " -p tcp --dport 443 -j DNAT --to-destination :52223"}},
      {"static proxies, IPv6", cm::Mode::Apache, {443}, true,
       {"filter quorvantel_calvernet_ports 20 " + P6 + " -m multiport -p tcp --dport 52223 -j RETURN",
        "filter INPUT_quorvantel 2 " + P6 + " -m multiport -p tcp --dport 52223 -j ACCEPT",
        "nat INPUT_quorvantel 2 " + P6 + " -p tcp --dport 443 -j DNAT --to-destination :52223"}},
      {"no redirect: the web ports admitted", cm::Mode::Nginx, {80, 443}, false,
       {"filter INPUT_quorvantel 2 " + P + " -m multiport -p tcp --dport 80,443 -j ACCEPT"}},
      {"redirect mode, nothing redirected", cm::Mode::Standalone, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Shield();
    cfg->CalvernetMode = c.mode;
    cfg->DestPorts = c.dest;
    // Index 1 is the static list and 0 the other, as ordered in Four.
    auto e = Four(cfg)[c.static_v6 ? 1 : 0];
    const Protocol p = c.static_v6 ? IPv6 : IPv4;
    EXPECT_EQ(Text(e->GenerateRules(p)), c.want);
    // Also takes just the first rule, to check a consumer that stops early. An empty list is left
    // out, since front() needs an element.
    if (!c.want.empty()) {
      EXPECT_EQ(FirstOf(e->GenerateRules(p), 1), Lines{c.want.front()});
    }
  }
}

}  // namespace
}  // namespace tarrowind::common::firewall::ruleset::entity
