/*
 * Builds and copies rules, wraps them as lazy sequences, sorts them by priority and keeps a
 * per-thread stack of error slots.
 */
#include "tarrowind/common/firewall/rules/rules.h"

#include <algorithm>

namespace tarrowind::common::firewall::rules {

FirewallRule FirewallRule::WithTable(std::string table) const {
  FirewallRule r = *this;
  r.Table = std::move(table);
  return r;
}

FirewallRule FirewallRule::WithChain(std::string chain) const {
  FirewallRule r = *this;
  r.Chain = std::move(chain);
  return r;
}

FirewallRule FirewallRule::WithPriority(int64_t priority) const {
  FirewallRule r = *this;
  r.Priority = priority;
  return r;
}

backend::Rule FirewallRule::ToBackend() const {
  return backend::Rule{.Table = Table, .Chain = Chain, .Spec = Rule, .InsertPosition = unsigned(InsertPosition)};
}

FirewallRule NewFirewallRule(RuleDef words) {
  return FirewallRule{.Rule = std::move(words), .Table = "filter", .Chain = kInputChain, .Priority = 20};
}

Sequence Empty() {
  return [](const Consumer&) {};
}

Sequence Single(FirewallRule rule) {
  // The sequence owns its copy of the rule and can run repeatedly; the consumer's answer is
  // ignored because nothing follows.
  return [rule = std::move(rule)](const Consumer& yield) { yield(rule); };
}

std::vector<FirewallRule> Collect(const Sequence& seq) {
  std::vector<FirewallRule> out;
  seq([&](const FirewallRule& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

namespace {
thread_local ErrorSlot* t_slot = nullptr;
}

// Each slot remembers the one it covers and puts it back when destroyed, so slots must end in
// reverse order on the thread that opened them.
ErrorSlot::ErrorSlot() : outer_(t_slot) { t_slot = this; }
ErrorSlot::~ErrorSlot() { t_slot = outer_; }

void ReportError(base::Error e) {
  // An inner slot's failure is not passed on to the outer one.
  if (t_slot && !t_slot->error_) t_slot->error_ = std::move(e);
}

void SortByPriority(std::vector<FirewallRule>& rules) {
  // Stability matters where a log rule and an allow rule share a priority and the log rule must
  // stay first.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const FirewallRule& a, const FirewallRule& b) { return a.Priority < b.Priority; });
}

}  // namespace tarrowind::common::firewall::rules
