/*
 * Turns port blocking settings into lazy sequences of filter rules. In ALLOW mode a sequence
 * yields the jump, then reads the blocked rows from the database while it runs; in DENY mode it
 * builds a whole chain from the configured sets and yields the jump last. The consumer stops a
 * sequence by returning false. Both modes use the same input chain, but their enabling tests want
 * different words, so one Config never switches both on.
 */
#include "tarrowind/common/firewall/ruleset/entity/portblocking.h"

#include <fmt/format.h>

#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/ports.h"
#include "tarrowind/common/firewall/ruledef.h"
#include "tarrowind/common/ipset/model/portsets.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::firewall::ruleset::entity {
namespace {

using rules::Consumer;
using rules::FirewallRule;
using rules::Sequence;

// Lower values come first in the input chain, so ports are judged after the full-access list at 4
// but before the allow lists at 8 and the block lists at 10.
constexpr int64_t kJumpPriority = 6;
constexpr int64_t kPortRulePriority = 20;

// Neighbor and router discovery run over ICMPv6 itself, so without these types the final block
// would cut the host off from its own link. IPv6 routers do not fragment, which makes
// packet-too-big necessary too.
const std::vector<std::string> kICMPv6Types = {
    "destination-unreachable", "packet-too-big",      "time-exceeded",         "parameter-problem",
    "echo-request",            "echo-reply",          "router-solicitation",   "router-advertisement",
    "neighbor-solicitation",   "neighbor-advertisement",
};

FirewallRule Filter(RuleDef words, std::string chain, int64_t priority) {
  return FirewallRule{std::move(words), "filter", std::move(chain), priority, 0};
}

// The chain of one direction in deny mode, then the jump to it; each rule's
// priority is its place in the chain.
Sequence DenyModeRules(bool input, std::vector<PortBlockingIPSetInfo> sets, Protocol p) {
  // The counter is local to a run, so walking the sequence again numbers the chain from 0 again.
  return [input, sets = std::move(sets), p](const Consumer& yield) {
    const std::string chain = input ? rules::kInputPortBlockingChain : rules::kOutputPortBlockingChain;
    int64_t priority = 0;
    auto emit = [&](std::vector<std::string> words) { return yield(Filter(RuleDef(std::move(words)), chain, priority++)); };

    // RETURN only leaves this chain: the packet goes on behind the jump and still meets the later
    // rules there.
    if (!emit({input ? "-i" : "-o", "lo", "-j", "RETURN"})) return;
    if (p == IPv6) {
      for (const auto& type : kICMPv6Types)
        if (!emit({"-p", "icmpv6", "--icmpv6-type", type, "-j", "RETURN"})) return;
    } else if (!emit({"-p", "icmp", "-j", "RETURN"})) {
      return;
    }
    // Replies to connections opened from the other side go to arbitrary ports that no set lists;
    // without this rule they would reach the final block.
    if (!emit({"-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "RETURN"})) return;
    for (const auto& s : sets) {
      // Sets marked IsNetworkIP are matched on the packet's source and then its destination;
      // outgoing rules look at the destination alone.
      const std::string match = input && s.IsNetworkIP ? "src,dst" : "dst";
      if (!emit({"-p", s.Proto, "-m", "set", "--match-set", s.ResolveName(p), match, "-j", "RETURN"})) return;
    }
    // This rule has no match and takes whatever is left, so it must stay behind every RETURN.
    if (!emit(input ? std::vector<std::string>{"-j", rules::kLogPortBlockChain}
                    : std::vector<std::string>{"-j", "REJECT"}))
      return;
    yield(Filter(ComposeAction(chain), input ? rules::kInputChain : rules::kOutputChain, kJumpPriority));
  };
}

}  // namespace

IPSetPortEntity::IPSetPortEntity(Config cfg, db::Database* database) : cfg_(std::move(cfg)), db_(database) {}

base::Result<bool> IPSetPortEntity::IsEnabled() const { return cfg_.PortBlockingMode == "ALLOW"; }

Sequence IPSetPortEntity::GenerateRules(Protocol p) const {
  // Captures the database pointer, not the entity: the sequence may outlive the entity but not the
  // database.
  return [database = db_, p](const Consumer& yield) {
    if (!yield(Filter(ComposeAction(rules::kInputPortBlockingChain), rules::kInputChain, kJumpPriority))) return;
    const auto rw = database ? database->RW() : nullptr;
    if (!rw) return;
    auto rows = db::FetchAllBlockedPortsDB(*rw);
    if (!rows) {
      auto err = base::Errorf("IPSetPortEntity: failed to fetch blocked ports: {}", rows.error());
      logger::S()->Error(err.Message());
      // Without the rows the rule set would lack every port rule, and a check
      // against it would tear down the live ones and open the blocked ports.
      rules::ReportError(std::move(err));
      return;
    }
    for (const auto& row : *rows) {
      // iptables refuses a rule without a protocol or with a port it cannot
      // hold, and one refused rule fails the whole batch of the rule set.
      auto st = ipset::model::CheckPort(row.Port);
      if (st) st = ipset::model::CheckProtocolWord(row.Proto.value);
      if (!st) {
        logger::S()->Warnf("IPSetPortEntity: skipping blocked port {}/{}: {}", row.Port, row.Proto.value, st.error());
        continue;
      }
      // The set is named after the row's own protocol, before "all" is split: 53/all gives a tcp
      // and a udp rule that share ignored-by-all-53.
      const std::string set = ipset::model::PortIgnoreSetName(p, row.Proto, row.Port);
      const std::vector<std::string> protos =
          row.Proto.value == "all" ? std::vector<std::string>{"tcp", "udp"} : std::vector<std::string>{row.Proto.value};
      for (const auto& proto : protos)
        if (!yield(Filter(PortRule(set, row.Port, proto, rules::kLogPortBlockChain), rules::kInputPortBlockingChain,
                          kPortRulePriority)))
          return;
    }
  };
}

base::Result<bool> IPSetIgnoredByPortEntity::IsEnabled() const { return cfg_.PortBlockingMode == "ALLOW"; }

// An empty set list keeps the entity off, as its chain would then block every new connection
// except loopback and ICMP.
base::Result<bool> InputPortBlockingDenyModeIPSet::IsEnabled() const {
  return cfg_.PortBlockingMode == "DENY" && !cfg_.InputPortBlockingIPSets.empty();
}

Sequence InputPortBlockingDenyModeIPSet::GenerateRules(Protocol p) const {
  return DenyModeRules(true, cfg_.InputPortBlockingIPSets, p);
}

base::Result<bool> OutputPortBlockingDenyModeIPSet::IsEnabled() const {
  return cfg_.PortBlockingMode == "DENY" && !cfg_.OutputPortBlockingIPSets.empty();
}

Sequence OutputPortBlockingDenyModeIPSet::GenerateRules(Protocol p) const {
  return DenyModeRules(false, cfg_.OutputPortBlockingIPSets, p);
}

EntityPtr NewIPSetPortEntity(const Config& cfg) { return std::make_shared<IPSetPortEntity>(cfg, &db::Instance()); }
EntityPtr NewIPSetIgnoredByPortEntity(const Config& cfg) { return std::make_shared<IPSetIgnoredByPortEntity>(cfg); }
EntityPtr NewInputPortBlockingDenyModeIPSet(const Config& cfg) {
  return std::make_shared<InputPortBlockingDenyModeIPSet>(cfg);
}
EntityPtr NewOutputPortBlockingDenyModeIPSet(const Config& cfg) {
  return std::make_shared<OutputPortBlockingDenyModeIPSet>(cfg);
}

}  // namespace tarrowind::common::firewall::ruleset::entity
