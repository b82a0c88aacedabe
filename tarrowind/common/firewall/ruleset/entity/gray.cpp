/*
 * Builds the rules for the gray lists and the web-shield ports, and decides when they are wanted.
 * Both gray entities go through the same two helpers, one for the test and one for the rules, and
 * differ in the builder they hand over and in the extra splash-screen switch. The port entities
 * need no builder: each gives at most one rule, placed ahead of the redirects and admissions.
 */
#include "tarrowind/common/firewall/ruleset/entity/gray.h"

#include <vector>

#include "tarrowind/common/firewall/ruledef.h"
#include "tarrowind/common/firewall/rules/calvernet_rules.h"
#include "tarrowind/common/firewall/rules/generators.h"
#include "tarrowind/subsys/calvernet_mode/calvernet_mode.h"

namespace tarrowind::common::firewall::ruleset::entity {
namespace {

// The set kind's own test, then the rule set's web-shield switches; the
// probe is asked last, and only when the switches are on.
base::Result<bool> WebShieldEnabled(const IPSetEntityProvider& ipset, const Config& cfg) {
  // An error from the set kind is passed on, not read as "disabled".
  auto on = ipset.IsEnabled();
  if (!on) return base::Fail(on.error());
  if (!*on || !cfg.CalvernetEnabled) return false;
  return cfg.CalvernetExpectsTraffic();
}

rules::Sequence WebShieldRules(const Config& cfg, std::shared_ptr<const rules::CalvernetRuleBuilder> builder,
                               std::string set, Protocol p) {
  rules::CalvernetRulesGenerator gen{.Mode = cfg.CalvernetMode,
                                     .RedirectMap = cfg.RedirectMap,
                                     .DestPorts = cfg.DestPorts,
                                     .ModulePorts = cfg.ModulePorts,
                                     .Builder = std::move(builder),
                                     .IPSet = std::move(set)};
  return gen.Generate(p);
}

}  // namespace

base::Result<bool> IPSetGray::IsEnabled() const { return WebShieldEnabled(*ipset_, *cfg_); }

rules::Sequence IPSetGray::GenerateRules(Protocol p) const {
  auto builder = std::make_shared<rules::CaptchaRuleBuilder>();
  // The probe is asked again on each call, and its answer is fixed in the builder for this
  // sequence.
  builder->ExpectsTraffic = cfg_->CalvernetExpectsTraffic();
  builder->IncludeCalvernetPortsRules = false;
  builder->PanelPorts = cfg_->PanelPorts;
  builder->PanelProtection = cfg_->PanelProtection;
  builder->CalvernetEnabled = cfg_->CalvernetEnabled;
  return WebShieldRules(*cfg_, std::move(builder), ipset_->GetName(p), p);
}

base::Result<bool> IPSetGraySplashScreen::IsEnabled() const {
  auto on = WebShieldEnabled(*ipset_, *cfg_);
  // An error or a false returns unchanged; the splash-screen switch can only narrow the shared
  // test.
  if (!on || !*on) return on;
  return cfg_->SplashScreenEnabled;
}

rules::Sequence IPSetGraySplashScreen::GenerateRules(Protocol p) const {
  return WebShieldRules(*cfg_, std::make_shared<rules::SplashscreenRuleBuilder>(), ipset_->GetName(p), p);
}

// Without a priority the rule gets 0, so its RETURN precedes the redirects at 2 and 20.
rules::Sequence IPSetNoRedirectPortEntity::GenerateRules(Protocol p) const {
  return rules::Single(
      rules::FirewallRule{.Rule = StopRedirection(ipset_->GetName(p)), .Table = "nat", .Chain = rules::kInputChain});
}

base::Result<bool> IPSetCalvernetPortEntity::IsEnabled() const {
  return subsys::calvernet_mode::WantsRedirect(cfg_->CalvernetMode);
}

rules::Sequence IPSetCalvernetPortEntity::GenerateRules(Protocol) const {
  // A multiport match needs at least one port, so an empty list gives no rule.
  if (cfg_->CalvernetDestPorts.empty()) return rules::Empty();
  std::vector<int> ports(cfg_->CalvernetDestPorts.begin(), cfg_->CalvernetDestPorts.end());
  return rules::Single(rules::NewFirewallRule(BlockDstPortList(ports, rules::kCalvernetPortsChain)).WithPriority(0));
}

}  // namespace tarrowind::common::firewall::ruleset::entity
