/*
 * Builds the rules that open ports to the sources of one ipset and, when the mode wants a
 * redirect, the nat rules that send each work port to its target. Both entities share the builder
 * and the enabling test; they differ in their set and in that the static one also needs
 * KnownProxiesSupport.
 */
#include "tarrowind/common/firewall/ruleset/entity/remote_proxy.h"

#include <vector>

#include "tarrowind/common/firewall/ruledef.h"
#include "tarrowind/common/firewall/rules/calvernet_rules.h"
#include "tarrowind/subsys/calvernet_mode/calvernet_mode.h"

namespace tarrowind::common::firewall::ruleset::entity {
namespace {

constexpr int64_t kPriority = 2;

base::Result<bool> ProxyEnabled(const IPSetEntityProvider& ipset, const Config& cfg, bool known_proxies) {
  auto on = ipset.IsEnabled();
  // A failed query of the set is passed on as an error, not taken for "disabled".
  if (!on) return base::Fail(on.error());
  if (!*on || !cfg.CalvernetEnabled) return false;
  if (known_proxies && !cfg.KnownProxiesSupport) return false;
  return cfg.CalvernetExpectsTraffic();
}

}  // namespace

rules::Sequence RemoteProxyRules(ConfigPtr cfg, std::string set) {
  return [cfg = std::move(cfg), set = std::move(set)](const rules::Consumer& yield) {
    const bool redirect = subsys::calvernet_mode::WantsRedirect(cfg->CalvernetMode);
    std::map<Port, Port> identity;
    // Without a redirect every module port is its own target, so the code below serves both modes.
    for (Port port : cfg->ModulePorts) identity[port] = port;
    const std::map<Port, Port>& work_map = redirect ? cfg->RedirectMap : identity;
    const std::set<Port>& work_ports = redirect ? cfg->DestPorts : cfg->ModulePorts;
    // The filter table sees a packet after nat has rewritten its port, so the targets are opened,
    // not the original ports. Being a set, it lists a target shared by several ports once.
    const std::set<Port> targets = rules::CollectTargetPorts(work_map, work_ports);
    if (targets.empty()) return;
    std::vector<int> ports(targets.begin(), targets.end());

    if (redirect && !yield(rules::FirewallRule{.Rule = OpenDstPortsForSrcList(set, ports, "RETURN"),
                                               .Table = "filter",
                                               .Chain = rules::kCalvernetPortsChain,
                                               .Priority = 20}))
      return;
    if (!yield(rules::NewFirewallRule(OpenDstPortsForSrcList(set, ports, "")).WithPriority(kPriority))) return;
    if (!redirect) return;
    for (const auto& [port, target] : work_map) {
      // RedirectMap may hold more than DestPorts: with entries for 80 and 443 but only 443 among
      // the ports, one nat rule is made.
      if (!work_ports.contains(port)) continue;
      if (!yield(rules::FirewallRule{.Rule = RedirectToCaptcha(set, port, target),
                                     .Table = "nat",
                                     .Chain = rules::kInputChain,
                                     .Priority = kPriority}))
        return;
    }
  };
}

base::Result<bool> IPSetRemoteProxy::IsEnabled() const { return ProxyEnabled(*ipset_, *cfg_, false); }

rules::Sequence IPSetRemoteProxy::GenerateRules(Protocol p) const { return RemoteProxyRules(cfg_, ipset_->GetName(p)); }

base::Result<bool> IPSetStaticRemoteProxy::IsEnabled() const { return ProxyEnabled(*ipset_, *cfg_, true); }

rules::Sequence IPSetStaticRemoteProxy::GenerateRules(Protocol p) const {
  return RemoteProxyRules(cfg_, ipset_->GetName(p));
}

}  // namespace tarrowind::common::firewall::ruleset::entity
