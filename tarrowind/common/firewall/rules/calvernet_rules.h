#pragma once
// The rules that tie one kernel set of gray-listed sources to the web shield
// for one IP family: DNAT of the set's TCP traffic for each redirected port
// to the web-shield port that serves it, admission of that traffic, the
// set's way through the guard chain of the web-shield ports, and what the
// flavour's builder adds.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/firewall/rules/generators.h"
#include "tarrowind/common/firewall/rules/rules.h"
#include "tarrowind/common/panel.h"
#include "tarrowind/subsys/calvernet_mode/calvernet_mode.h"

namespace tarrowind::common::firewall::rules {

struct CalvernetRulesGenerator {
  subsys::calvernet_mode::Mode Mode = subsys::calvernet_mode::Mode::Standalone;
  // Destination port -> the web-shield port that serves it.
  std::map<Port, Port> RedirectMap;
  // The ports redirected on this host, all keys of RedirectMap.
  std::set<Port> DestPorts;
  // The web ports the web server's module serves (80 and 443).
  std::set<Port> ModulePorts;
  std::shared_ptr<const CalvernetRuleBuilder> Builder;
  // The set's name for the family the rules are made for.
  std::string IPSet;

  // Everything is computed when the sequence runs, the redirect decision
  // included (once per run, so that one run never mixes both answers).
  // Within the nat table the DNAT rules come in ascending port order.
  Sequence Generate(Protocol p) const;
};

// The web-shield port of every key of `redirect_map` that is one of `ports`.
std::set<Port> CollectTargetPorts(const std::map<Port, Port>& redirect_map, const std::set<Port>& ports);

}  // namespace tarrowind::common::firewall::rules
