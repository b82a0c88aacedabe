#pragma once
// The boundary between the agent's rule set and the kernel's packet filter:
// changes and checks go as batches through the restore tool, the read-back
// through the save tool, one IP family at a time.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/firewall/builder.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/firewall/ruledef.h"

namespace tarrowind::common::firewall::backend {

struct Rule {
  std::string Table;
  std::string Chain;
  RuleDef Spec;
  // 0 appends; n >= 1 inserts at position n. Read-back rules carry 0.
  unsigned InsertPosition = 0;

  std::string String() const;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct ChainDef {
  std::string Table;
  std::string Chain;
  friend bool operator==(const ChainDef&, const ChainDef&) = default;
};

struct RulesStatus {
  bool OK = false;
  bool OrderOK = false;
  Protocol IPVersion;
  int ExpectedCount = 0;
};
void to_json(nlohmann::json& j, const RulesStatus& s);
void from_json(const nlohmann::json& j, RulesStatus& s);

// The chains and rules of every table, from one read of the save tool.
struct TablesState {
  // Table -> its chains, built-in ones included, in the tool's order.
  std::map<std::string, std::vector<std::string>, std::less<>> Chains;
  std::vector<Rule> Rules;
  // Printed by the nft-based tools, whose tables live in nftables.
  bool NfTables = false;

  bool HasChain(std::string_view table, std::string_view chain) const;
};

// The agent's own chains (the SMTP-blocking chain is not among them).
const std::set<std::string, std::less<>>& QuorvanChains();

class FirewallBackend {
 public:
  virtual ~FirewallBackend() = default;
  virtual base::Status ApplyRules(const std::vector<Rule>& rules, Protocol p) = 0;
  virtual base::Result<bool> CheckPriorityOrder(Protocol p) = 0;
  virtual base::Status CheckRules(const std::vector<Rule>& rules, Protocol p) = 0;
  virtual base::Status CreateChains(const std::vector<ChainDef>& chains, Protocol p) = 0;
  virtual base::Status DeleteChains(const std::vector<ChainDef>& chains, Protocol p) = 0;
  virtual base::Status DeleteRules(const std::vector<Rule>& rules, Protocol p) = 0;
  virtual std::vector<Rule> FilterQuorvanRules(const std::vector<Rule>& rules) = 0;
  virtual base::Result<std::vector<Rule>> GetCurrentRules(Protocol p) = 0;
  // Chains and rules of every table in one read.
  virtual base::Result<TablesState> GetCurrentState(Protocol p) = 0;
  // An empty batch of the backend's restore tool for the family: whatever is
  // queued on it is applied in one run, each table committed as a whole.
  virtual base::Result<IPTablesBuilder> NewBatch(Protocol p) = 0;
  virtual std::string Name() = 0;
  // When set, the time by which every run of the backend ends, whatever it
  // waits for (see IPTablesBuilder::EndBy); the rule set's operations wait
  // for one another no longer than that either.
  virtual std::optional<base::Clock::time_point> EndsBy() const { return std::nullopt; }
};

class IptablesBackend : public FirewallBackend {
 public:
  explicit IptablesBackend(Variant variant = kVariantDefault) : variant_(std::move(variant)) {}

  base::Status ApplyRules(const std::vector<Rule>& rules, Protocol p) override;
  base::Result<bool> CheckPriorityOrder(Protocol p) override;
  base::Status CheckRules(const std::vector<Rule>& rules, Protocol p) override;
  base::Status CreateChains(const std::vector<ChainDef>& chains, Protocol p) override;
  base::Status DeleteChains(const std::vector<ChainDef>& chains, Protocol p) override;
  base::Status DeleteRules(const std::vector<Rule>& rules, Protocol p) override;
  std::vector<Rule> FilterQuorvanRules(const std::vector<Rule>& rules) override;
  base::Result<std::vector<Rule>> GetCurrentRules(Protocol p) override;
  base::Result<TablesState> GetCurrentState(Protocol p) override;
  base::Result<IPTablesBuilder> NewBatch(Protocol p) override { return Builder(p); }
  std::string Name() override { return "iptables"; }
  std::optional<base::Clock::time_point> EndsBy() const override { return end_; }
  const Variant& GetVariant() const { return variant_; }
  // Every run from now on ends by `end`.
  IptablesBackend& EndBy(base::Clock::time_point end) {
    end_ = end;
    return *this;
  }

 private:
  base::Result<IPTablesBuilder> Builder(Protocol p) const;
  base::Result<std::string> RunSave(Protocol p) const;
  template <class T, class Queue>
  base::Status OneBatch(const std::vector<T>& items, Protocol p, Queue queue) const;
  template <class T, class Queue>
  base::Status PerItem(const std::vector<T>& items, Protocol p, Queue queue) const;
  Variant variant_;
  std::optional<base::Clock::time_point> end_;
};

IptablesBackend NewIptablesBackend();
IptablesBackend NewIptablesBackendForVariant(const Variant& variant);
std::unique_ptr<FirewallBackend> GetFirewall();

// The rules of a save tool's output, in its order.
base::Result<std::vector<Rule>> ParseSaveOutput(std::string_view text);
// The chains and rules of a save tool's output.
base::Result<TablesState> ParseSaveState(std::string_view text);
// A rule's arguments, with quoted stretches joined and their quotes dropped.
std::vector<std::string> SplitRuleSpec(std::string_view text);
// Whether the spec holds "-j" immediately followed by `target`.
bool IsJumpTo(const RuleDef& spec, std::string_view target);
// 1-based position of the first rule of table/chain jumping to `target`, 0 if none.
int FindJumpPosition(const std::vector<Rule>& rules, std::string_view table, std::string_view chain,
                     std::string_view target);
// The agent's jumps head the built-in chains (both checks of CheckPriorityOrder).
bool PriorityOrderOK(const std::vector<Rule>& rules);

}  // namespace tarrowind::common::firewall::backend
