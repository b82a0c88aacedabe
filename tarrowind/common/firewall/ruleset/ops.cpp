#include "tarrowind/common/firewall/ruleset/ops.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "tarrowind/common/firewall/backend/nftgen.h"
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

// More rules in one of the agent's chains, or more hooks in a system chain,
// than the rule set makes: copies that two builds at once, or a rule another
// program added to the agent's chain, left behind. The check would find
// every expected rule among them and keep them for good.
bool HasSurplus(const TablesState& st, const std::vector<Rule>& expected, const std::set<ChainKey>& agent) {
  std::map<ChainKey, int> want, have;
  for (const auto& e : expected)
    if (agent.contains({e.Table, e.Chain}) || IsHook(e, agent)) ++want[{e.Table, e.Chain}];
  for (const auto& r : st.Rules)
    if (agent.contains({r.Table, r.Chain}) || IsHook(r, agent)) ++have[{r.Table, r.Chain}];
  for (const auto& [key, n] : have)
    if (n > want[key]) return true;
  return false;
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

// The state a batch that succeeded leaves: `state` without the deleted
// hooks and the emptied chains' rules, with the chains it made, and with the
// list's rules put in place, in the words the save tool would give them.
TablesState AfterBatch(const TablesState& state, const std::vector<HookPos>& deleted,
                       const std::vector<ChainDef>& emptied, const std::vector<ChainDef>& made,
                       const std::vector<Rule>& list) {
  std::set<std::tuple<std::string, std::string, int>> gone;
  for (const auto& h : deleted) gone.emplace(h.table, h.chain, h.position);
  const std::set<ChainKey> cleared = Keys(emptied);
  std::vector<ChainKey> order;
  std::map<ChainKey, std::vector<Rule>> by_chain;
  auto chain_rules = [&](const std::string& table, const std::string& chain) -> std::vector<Rule>& {
    auto [it, added] = by_chain.try_emplace({table, chain});
    if (added) order.push_back(it->first);
    return it->second;
  };
  std::map<ChainKey, int> counts;
  for (const auto& r : state.Rules) {
    auto& rules = chain_rules(r.Table, r.Chain);
    int pos = ++counts[{r.Table, r.Chain}];
    if (!cleared.contains({r.Table, r.Chain}) && !gone.contains({r.Table, r.Chain, pos})) rules.push_back(r);
  }
  for (const auto& r : list) {
    std::vector<std::string> words;
    for (const auto& a : r.Spec.Args()) words.push_back(Unquoted(a));
    auto& rules = chain_rules(r.Table, r.Chain);
    auto at = r.InsertPosition != 0 && r.InsertPosition <= rules.size() ? rules.begin() + (r.InsertPosition - 1)
                                                                         : rules.end();
    rules.insert(at, Rule{r.Table, r.Chain, RuleDef(std::move(words)), 0});
  }
  TablesState out;
  out.NfTables = state.NfTables;
  out.Chains = state.Chains;
  for (const auto& c : made) {
    auto& names = out.Chains[c.Table];
    if (std::find(names.begin(), names.end(), c.Chain) == names.end()) names.push_back(c.Chain);
  }
  for (const auto& key : order)
    for (auto& r : by_chain[key]) out.Rules.push_back(std::move(r));
  return out;
}

// The last state of a family's tables that this process knows exactly, with
// the nftables generation it belongs to. While the generation stands still,
// nothing has changed the nft tools' tables and the state is the live one;
// the legacy tools' tables have no such count and are read every time. So
// are no tables at all: the save tool then prints nothing that tells which
// kind it is, and the first read that finds a table settles it.
struct Snapshot {
  std::shared_ptr<const TablesState> state;
  std::optional<uint32_t> generation;
};
std::map<std::pair<std::string, int>, Snapshot> g_known;

std::optional<uint32_t> Generation() {
  auto g = backend::ReadNftGeneration();
  if (!g) return std::nullopt;
  return *g;
}

// Reads the live state. The generation is read first: a commit between the
// two readings leaves the state newer than its generation, so that the
// remembered pair can only ever fail to match, never match wrongly.
base::Result<Snapshot> ReadState(Protocol p, backend::FirewallBackend& b) {
  const auto key = VerifiedKey(b, p);
  const std::optional<uint32_t> generation = key ? Generation() : std::nullopt;
  auto state = b.GetCurrentState(p);
  if (!state) return base::Fail(state.error());
  Snapshot snap{std::make_shared<const TablesState>(std::move(*state)), std::nullopt};
  if (generation && snap.state->NfTables) snap.generation = *generation;
  if (key) {
    std::lock_guard lk(g_verified_mu);
    if (snap.generation) g_known[*key] = snap;
    else g_known.erase(*key);
  }
  return snap;
}

// The remembered state when the generation shows it is still the live one.
std::optional<Snapshot> FreshState(Protocol p, backend::FirewallBackend& b) {
  const auto key = VerifiedKey(b, p);
  if (!key) return std::nullopt;
  Snapshot snap;
  {
    std::lock_guard lk(g_verified_mu);
    auto it = g_known.find(*key);
    if (it == g_known.end()) return std::nullopt;
    snap = it->second;
  }
  if (Generation() != snap.generation) return std::nullopt;
  return snap;
}

// After a batch of `tables` commits made on `before`: remembers the state
// it leaves when the generation moved by exactly those commits (nobody else
// committed in between), else forgets the family's state. The generation
// counts the commits of both families: the other family's state, known at
// `before`, is untouched by this family's batch and is still its live state
// at the new generation; the same family's state under another tool name is
// not.
void RememberAfterBatch(Protocol p, backend::FirewallBackend& b, const Snapshot& before, size_t tables,
                        const std::function<TablesState()>& after) {
  const auto key = VerifiedKey(b, p);
  if (!key) return;
  const std::optional<uint32_t> now = before.generation ? Generation() : std::nullopt;
  const bool exact = now && *now == *before.generation + static_cast<uint32_t>(tables);
  std::shared_ptr<const TablesState> state = exact ? std::make_shared<const TablesState>(after()) : nullptr;
  std::lock_guard lk(g_verified_mu);
  if (!exact) {
    g_known.erase(*key);
    return;
  }
  for (auto it = g_known.begin(); it != g_known.end();) {
    if (it->first.second != key->second && it->second.generation == before.generation) {
      it->second.generation = *now;
      ++it;
    } else {
      it = g_known.erase(it);
    }
  }
  g_known[*key] = Snapshot{std::move(state), *now};
}

// Checks `expected` against the live state: existence with the restore
// tool's check (or the verified state, when nothing changed since), then the
// hooks' order from the state read before the check.
base::Result<RulesStatus> CheckList(Protocol p, const RuleSet& rs, backend::FirewallBackend& b,
                                    const std::vector<Rule>& expected, std::optional<Snapshot>* read = nullptr) {
  RulesStatus status;
  status.IPVersion = p;
  status.ExpectedCount = static_cast<int>(expected.size());
  const auto key = VerifiedKey(b, p);
  // While the nftables generation stands where it stood when the state was
  // last known, that state is the live one: an unchanged firewall costs no
  // save tool run.
  std::optional<Snapshot> snap = FreshState(p, b);
  std::vector<Rule> live;
  if (!snap)
    if (auto s = ReadState(p, b)) snap = std::move(*s);
  const TablesState* state = snap ? snap->state.get() : nullptr;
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
  const bool surplus = state && HasSurplus(*state, plain, Keys(rs.ExpectedChains(p)));
  if (surplus || !b.CheckRules(state ? NotFoundVerbatim(*state, expected) : expected, p)) {
    logger::S()->Debugf("Rules status for {} is bad, recreating them", p.String());
    if (read) *read = std::move(snap);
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
  if (read) *read = std::move(snap);
  return status;
}

std::string ChainNames(const std::vector<ChainDef>& chains) {
  std::vector<std::string> names;
  for (const auto& c : chains) names.push_back(c.Table + " " + c.Chain);
  return fmt::format("{}", fmt::join(names, ", "));
}

// Every build and clear of the agent's chains, whoever asks for it: two at
// once each work from the state read before the other committed, and then
// one fails on a chain the other made, or both put their hooks in.
std::timed_mutex g_build_mu;
std::atomic<size_t> g_build_waiting{0};

}  // namespace

RulesBuildLock::RulesBuildLock() : RulesBuildLock(std::nullopt) {}

RulesBuildLock::RulesBuildLock(std::optional<base::Clock::time_point> until) {
  ++g_build_waiting;
  struct Arrived {
    ~Arrived() { --g_build_waiting; }
  } arrived;
  if (until)
    lock_ = std::unique_lock(g_build_mu, *until);
  else
    lock_ = std::unique_lock(g_build_mu);
}

RulesBuildLock::~RulesBuildLock() = default;

size_t RulesBuildsWaiting() { return g_build_waiting.load(); }

void ForgetVerifiedStates() {
  std::lock_guard lk(g_verified_mu);
  g_verified.clear();
  g_known.clear();
}

void RenewKnownStates() {
  std::lock_guard lk(g_verified_mu);
  for (auto& [key, v] : g_verified) v = Verified(v);
  for (auto& [key, snap] : g_known)
    if (snap.state) snap.state = std::make_shared<const TablesState>(*snap.state);
}

base::Result<std::shared_ptr<const backend::TablesState>> LiveState(Protocol p, backend::FirewallBackend& b) {
  if (auto snap = FreshState(p, b)) return snap->state;
  auto snap = ReadState(p, b);
  if (!snap) return base::Fail(snap.error());
  return snap->state;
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

namespace {

base::Status ClearFamily(Protocol p, const RuleSet& rs, backend::FirewallBackend& b) {
  logger::S()->Infof("Clearing firewall for {}", p.String());
  // A command on a table that does not exist makes it (the legacy tools do
  // so, and every later iptables call then warns of legacy tables): only
  // tables that exist are touched, and a tool with none is left alone.
  auto before = b.GetCurrentState(p);
  if (!before) return base::Fail(before.error());
  if (before->Chains.empty()) return {};
  // Mostly one batch does it all: every hook out, the chains emptied and
  // deleted, each table in one commit. A stop's clear is then a few tool
  // runs, not one per rule and chain. When it fails (a chain another
  // program still refers to), the steps below go one by one, so that all
  // else is removed and what is left is named.
  {
    const auto chains = rs.ExpectedChains(p);
    const auto hooks = FindHooks(*before, Keys(chains));
    auto batch = b.NewBatch(p);
    if (batch) {
      for (const auto& h : hooks) batch->DeleteRule(h.table, h.chain, Requoted(h.spec));
      for (const auto& c : chains)
        if (before->HasChain(c.Table, c.Chain)) batch->FlushChain(c.Table, c.Chain);
      for (const auto& c : chains)
        if (before->HasChain(c.Table, c.Chain)) batch->DeleteChain(c.Table, c.Chain);
      if (batch->TableCount() == 0) return {};
      auto st = batch->Apply();
      if (st) return {};
      // With the end passed, each step below would only say that no time
      // was left; the batch's own failure (the xtables lock, say) says why.
      if (auto end = b.EndsBy(); end && *end <= base::Clock::now()) return st;
    }
  }
  std::vector<Rule> clear;
  for (auto& r : rs.ExpectedClearRules(p))
    if (before->Chains.contains(r.Table)) clear.push_back(std::move(r));
  if (auto st = b.DeleteRules(clear, p); !st) return st;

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
  std::vector<ChainDef> present;
  for (const auto& c : chains)
    if (state->HasChain(c.Table, c.Chain)) present.push_back(c);
  if (auto st = b.DeleteChains(present, p); !st) return st;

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

}  // namespace

namespace {

// A build that holds on (its tool waiting for the xtables lock, say) must
// not hold a clear with an end past it.
base::Status BuildInProgress(const RulesBuildLock& hold) {
  if (hold.Held()) return {};
  return base::Fail("another pass held the agent's rules until the clear's time ran out; nothing was removed");
}

}  // namespace

base::Status ClearFirewallFor(Protocol p, const RuleSet& rs, backend::FirewallBackend& b) {
  RulesBuildLock hold(b.EndsBy());
  if (auto st = BuildInProgress(hold); !st) return st;
  return ClearFamily(p, rs, b);
}

base::Status ClearFirewall(const RuleSet& rs, backend::FirewallBackend& b) {
  RulesBuildLock hold(b.EndsBy());
  if (auto st = BuildInProgress(hold); !st) return st;
  // What one family left must not keep the other's rules in place.
  std::vector<base::Error> failures;
  for (Protocol p : {IPv4, IPv6})
    if (auto st = ClearFamily(p, rs, b); !st) failures.push_back(st.error());
  if (failures.size() <= 1) return failures.empty() ? base::Status{} : base::Fail(failures.front());
  std::string both = fmt::format("{}; {}", failures[0].Message(), failures[1].Message());
  return base::Fail(base::Error::WithCauses(std::move(both), std::move(failures)));
}

base::Result<std::string> LeftInPlace(Protocol p, backend::FirewallBackend& b) {
  auto st = b.GetCurrentState(p);
  if (!st) return base::Fail(st.error());
  std::set<std::string> persistent;
  for (const auto& c : PersistentChains()) persistent.insert(c.Chain);
  std::set<ChainKey> agent;
  std::vector<std::string> chains, hooks;
  for (const auto& [table, names] : st->Chains)
    for (const auto& c : names) {
      if (c != kSMTPChain && !backend::QuorvanChains().contains(c)) continue;
      agent.emplace(table, c);
      if (!persistent.contains(c)) chains.push_back(table + " " + c);
    }
  for (const auto& h : FindHooks(*st, agent))
    hooks.push_back(fmt::format("{} {} {}", h.table, h.chain, Requoted(h.spec).String()));
  if (chains.empty() && hooks.empty()) return std::string();
  std::string out = fmt::format("{} chains: {}", p.String(), chains.empty() ? "none" : fmt::format("{}", fmt::join(chains, ", ")));
  if (!hooks.empty()) out += fmt::format("; hooks: {}", fmt::join(hooks, ", "));
  return out;
}

namespace {

// `known_expected`, `known_state`: the expected rules and the live state
// when the caller has just computed and read them.
base::Result<RulesStatus> Recreate(Protocol p, const RuleSet& rs, backend::FirewallBackend& b,
                                   const PreRulesHook& hook, std::optional<std::vector<Rule>> known_expected,
                                   std::optional<Snapshot> known_state) {
  auto fail = [](std::string_view what, const base::Error& e) -> base::Result<RulesStatus> {
    logger::S()->Errorf("{}: {}", what, e);
    return base::Fail(e);
  };
  // Everything that can be known before the live rules are touched.
  base::Result<std::vector<Rule>> expected =
      known_expected ? base::Result<std::vector<Rule>>(std::move(*known_expected)) : rs.ExpectedRules(p);
  if (!expected) return fail("Failed to build expected rules", expected.error());
  std::optional<Snapshot> snap = std::move(known_state);
  if (!snap) snap = FreshState(p, b);
  if (!snap) {
    auto read = ReadState(p, b);
    if (!read) return fail("Failed to read current rules", read.error());
    snap = std::move(*read);
  }
  const TablesState& state = *snap->state;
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
  const auto hooks = FindHooks(state, Keys(chains));
  for (const auto& h : hooks) {
    batch->DeleteRule(h.table, h.chain, Requoted(h.spec));
    if (h.table == "filter" && h.chain == "OUTPUT") removed_output.insert(h.position);
  }
  std::vector<ChainDef> made;
  for (const auto& c : chains) {
    if (state.HasChain(c.Table, c.Chain)) {
      batch->FlushChain(c.Table, c.Chain);
    } else {
      batch->CreateChain(c.Table, c.Chain);
      made.push_back(c);
    }
  }
  for (const auto& c : PersistentChains()) {
    if (state.HasChain(c.Table, c.Chain)) continue;
    batch->CreateChain(c.Table, c.Chain);
    made.push_back(c);
  }
  std::vector<Rule> list = *expected;
  PlaceOutputJump(list, SMTPPosition(state, removed_output));
  for (const auto& r : list) {
    if (r.InsertPosition != 0) batch->InsertRule(r.Table, r.Chain, r.Spec, r.InsertPosition);
    else batch->AppendRule(r.Table, r.Chain, r.Spec);
  }
  const size_t tables = batch->TableCount();
  if (auto st = batch->Apply(); !st) {
    RememberAfterBatch(p, b, Snapshot{}, 0, nullptr);
    return fail("Failed to apply rules", st.error());
  }
  // The restore tool committed every rule of the list, or the batch would
  // have failed; only the order of the system chains is left to tell, and
  // it follows from the state the batch was made for. The next check reads
  // the result back.
  TablesState after = AfterBatch(state, hooks, chains, made, list);
  RulesStatus status;
  status.IPVersion = p;
  status.ExpectedCount = static_cast<int>(expected->size());
  status.OK = status.OrderOK = backend::PriorityOrderOK(after.Rules);
  RememberAfterBatch(p, b, *snap, tables, [&] { return std::move(after); });
  return status;
}

}  // namespace

base::Result<RulesStatus> RecreateTablesWithHook(Protocol p, const RuleSet& rs, backend::FirewallBackend& b,
                                                 const PreRulesHook& hook) {
  RulesBuildLock hold;
  return Recreate(p, rs, b, hook, std::nullopt, std::nullopt);
}

base::Result<RulesStatus> EnsureTablesWithHook(Protocol p, const RuleSet& rs, backend::FirewallBackend& b,
                                               const PreRulesHook& hook) {
  // The check and the rebuild it calls for are one step: a rebuild made on
  // the strength of a check that another build has outdated meanwhile would
  // work from a state that is gone.
  RulesBuildLock hold;
  auto expected = rs.ExpectedRules(p);
  if (!expected) {
    logger::S()->Errorf("Failed to check rules: {}", expected.error());
    return base::Fail(expected.error());
  }
  // The rebuild works from the state the check has just read.
  std::optional<Snapshot> seen;
  auto status = CheckList(p, rs, b, *expected, &seen);
  if (!status) {
    logger::S()->Errorf("Failed to check rules: {}", status.error());
    return status;
  }
  if (status->OK) return status;
  return Recreate(p, rs, b, hook, std::move(*expected), std::move(seen));
}

}  // namespace tarrowind::common::firewall::ruleset
