/*
 * Turns a configuration and a list of rule sources into the chains and rules the agent expects in
 * the host firewall. ExpectedRules starts from CommonRules, adds what each enabled entity yields
 * and sorts by priority. InputJump and ConnTrackRule feed both that list and ExpectedClearRules,
 * so a hook is removed with the same words it was added with. Update builds a rule set completely
 * before storing it in one atomic pointer, from which CurrentRuleSet hands out shared references.
 */
#include "tarrowind/common/firewall/ruleset/ruleset.h"

#include <atomic>

#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruledef.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::firewall::ruleset {
namespace {

using rules::FirewallRule;

// Points to const, so a published rule set is not changed through it; a reader's own reference
// keeps a replaced one alive.
std::atomic<std::shared_ptr<const RuleSet>> g_current;

struct LogChain {
  const char* chain;
  const char* prefix;
  const char* target;
};
// The prefix serves twice, as the key given to RuleLoggingEnabled and as the text in the NFLOG
// rule, so a change here affects both.
constexpr LogChain kLogChains[] = {
    {rules::kLogBlacklistChain, "qutel-blacklist", "DROP"},
    {rules::kLogGraylistChain, "qutel-graylist", "DROP"},
    {rules::kLogBlacklistCountryChain, "qutel-blacklisted-country", "DROP"},
    {rules::kLogPortBlockChain, "qutel-blocked-by-port", "REJECT"},
};

RuleDef ConnTrackRule() { return {"-m", "comment", "--comment", kConnTrackComment, "-j", "CT"}; }

// Names were checked when the configuration was read; a Config built by hand
// may still hold one the tools would refuse.
std::optional<RuleDef> InterfaceWords(const std::string& name) {
  auto words = Interface(name);
  if (!words) {
    logger::S()->Errorf("Skipping network interface: {}", words.error());
    return std::nullopt;
  }
  return *words;
}

}  // namespace

RuleSet::RuleSet(std::shared_ptr<const Config> config) : config_(std::move(config)) {}

void RuleSet::AddEntities(const std::vector<EntityPtr>& entities) {
  entities_.insert(entities_.end(), entities.begin(), entities.end());
}

// Limits the jump to the family's device, for example -i eth0 -j INPUT_quorvantel. Without a
// configuration or a device, or with a refused name, the jump covers every interface.
RuleDef RuleSet::InputJump(Protocol p) const {
  RuleDef jump{"-j", rules::kInputChain};
  if (!config_) return jump;
  const std::string& dev = p == IPv6 ? config_->Eth6Device : config_->EthDevice;
  if (dev.empty()) return jump;
  if (auto words = InterfaceWords(dev)) return jump.Prepend(words->Args());
  return jump;
}

std::vector<FirewallRule> RuleSet::CommonRules(Protocol p) const {
  std::vector<FirewallRule> out;
  if (!config_) return out;
  const Config& cfg = *config_;
  const RuleDef jump = InputJump(p);
  for (const auto& [table, chain] : {std::pair{"filter", "INPUT"}, std::pair{"nat", "PREROUTING"}}) {
    out.push_back({.Rule = jump, .Table = table, .Chain = chain, .Priority = 1, .InsertPosition = 1});
    // The view makes this a comparison of text; == on the bare pointer would compare addresses.
    // Priority -1 puts the RETURN ahead of the device rules at 0.
    if (std::string_view(table) == "filter" && cfg.PortBlockingMode == "ALLOW")
      out.push_back({.Rule = {"-m", "conntrack", "!", "--ctstate", "NEW", "-j", "RETURN"},
                     .Table = table,
                     .Chain = rules::kInputChain,
                     .Priority = -1});
    for (const auto& dev : cfg.SkipDevices)
      if (auto words = InterfaceWords(dev))
        out.push_back(
            {.Rule = words->Append({"-j", "ACCEPT"}), .Table = table, .Chain = rules::kInputChain, .Priority = 0});
  }
  const std::string group = NFLogGroup(p);
  for (const auto& lc : kLogChains) {
    // Logging sorts before the target at priority 1, since DROP or REJECT ends the packet's path
    // and a later NFLOG would never see it.
    if (FirewallLoggingEnabled && RuleLoggingEnabled(lc.prefix) && !group.empty())
      out.push_back({.Rule = NFLogAction(group, lc.prefix), .Table = "filter", .Chain = lc.chain, .Priority = 0});
    out.push_back({.Rule = ComposeAction(lc.target), .Table = "filter", .Chain = lc.chain, .Priority = 1});
  }
  out.push_back({.Rule = {"-j", rules::kOutputChain},
                 .Table = "filter",
                 .Chain = "OUTPUT",
                 .Priority = 1,
                 .InsertPosition = 1});
  // The target chain comes from PersistentChains, not ExpectedChains, so both lists must be
  // created before this jump can be applied.
  out.push_back({.Rule = {"-j", rules::kOssecChain}, .Table = "filter", .Chain = rules::kInputChain, .Priority = 30});
  if (cfg.DOSEnabled)
    out.push_back({.Rule = ConnTrackRule(), .Table = "raw", .Chain = "PREROUTING", .Priority = -1});
  return out;
}

base::Result<std::vector<backend::Rule>> RuleSet::ExpectedRules(Protocol p) const {
  std::vector<FirewallRule> all = CommonRules(p);
  for (const auto& e : entities_) {
    auto enabled = e->IsEnabled();
    // A failed check is not the same as disabled: skipping the entity here would silently shorten
    // the list.
    if (!enabled) return base::Fail(enabled.error());
    if (!*enabled) continue;
    // A source that fails halfway would leave the list short of rules, and
    // a check against it would tear the live ones down.
    rules::ErrorSlot slot;
    e->GenerateRules(p)([&](const FirewallRule& r) {
      all.push_back(r);
      return true;
    });
    if (slot.Error()) return base::Fail(*slot.Error());
  }
  rules::SortByPriority(all);
  std::vector<backend::Rule> out;
  out.reserve(all.size());
  for (const auto& r : all) out.push_back(r.ToBackend());
  return out;
}

// The device comes from this rule set's own configuration, so hooks are to be cleared with the
// rule set that installed them: after a change from eth0 to eth1, a new one no longer describes
// the old jump.
std::vector<backend::Rule> RuleSet::ExpectedClearRules(Protocol p) const {
  const RuleDef jump = InputJump(p);
  return {
      {.Table = "filter", .Chain = "INPUT", .Spec = jump},
      {.Table = "nat", .Chain = "PREROUTING", .Spec = jump},
      {.Table = "filter", .Chain = "OUTPUT", .Spec = {"-j", rules::kOutputChain}},
      {.Table = "raw", .Chain = "PREROUTING", .Spec = ConnTrackRule()},
  };
}

std::vector<backend::ChainDef> RuleSet::ExpectedChains(Protocol) const {
  std::vector<backend::ChainDef> out{{"filter", rules::kInputChain}, {"nat", rules::kInputChain}};
  for (const char* c : {rules::kCountryWhitelistChain, rules::kCountryBlacklistChain, rules::kInputPortBlockingChain,
                        rules::kLogBlacklistChain, rules::kLogGraylistChain, rules::kLogBlacklistCountryChain,
                        rules::kCalvernetPortsChain, rules::kLogPortBlockChain, rules::kOutputChain,
                        rules::kOutputPortBlockingChain})
    out.push_back({"filter", c});
  return out;
}

std::vector<backend::ChainDef> PersistentChains() { return {{"filter", rules::kOssecChain}}; }

void Update(Config config, const std::vector<EntityPtr>& entities) {
  auto rs = std::make_shared<RuleSet>(std::make_shared<const Config>(std::move(config)));
  rs->AddEntities(entities);
  g_current.store(std::move(rs));
}

std::shared_ptr<const RuleSet> CurrentRuleSet() { return g_current.load(); }

}  // namespace tarrowind::common::firewall::ruleset
