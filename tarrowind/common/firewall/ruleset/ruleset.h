#pragma once
// The agent's complete description of what it keeps in the host firewall for
// one IP family: its chains, the jumps that hook them into the system chains,
// the common rules, the log chains and the rules of its entities. A rule set
// only computes; it writes nothing to the firewall. One rule set is current
// at a time and is replaced whole.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/firewall/backend/backend.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/firewall/rules/rules.h"
#include "tarrowind/common/firewall/ruleset/config.h"

namespace tarrowind::common::firewall::ruleset {

// One source of rules: an IP set, the port-blocking settings, the country
// lists.
class Entity {
 public:
  virtual ~Entity() = default;
  // The entity's rules for one family, built when the sequence runs.
  virtual rules::Sequence GenerateRules(Protocol p) const = 0;
  // The kernel set the rules match; empty for an entity of no single set.
  virtual std::string GetIPSetName(Protocol) const { return ""; }
  // Whether the entity contributes rules now.
  virtual base::Result<bool> IsEnabled() const = 0;
};
using EntityPtr = std::shared_ptr<const Entity>;

class RuleSet {
 public:
  // A rule set without a configuration has no common rules.
  explicit RuleSet(std::shared_ptr<const Config> config);

  void AddEntities(const std::vector<EntityPtr>& entities);

  const std::shared_ptr<const Config>& GetConfig() const { return config_; }
  const std::vector<EntityPtr>& Entities() const { return entities_; }

  // Every rule for the family in rule-set order: the common rules, then the
  // rules of each enabled entity, stably sorted by priority. The first error
  // of an entity's IsEnabled, or one that an entity's sequence reports while
  // it runs (rules::ReportError), fails the whole call.
  base::Result<std::vector<backend::Rule>> ExpectedRules(Protocol p) const;
  // The rules that hook the agent into the system chains, to remove before
  // its chains are deleted; the raw rule is included whether or not DoS
  // protection is on.
  std::vector<backend::Rule> ExpectedClearRules(Protocol p) const;
  // The agent's chains, the same for both families.
  std::vector<backend::ChainDef> ExpectedChains(Protocol p) const;
  // The common rules in production order, before sorting.
  std::vector<rules::FirewallRule> CommonRules(Protocol p) const;

 private:
  RuleDef InputJump(Protocol p) const;

  std::shared_ptr<const Config> config_;
  std::vector<EntityPtr> entities_;
};

// Created with the agent's chains when missing, never deleted: what other
// programs put there keeps taking effect across rebuilds.
std::vector<backend::ChainDef> PersistentChains();

// The word of the raw table's connection-tracking comment, with the quotes
// the restore tool takes off.
inline constexpr const char* kConnTrackComment = "\"Connection tracking for Quorvantel.\"";

// Builds a rule set of the configuration and a copy of `entities` and makes
// it the current one.
void Update(Config config, const std::vector<EntityPtr>& entities);
// The current rule set, or null before the first Update. Load it once per
// operation and keep using that one.
std::shared_ptr<const RuleSet> CurrentRuleSet();

}  // namespace tarrowind::common::firewall::ruleset
