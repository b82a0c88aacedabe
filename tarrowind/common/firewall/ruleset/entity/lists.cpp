/*
 * Turns a set's name into the rules of the allow, block and ignore lists. Allow and drop lists
 * hand over to shared generators; the other two yield their rules one by one and stop as soon as
 * the consumer returns false.
 */
#include "tarrowind/common/firewall/ruleset/entity/lists.h"

#include "tarrowind/common/firewall/ruledef.h"
#include "tarrowind/common/firewall/rules/generators.h"

namespace tarrowind::common::firewall::ruleset::entity {

using rules::FirewallRule;
using rules::NewFirewallRule;

rules::Sequence AllowListEntity::GenerateRules(Protocol p) const {
  return rules::WhitelistRules(ipset_->GetName(p), p, kWhitelistLogPrefix, priority_);
}

rules::Sequence DropListEntity::GenerateRules(Protocol p) const { return rules::DropRules(ipset_->GetName(p), p); }

rules::Sequence IPSetWhiteFullAccess::GenerateRules(Protocol p) const {
  constexpr int64_t kPriority = 4;
  const std::string set = ipset_->GetName(p);
  const rules::LogRuleGenerator log{.IpsetName = set, .Prefix = kWhitelistLogPrefix, .Priority = kPriority};
  // The captures are copies, so the sequence does not depend on this function's locals.
  return [set, log, p](const rules::Consumer& yield) {
    // Logging comes first, because the RETURN at the same priority ends the packet's walk through
    // the chain.
    if (!rules::YieldAll(log.Generate(p), yield)) return;
    const FirewallRule in = NewFirewallRule(IPSetRule(set, "RETURN")).WithPriority(kPriority);
    if (!yield(in)) return;
    const RuleDef dst_return = ComposeRule(ComposeAction("RETURN"), {RuleDef{"-m", "set", "--match-set", set, "dst"}});
    if (!yield(NewFirewallRule(dst_return).WithChain(rules::kOutputChain).WithPriority(kPriority))) return;
    // Copies the filter rule, so both tables match alike.
    yield(in.WithTable("nat"));
  };
}

rules::Sequence IPSetIgnore::GenerateRules(Protocol p) const {
  const FirewallRule in = NewFirewallRule(IPSetRule(ipset_->GetName(p), "RETURN"));
  return [in](const rules::Consumer& yield) {
    if (!yield(in)) return;
    yield(in.WithTable("nat"));
  };
}

}  // namespace tarrowind::common::firewall::ruleset::entity
