/*
 * Turns a mode, a port map and a set name into a stream of firewall rules. Generate first settles
 * whether traffic is redirected and derives the target ports from that. It then hands out the
 * guard chain's rules, the admission rule, the builder's log rule and finally the DNAT rules, and
 * stops as soon as the consumer returns false.
 */
#include "tarrowind/common/firewall/rules/calvernet_rules.h"

#include <vector>

#include "tarrowind/common/firewall/ruledef.h"

namespace tarrowind::common::firewall::rules {
namespace {

namespace calvernet_mode = subsys::calvernet_mode;

std::vector<int> Ints(const std::set<Port>& ports) { return {ports.begin(), ports.end()}; }

}  // namespace

// With {80: 52224, 443: 52223} and ports {443, 8080} the result is {52223}: a port the map lacks
// is dropped silently, and a target shared by two ports appears once.
std::set<Port> CollectTargetPorts(const std::map<Port, Port>& redirect_map, const std::set<Port>& ports) {
  std::set<Port> out;
  for (const auto& [port, target] : redirect_map)
    if (ports.contains(port)) out.insert(target);
  return out;
}

Sequence CalvernetRulesGenerator::Generate(Protocol p) const {
  // The generator is copied into the lambda, so the sequence can outlive it.
  return [gen = *this, p](const Consumer& yield) {
    const bool redirect = calvernet_mode::WantsRedirect(gen.Mode);
    // Without a redirect the module ports map to themselves, so targets equals ModulePorts and the
    // admission code below serves both cases.
    std::map<Port, Port> identity;
    for (Port port : gen.ModulePorts) identity[port] = port;
    const std::map<Port, Port>& work_map = redirect ? gen.RedirectMap : identity;
    const std::set<Port>& work_ports = redirect ? gen.DestPorts : gen.ModulePorts;
    const std::set<Port> targets = CollectTargetPorts(work_map, work_ports);

    if (redirect) {
      if (!targets.empty()) {
        std::vector<int> ports = Ints(targets);
        if (!yield(FirewallRule{.Rule = OpenDstPortsForSrcList(gen.IPSet, ports, "RETURN"),
                                .Table = "filter",
                                .Chain = kCalvernetPortsChain,
                                .Priority = 20}))
          return;
      }
      if (gen.Builder) {
        if (!YieldAll(gen.Builder->OpenCalvernetPortsForLocalhostRules(p), yield)) return;
        if (!YieldAll(gen.Builder->BlockCalvernetPortsRules(work_map, work_ports), yield)) return;
        if (!YieldAll(gen.Builder->RedirectPanelPorts(p), yield)) return;
      }
    }

    std::set<Port> admitted = targets;
    // With targets {52223, 52224} Apache admits 80, 443, 52223 and 52224, Standalone just the two
    // targets.
    if (gen.Mode != calvernet_mode::Mode::Standalone) admitted.insert(gen.ModulePorts.begin(), gen.ModulePorts.end());
    if (!admitted.empty()) {
      std::vector<int> ports = Ints(admitted);
      if (!yield(NewFirewallRule(OpenDstPortsForSrcList(gen.IPSet, ports, "")))) return;
    }

    if (gen.Builder && !YieldAll(gen.Builder->LogdropChainRules(gen.IPSet), yield)) return;

    if (!redirect) return;
    for (const auto& [port, target] : work_map) {
      if (!work_ports.contains(port)) continue;
      if (!yield(FirewallRule{.Rule = RedirectToCaptcha(gen.IPSet, port, target),
                              .Table = "nat",
                              .Chain = kInputChain,
                              .Priority = 20}))
        return;
    }
  };
}

}  // namespace tarrowind::common::firewall::rules
