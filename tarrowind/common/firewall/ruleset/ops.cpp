#include "tarrowind/common/firewall/ruleset/ops.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tarrowind/common/firewall/rules/rules.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::firewall::ruleset {
namespace {

using backend::ChainDef;
using backend::Rule;
using backend::RulesStatus;
using backend::TablesState;
using ChainKey = std::pair<std::string, std::string>;  // table, chain

constexpr const char* kSMTPChain = "OUTPUT_quorvantel_SMTP";

bool IsBuiltinChain(std::string_view chain) {
  return chain == "INPUT" || chain == "OUTPUT" || chain == "FORWARD" || chain == "PREROUTING" ||
         chain == "POSTROUTING";
}

std::set<ChainKey> Keys(const std::vector<ChainDef>& chains) {
  std::set<ChainKey> out;
  for (const auto& c : chains) out.emplace(c.Table, c.Chain);
  return out;
}

// The target of a rule's "-j" or "-g", or empty.
std::string_view Target(const RuleDef& spec) {
  const auto& a = spec.Args();
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "-j" || a[i] == "-g") return a[i + 1];
  return {};
}

std::string Unquoted(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

bool IsConnTrackRule(const Rule& r) {
  if (r.Table != "raw" || r.Chain != "PREROUTING" || Target(r.Spec) != "CT") return false;
  static const std::string comment = Unquoted(kConnTrackComment);
  const auto& a = r.Spec.Args();
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "--comment" && Unquoted(a[i + 1]) == comment) return true;
  return false;
}

// A rule of a system chain that hooks the agent in: a jump to one of its
// chains (whatever else the rule matches) or its connection-tracking rule.
bool IsHook(const Rule& r, const std::set<ChainKey>& agent) {
  if (!IsBuiltinChain(r.Chain)) return false;
  std::string_view t = Target(r.Spec);
  return (!t.empty() && agent.contains({r.Table, std::string(t)})) || IsConnTrackRule(r);
}

// The hooks of the live state, with the 1-based position of each in its
// chain. A batch deletes them by their words, not by position, so that a
// rule another program inserts meanwhile cannot be taken for one of them;
// each copy is one deletion of the first rule that matches.
struct HookPos {
  std::string table, chain;
  int position;
  RuleDef spec;
};
std::vector<HookPos> FindHooks(const TablesState& st, const std::set<ChainKey>& agent) {
  std::vector<HookPos> out;
  std::map<ChainKey, int> counts;
  for (const auto& r : st.Rules) {
    int pos = ++counts[{r.Table, r.Chain}];
    if (IsHook(r, agent)) out.push_back({r.Table, r.Chain, pos, r.Spec});
  }
  return out;
}

// The save tool drops the quotes around an argument with blanks; a restore
// line needs them back.
RuleDef Requoted(const RuleDef& spec) {
  std::vector<std::string> args;
  for (const auto& a : spec.Args())
    args.push_back(a.find(' ') != std::string::npos && !a.starts_with('"') ? "\"" + a + "\"" : a);
  return RuleDef(std::move(args));
}

// The SMTP jump's position in filter OUTPUT once `removed` are gone, 0 if none.
int SMTPPosition(const TablesState& st, const std::set<int>& removed) {
  int raw = 0, pos = 0;
  for (const auto& r : st.Rules) {
    if (r.Table != "filter" || r.Chain != "OUTPUT") continue;
    ++raw;
    if (removed.contains(raw)) continue;
    ++pos;
    if (backend::IsJumpTo(r.Spec, kSMTPChain)) return pos;
  }
  return 0;
}

// Puts the agent's output jump directly behind the SMTP jump.
void PlaceOutputJump(std::vector<Rule>& rules, int smtp_pos) {
  if (smtp_pos == 0) return;
  for (auto& r : rules) {
    if (r.Table == "filter" && r.Chain == "OUTPUT" && backend::IsJumpTo(r.Spec, rules::kOutputChain)) {
      r.InsertPosition = static_cast<unsigned>(smtp_pos + 1);
      logger::S()->Infof("KVR-41327: SMTP chain at pos {}, adjusted OUTPUT_quorvantel insert to pos {}", smtp_pos,
                         smtp_pos + 1);
      return;
    }
  }
}

base::Status AdjustOutputPosition(Protocol p, backend::FirewallBackend& b, std::vector<Rule>& rules) {
  auto current = b.GetCurrentRules(p);
  if (!current) return base::Fail(current.error());
  PlaceOutputJump(rules, backend::FindJumpPosition(*current, "filter", "OUTPUT", kSMTPChain));
  return {};
}

// What a full check last verified, per tool variant and family: the expected
// rules and the live rules of every chain they live in. While both are
// unchanged, the rules the check found are still there, and one read of the
// save tool answers the next check.
struct Verified {
  std::vector<Rule> expected;
  std::vector<Rule> live;
};
std::mutex g_verified_mu;
std::map<std::pair<std::string, int>, Verified> g_verified;

std::optional<std::pair<std::string, int>> VerifiedKey(backend::FirewallBackend& b, Protocol p) {
  auto* ib = dynamic_cast<backend::IptablesBackend*>(&b);
  if (!ib) return std::nullopt;
  return std::pair{ib->GetVariant(), p.Value()};
}

std::vector<Rule> LiveSlice(const TablesState& st, const std::vector<Rule>& expected,
                            const std::vector<ChainDef>& chains) {
  std::set<ChainKey> keys = Keys(chains);
  for (const auto& r : expected) keys.emplace(r.Table, r.Chain);
  std::vector<Rule> out;
  for (const auto& r : st.Rules)
    if (keys.contains({r.Table, r.Chain})) out.push_back(r);
  return out;
}

std::vector<Rule> WithoutPositions(std::vector<Rule> rules) {
  for (auto& r : rules) r.InsertPosition = 0;
  return rules;
}

// The expected rules the state does not hold word for word. A rule the save
// tool prints with exactly the expected words is that rule; the others (the
// tool prints some matches in a form of its own) are left to the restore
// tool's check.
std::vector<Rule> NotFoundVerbatim(const TablesState& st, const std::vector<Rule>& expected) {
  std::map<ChainKey, std::multiset<std::vector<std::string>>> live;
  for (const auto& r : st.Rules) live[{r.Table, r.Chain}].insert(r.Spec.Args());
  std::vector<Rule> out;
  for (const auto& e : expected) {
    std::vector<std::string> words;
    for (const auto& a : e.Spec.Args()) words.push_back(Unquoted(a));
    auto it = live.find({e.Table, e.Chain});
    if (it != live.end()) {
      if (auto w = it->second.find(words); w != it->second.end()) {
        it->second.erase(w);
        continue;
      }
    }
    out.push_back(e);
  }
  return out;
}

// The system chains as a batch that succeeded leaves them: `state` without
// the deleted hooks, with the list's rules of those chains put in place.
std::vector<Rule> AfterBatch(const TablesState& state, const std::vector<HookPos>& deleted,
                             const std::vector<Rule>& list) {
  std::set<std::tuple<std::string, std::string, int>> gone;
  for (const auto& h : deleted) gone.emplace(h.table, h.chain, h.position);
  std::vector<Rule> out;
  std::map<ChainKey, int> counts;
  for (const auto& r : state.Rules) {
    if (!IsBuiltinChain(r.Chain)) continue;
    int pos = ++counts[{r.Table, r.Chain}];
    if (!gone.contains({r.Table, r.Chain, pos})) out.push_back(r);
  }
  for (const auto& r : list) {
    if (!IsBuiltinChain(r.Chain)) continue;
    auto at = out.end();
    unsigned seen = 0;
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (it->Table != r.Table || it->Chain != r.Chain) continue;
      if (r.InsertPosition != 0 && ++seen == r.InsertPosition) {
        at = it;
        break;
      }
      at = it + 1;
    }
    out.insert(at, r);
  }
  return out;
}

// Checks `expected` against the live state: existence with the restore
// tool's check (or the verified state, when nothing changed since), then the
// hooks' order from the state read before the check.
base::Result<RulesStatus> CheckList(Protocol p, const RuleSet& rs, backend::FirewallBackend& b,
                                    const std::vector<Rule>& expected, std::optional<TablesState>* read = nullptr) {
  RulesStatus status;
  status.IPVersion = p;
  status.ExpectedCount = static_cast<int>(expected.size());
  const auto key = VerifiedKey(b, p);
  std::optional<TablesState> state;
  std::vector<Rule> live;
  if (auto s = b.GetCurrentState(p)) state = std::move(*s);
  const std::vector<Rule> plain = WithoutPositions(expected);
  if (state && key) {
    live = LiveSlice(*state, plain, rs.ExpectedChains(p));
    std::lock_guard lk(g_verified_mu);
    auto it = g_verified.find(*key);
    if (it != g_verified.end() && it->second.expected == plain && it->second.live == live) {
      status.OK = status.OrderOK = backend::PriorityOrderOK(state->Rules);
      return status;
    }
  }
  if (auto checked = b.CheckRules(state ? NotFoundVerbatim(*state, expected) : expected, p); !checked) {
    logger::S()->Debugf("Rules status for {} is bad, recreating them", p.String());
    if (read) *read = std::move(state);
    return status;
  }
  bool order = false;
  if (state) {
    order = backend::PriorityOrderOK(state->Rules);
  } else {
    auto o = b.CheckPriorityOrder(p);
    if (!o) return base::Fail(o.error());
    order = *o;
  }
  status.OK = status.OrderOK = order;
  if (order && state && key) {
    std::lock_guard lk(g_verified_mu);
    g_verified[*key] = Verified{plain, std::move(live)};
  }
  if (read) *read = std::move(state);
  return status;
}

std::string ChainNames(const std::vector<ChainDef>& chains) {
  std::vector<std::string> names;
  for (const auto& c : chains) names.push_back(c.Table + " " + c.Chain);
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

void ForgetVerifiedStates() {
  std::lock_guard lk(g_verified_mu);
  g_verified.clear();
}

base::Result<RulesStatus> RulesOK(Protocol p, const RuleSet& rs, backend::FirewallBackend& b) {
  auto expected = rs.ExpectedRules(p);
  if (!expected) return base::Fail(expected.error());
  return CheckList(p, rs, b, *expected);
}

base::Status CreateChains(Protocol p, const RuleSet& rs, backend::FirewallBackend& b) {
  if (auto st = b.CreateChains(rs.ExpectedChains(p), p); !st) return st;
  for (const auto& c : PersistentChains()) {
    auto st = b.CreateChains({c}, p);
    if (st) continue;
    if (!IsIptablesBatchError(st.error())) return st;
    logger::S()->Debugf("Persistent chain {} already exists, skipping", c.Chain);
  }
  return {};
}

base::Result<RulesStatus> CreateRules(Protocol p, const RuleSet& rs, backend::FirewallBackend& b) {
  auto expected = rs.ExpectedRules(p);
  if (!expected) return base::Fail(expected.error());
  std::vector<Rule> list = *expected;
  if (auto st = AdjustOutputPosition(p, b, list); !st) {
    logger::S()->Warnf("Failed to adjust output position for SMTP ordering: {}", st.error());
    list = *expected;
  }
  if (auto st = b.ApplyRules(list, p); !st) {
    logger::S()->Errorf("Failed to apply rules: {}", st.error());
    return base::Fail(st.error());
  }
  return CheckList(p, rs, b, list);
}

base::Status ClearFirewallFor(Protocol p, const RuleSet& rs, backend::FirewallBackend& b) {
  logger::S()->Infof("Clearing firewall for {}", p.String());
  if (auto st = b.DeleteRules(rs.ExpectedClearRules(p), p); !st) return st;

  // A hook the clear rules do not name (a second copy, or one that an
  // earlier configuration made with another interface) would keep its chain
  // referenced, and the chain could not be deleted.
  const auto chains = rs.ExpectedChains(p);
  const auto agent = Keys(chains);
  auto state = b.GetCurrentState(p);
  if (!state) return base::Fail(state.error());
  if (auto hooks = FindHooks(*state, agent); !hooks.empty()) {
    auto batch = b.NewBatch(p);
    if (!batch) return base::Fail(batch.error());
    for (const auto& h : hooks) batch->DeleteRule(h.table, h.chain, Requoted(h.spec));
    if (auto st = batch->Apply(); !st && !IsIptablesBatchError(st.error())) return st;
  }
  // Emptied together first, so that no chain of the agent is still
  // referenced by another when its turn to go comes.
  if (auto batch = b.NewBatch(p)) {
    for (const auto& c : chains)
      if (state->HasChain(c.Table, c.Chain)) batch->FlushChain(c.Table, c.Chain);
    if (auto st = batch->Apply(); !st && !IsIptablesBatchError(st.error())) return st;
  } else {
    return base::Fail(batch.error());
  }
  if (auto st = b.DeleteChains(chains, p); !st) return st;

  // What is still there now could not be removed (a rule of another
  // program's chain still jumps to it); the caller must learn of it.
  auto after = b.GetCurrentState(p);
  if (!after) return base::Fail(after.error());
  std::vector<ChainDef> left;
  for (const auto& c : chains)
    if (after->HasChain(c.Table, c.Chain)) left.push_back(c);
  if (!left.empty())
    return base::Fail(fmt::format("{} chains still referenced, left in place: {}", p.String(), ChainNames(left)));
  return {};
}

base::Status ClearFirewall(const RuleSet& rs, backend::FirewallBackend& b) {
  for (Protocol p : {IPv4, IPv6})
    if (auto st = ClearFirewallFor(p, rs, b); !st) return st;
  return {};
}

namespace {

// `known`: the expected rules and the live state when the caller has just
// computed and read them.
base::Result<RulesStatus> Recreate(Protocol p, const RuleSet& rs, backend::FirewallBackend& b,
                                   const PreRulesHook& hook, std::optional<std::vector<Rule>> known_expected,
                                   std::optional<TablesState> known_state) {
  auto fail = [](std::string_view what, const base::Error& e) -> base::Result<RulesStatus> {
    logger::S()->Errorf("{}: {}", what, e);
    return base::Fail(e);
  };
  // Everything that can be known before the live rules are touched.
  base::Result<std::vector<Rule>> expected =
      known_expected ? base::Result<std::vector<Rule>>(std::move(*known_expected)) : rs.ExpectedRules(p);
  if (!expected) return fail("Failed to build expected rules", expected.error());
  base::Result<TablesState> state =
      known_state ? base::Result<TablesState>(std::move(*known_state)) : b.GetCurrentState(p);
  if (!state) return fail("Failed to read current rules", state.error());
  if (hook)
    if (auto st = hook(p); !st) return fail("Failed to run pre-rules hook", st.error());
  auto batch = b.NewBatch(p);
  if (!batch) return fail("Failed to apply rules", batch.error());

  // One batch; the restore tool commits each table whole. In each table the
  // hooks go first, then the agent's chains are emptied (or made), then the
  // rules are written. Chains are emptied, not deleted: a reference that
  // another program keeps to one of them cannot make the rebuild fail.
  const auto chains = rs.ExpectedChains(p);
  std::set<int> removed_output;
  const auto hooks = FindHooks(*state, Keys(chains));
  for (const auto& h : hooks) {
    batch->DeleteRule(h.table, h.chain, Requoted(h.spec));
    if (h.table == "filter" && h.chain == "OUTPUT") removed_output.insert(h.position);
  }
  for (const auto& c : chains) {
    if (state->HasChain(c.Table, c.Chain)) batch->FlushChain(c.Table, c.Chain);
    else batch->CreateChain(c.Table, c.Chain);
  }
  for (const auto& c : PersistentChains())
    if (!state->HasChain(c.Table, c.Chain)) batch->CreateChain(c.Table, c.Chain);
  std::vector<Rule> list = *expected;
  PlaceOutputJump(list, SMTPPosition(*state, removed_output));
  for (const auto& r : list) {
    if (r.InsertPosition != 0) batch->InsertRule(r.Table, r.Chain, r.Spec, r.InsertPosition);
    else batch->AppendRule(r.Table, r.Chain, r.Spec);
  }
  if (auto st = batch->Apply(); !st) return fail("Failed to apply rules", st.error());
  // The restore tool committed every rule of the list, or the batch would
  // have failed; only the order of the system chains is left to tell, and
  // it follows from the state the batch was made for. The next check reads
  // the result back.
  RulesStatus status;
  status.IPVersion = p;
  status.ExpectedCount = static_cast<int>(expected->size());
  status.OK = status.OrderOK = backend::PriorityOrderOK(AfterBatch(*state, hooks, list));
  return status;
}

}  // namespace

base::Result<RulesStatus> RecreateTablesWithHook(Protocol p, const RuleSet& rs, backend::FirewallBackend& b,
                                                 const PreRulesHook& hook) {
  return Recreate(p, rs, b, hook, std::nullopt, std::nullopt);
}

base::Result<RulesStatus> EnsureTablesWithHook(Protocol p, const RuleSet& rs, backend::FirewallBackend& b,
                                               const PreRulesHook& hook) {
  auto expected = rs.ExpectedRules(p);
  if (!expected) {
    logger::S()->Errorf("Failed to check rules: {}", expected.error());
    return base::Fail(expected.error());
  }
  // The rebuild works from the state the check has just read.
  std::optional<TablesState> seen;
  auto status = CheckList(p, rs, b, *expected, &seen);
  if (!status) {
    logger::S()->Errorf("Failed to check rules: {}", status.error());
    return status;
  }
  if (status->OK) return status;
  return Recreate(p, rs, b, hook, std::move(*expected), std::move(seen));
}

}  // namespace tarrowind::common::firewall::ruleset
