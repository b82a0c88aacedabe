/*
 * Makes the rules that tie a kernel set to the drop, log, whitelist and captcha handling. Rules
 * come as a Sequence, a function that feeds a consumer until the consumer returns false. Some are
 * built at once with Single; the log and whitelist ones wait inside a lambda, so the logging
 * settings are read when the sequence runs, not when it is made.
 */
#include "tarrowind/common/firewall/rules/generators.h"

#include <vector>

#include <fmt/format.h>

#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruledef.h"

namespace tarrowind::common::firewall::rules {

bool YieldAll(const Sequence& seq, const Consumer& yield) {
  // The inner sequence does not tell why it ended, so go records the consumer's last answer. An
  // empty sequence leaves it true and the caller goes on.
  bool go = true;
  seq([&](const FirewallRule& r) {
    go = yield(r);
    return go;
  });
  return go;
}

RuleDef SetLogRuleWords(const std::string& set, const std::string& group, const std::string& prefix) {
  return ComposeRule(NFLogAction(group, prefix), {IPSet(set)});
}

// An empty result means no log rule. Even when both switches allow logging, NFLogGroup can return
// an empty group, as it does once the settings file is gone.
std::string LoggingGroup(Protocol p, const std::string& prefix) {
  if (!FirewallLoggingEnabled || !RuleLoggingEnabled(prefix)) return "";
  return NFLogGroup(p);
}

Sequence DropRuleGenerator::Generate(Protocol) const {
  return Single(NewFirewallRule(IPSetRule(IpsetName, kLogBlacklistChain)).WithPriority(Priority));
}

Sequence LogRuleGenerator::Generate(Protocol p) const {
  return [gen = *this, p](const Consumer& yield) {
    const std::string group = LoggingGroup(p, gen.Prefix);
    if (group.empty()) return;
    yield(NewFirewallRule(SetLogRuleWords(gen.IpsetName, group, gen.Prefix)).WithPriority(gen.Priority));
  };
}

Sequence WhitelistRuleGenerator::Generate(Protocol p) const {
  return [gen = *this, p](const Consumer& yield) {
    // The log rule has to precede the allow rule: RETURN ends the chain for a matching packet, so
    // a log rule behind it would not be reached.
    if (!YieldAll(gen.LogGenerator.Generate(p), yield)) return;
    const FirewallRule allow = NewFirewallRule(IPSetRule(gen.IpsetName, "RETURN")).WithPriority(gen.Priority);
    if (!yield(allow)) return;
    yield(allow.WithTable("nat"));
  };
}

Sequence DropRules(const std::string& set, Protocol p, int64_t priority) {
  // 0 stands for the default, so a caller can't ask for priority 0 through this function.
  return DropRuleGenerator{.IpsetName = set, .Priority = priority == 0 ? kDefaultDropPriority : priority}.Generate(p);
}

Sequence WhitelistRules(const std::string& set, Protocol p, const std::string& log_prefix, int64_t priority) {
  if (priority == 0) priority = kDefaultAllowPriority;
  WhitelistRuleGenerator gen{.IpsetName = set,
                             .Priority = priority,
                             .LogPrefix = log_prefix,
                             .LogGenerator = {.IpsetName = set, .Prefix = log_prefix, .Priority = priority}};
  return gen.Generate(p);
}

Sequence CaptchaRuleBuilder::OpenCalvernetPortsForLocalhostRules(Protocol p) const {
  if (!IncludeCalvernetPortsRules) return Empty();
  const char* loopback = p == IPv6 ? "::1" : "127.0.0.1";
  return Single(FirewallRule{.Rule = {"-s", loopback, "-j", "ACCEPT"},
                             .Table = "filter",
                             .Chain = kCalvernetPortsChain,
                             .Priority = 20});
}

Sequence CaptchaRuleBuilder::BlockCalvernetPortsRules(const std::map<Port, Port>&, const std::set<Port>&) const {
  if (!IncludeCalvernetPortsRules) return Empty();
  return Single(FirewallRule{.Rule = ComposeAction(kLogPortBlockChain),
                             .Table = "filter",
                             .Chain = kCalvernetPortsChain,
                             .Priority = 30});
}

Sequence CaptchaRuleBuilder::RedirectPanelPorts(Protocol) const {
  return [b = *this](const Consumer& yield) {
    if (!b.IncludeCalvernetPortsRules) return;
    if (b.PanelPorts.empty() || !b.PanelProtection || !b.CalvernetEnabled || !b.ExpectsTraffic) return;
    std::vector<int> targets;
    for (const auto& [port, target] : b.PanelPorts) {
      targets.push_back(target);
      if (!yield(FirewallRule{.Rule = ProtectedByCalvernet(port, target),
                              .Table = "nat",
                              .Chain = kInputChain,
                              .Priority = 1}))
        return;
    }
    // DNAT has already changed the port when the filter table sees the packet, so this rule names
    // the targets, not the panel ports: for 2083 mapped to 52229 it accepts 52229. Despite its
    // name, BlockDstPortList opens the ports here, because the action is ACCEPT.
    yield(FirewallRule{.Rule = BlockDstPortList(targets, "ACCEPT"),
                       .Table = "filter",
                       .Chain = kCalvernetPortsChain,
                       .Priority = 0});
  };
}

Sequence CaptchaRuleBuilder::LogdropChainRules(const std::string& set) const {
  // Not tied to IncludeCalvernetPortsRules, so the set's jump to this chain is made even when the
  // guard chain rules are off.
  return Single(NewFirewallRule(IPSetRule(set, kLogGraylistChain)));
}

}  // namespace tarrowind::common::firewall::rules
