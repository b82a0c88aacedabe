/*
 * Runs the generator for combinations of mode, redirected ports and builder, and compares the
 * rules, as text, with full expected lists. A line reads table, chain, priority, then the rule's
 * words. The lists follow the order in which rules are yielded, not their priority, so a change of
 * order in the generator fails here too.
 */
#include "tarrowind/common/firewall/rules/calvernet_rules.h"

#include <gtest/gtest.h>

#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/rules/rules_testing.h"
#include "tarrowind/common/host_fixture.h"

namespace tarrowind::common::firewall::rules {
namespace {

using testing::FirstOf;
using testing::Lines;
using testing::Text;
namespace cm = subsys::calvernet_mode;

class CalvernetRulesTest : public common::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // A fatal failure or skip inside the base SetUp returns from that function alone, so it is
    // tested here before Init runs on a half-built host.
    if (HasFatalFailure() || IsSkipped()) return;
    Init(nullptr, bin_ / "no-access-logger.yaml", "");
  }
};

// The web-shield redirect rules of one gray set, by mode and flavour. Apache
// and standalone always redirect; nginx here has none of the probes that
// would ask for it.
TEST_F(CalvernetRulesTest, ByModeAndFlavour) {
  // The map knows more ports than the cases redirect: 2222 or 8443 must not show up in a rule,
  // because no case has them in dest.
  const std::map<Port, Port> kMap{{80, 52224},   {443, 52223},  {2082, 52230}, {2083, 52229},
                                  {2086, 52228}, {2087, 52227}, {2095, 52232}, {2096, 52231},
                                  {2222, 52235}, {8443, 52233}, {8880, 52234}};
  // The other conditions for the panel redirect are met, so port_rules alone decides whether the
  // builder adds its guard chain rules.
  auto captcha = [](bool port_rules) {
    auto b = std::make_shared<CaptchaRuleBuilder>();
    b->IncludeCalvernetPortsRules = port_rules;
    b->PanelPorts = {{2083, 52229}};
    b->PanelProtection = b->CalvernetEnabled = b->ExpectsTraffic = true;
    return b;
  };
  const std::string G = "-m set --match-set qtel.ipv4.graylist src";
  // Targets come in their own numeric order, not that of the ports they serve: 80 maps to 52224
  // and 443 to 52223, yet 52223 is first.
  const std::string kGuard = "filter quorvantel_calvernet_ports 20 " + G +
                             " -m multiport -p tcp --dport 52223,52224,52229,52230 -j RETURN";
  const std::string kLogDrop = "filter INPUT_quorvantel 20 " + G + " -j quorvantel_log_gl";
  // Here the served port gives the order, so 80 with 52224 comes first.
  const Lines kDnat = {"nat INPUT_quorvantel 20 " + G + " -p tcp --dport 80 -j DNAT --to-destination :52224",
                       "nat INPUT_quorvantel 20 " + G + " -p tcp --dport 443 -j DNAT --to-destination :52223",
                       "nat INPUT_quorvantel 20 " + G + " -p tcp --dport 2082 -j DNAT --to-destination :52230",
                       "nat INPUT_quorvantel 20 " + G + " -p tcp --dport 2083 -j DNAT --to-destination :52229"};
  // The generator passes an empty action for admission, which becomes ACCEPT.
  auto admit = [&](const std::string& ports) {
    return "filter INPUT_quorvantel 20 " + G + " -m multiport -p tcp --dport " + ports + " -j ACCEPT";
  };
  const std::set<Port> kFour{80, 443, 2082, 2083};

  struct Case {
    const char* name;
    cm::Mode mode;
    std::set<Port> dest;
    std::shared_ptr<const CalvernetRuleBuilder> builder;
    // Needs at least one line, because the early stop check reads front().
    Lines want;
  };
  // In the Nginx case the builder has its port rules on, yet just its log rule appears, because
  // the guard chain steps sit inside the redirect branch. With {443, 8080} the unknown 8080 leaves
  // one target, 52223. In the last case port 2083 gets two DNAT rules, the panel one at priority 1
  // and the ordinary one at 20.
  const Case cases[] = {
      {"standalone, gray list: web ports not admitted themselves",
       cm::Mode::Standalone, kFour, captcha(false),
       {kGuard, admit("52223,52224,52229,52230"), kLogDrop, kDnat[0], kDnat[1], kDnat[2], kDnat[3]}},
      {"apache admits the web ports too",
       cm::Mode::Apache, kFour, captcha(false),
       {kGuard, admit("80,443,52223,52224,52229,52230"), kLogDrop, kDnat[0], kDnat[1], kDnat[2], kDnat[3]}},
      {"nginx without redirect", cm::Mode::Nginx, kFour, captcha(true), {admit("80,443"), kLogDrop}},
      {"standalone, nothing redirected", cm::Mode::Standalone, {}, captcha(false), {kLogDrop}},
      {"apache, nothing redirected", cm::Mode::Apache, {}, captcha(false), {admit("80,443"), kLogDrop}},
      {"a port the map does not know is neither redirected nor admitted",
       cm::Mode::Standalone, {443, 8080}, std::make_shared<SplashscreenRuleBuilder>(),
       {"filter quorvantel_calvernet_ports 20 " + G + " -m multiport -p tcp --dport 52223 -j RETURN",
        admit("52223"), kDnat[1]}},
      {"splash screen: no rule of its own",
       cm::Mode::Standalone, kFour, std::make_shared<SplashscreenRuleBuilder>(),
       {kGuard, admit("52223,52224,52229,52230"), kDnat[0], kDnat[1], kDnat[2], kDnat[3]}},
      {"captcha with the guard chain's rules",
       cm::Mode::Standalone, {80, 2083}, captcha(true),
       {"filter quorvantel_calvernet_ports 20 " + G + " -m multiport -p tcp --dport 52224,52229 -j RETURN",
        "filter quorvantel_calvernet_ports 20 -s 127.0.0.1 -j ACCEPT",
        "filter quorvantel_calvernet_ports 30 -j quorvantel_log_port_block",
        "nat INPUT_quorvantel 1 -p tcp -m multiport --dport 2083 -j DNAT --to-destination :52229",
        "filter quorvantel_calvernet_ports 0 -p tcp -m multiport --dport 52229 -j ACCEPT", admit("52224,52229"),
        kLogDrop, kDnat[0], kDnat[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CalvernetRulesGenerator gen{.Mode = c.mode,
                                .RedirectMap = kMap,
                                .DestPorts = c.dest,
                                .ModulePorts = {80, 443},
                                .Builder = c.builder,
                                .IPSet = "qtel.ipv4.graylist"};
    EXPECT_EQ(Text(gen.Generate(IPv4)), c.want);
    // A consumer that declines the first rule gets nothing more.
    EXPECT_EQ(FirstOf(gen.Generate(IPv4), 1), Lines{c.want.front()});
  }
}

}  // namespace
}  // namespace tarrowind::common::firewall::rules
