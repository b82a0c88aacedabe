/*
 * Turns lists of rules and chains into batches for the iptables restore tool, and the save tool's
 * text back into rules and chains. Checks and additions share one batch, so a single failing item
 * fails the call; deletions run one item at a time and step over items that are not there. Each
 * read runs the save tool afresh. The parsers carry the table name from the last "*" line, because
 * rule lines name only their chain. The filter and the order checks work on such parsed lists and
 * run nothing themselves.
 */
#include "tarrowind/common/firewall/backend/backend.h"

#include "tarrowind/logger/logger.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/linereader.h"
#include "tarrowind/common/firewall/exec.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/text.h"

namespace tarrowind::common::firewall::backend {
namespace {

// Splits at single blanks into at most `n` pieces.
std::vector<std::string_view> SplitN(std::string_view s, size_t n) {
  // The last piece keeps the rest of the text, blanks included: "-A INPUT -p tcp" with n = 3 gives
  // "-A", "INPUT" and "-p tcp". At least one piece comes back even for empty text, so front() on
  // the result is valid. The pieces are views into the caller's text and must not outlive it.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) break;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

// The first "-j" that has a successor decides, whatever its target. The bound i + 1 < size keeps
// a[i + 1] in range and makes an empty argument list give false.
bool JumpsToQuorvanChain(const Rule& r) {
  const auto& a = r.Spec.Args();
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "-j") return QuorvanChains().contains(a[i + 1]);
  return false;
}

// Such a rule stands in a built-in chain and need not jump to one of the agent's chains, so only
// its comment marks it. Comparing a single argument is enough for read-back rules, since
// SplitRuleSpec has already joined a quoted comment into one.
bool IsQuorvanCTRule(const Rule& r) {
  if (r.Table != "raw" || r.Chain != "PREROUTING") return false;
  const auto& a = r.Spec.Args();
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "--comment") return a[i + 1].find("Quorvantel") != std::string::npos;
  return false;
}

// Position 0 means the jump is absent, and that passes too: this judges order, not presence.
// Position 2 or later fails, because another rule then comes first.
bool CheckInputOrder(const std::vector<Rule>& rules) {
  return FindJumpPosition(rules, "filter", "INPUT", "INPUT_quorvantel") <= 1 &&
         FindJumpPosition(rules, "nat", "PREROUTING", "INPUT_quorvantel") <= 1;
}

bool CheckOutputOrder(const std::vector<Rule>& rules) {
  int o = FindJumpPosition(rules, "filter", "OUTPUT", "OUTPUT_quorvantel");
  // As with the input chains, an absent jump is no order fault.
  if (o == 0) return true;
  int s = FindJumpPosition(rules, "filter", "OUTPUT", "OUTPUT_quorvantel_SMTP");
  // Without the SMTP jump the agent's jump has to be the very first rule. With it, only their
  // relative order counts: s = 1, o = 2 passes and so does s = 1, o = 5, while o = 1, s = 2 fails.
  if (s == 0) return o == 1;
  return s < o;
}

}  // namespace

std::string Rule::String() const {
  std::vector<std::string> parts{Table, Chain};
  parts.insert(parts.end(), Spec.Args().begin(), Spec.Args().end());
  return fmt::format("{}", fmt::join(parts, " "));
}

// A protocol that cannot be written as text becomes an empty string here instead of failing the
// conversion.
void to_json(nlohmann::json& j, const RulesStatus& s) {
  j = nlohmann::json{{"ok", s.OK},
                     {"order_ok", s.OrderOK},
                     {"ip_version", s.IPVersion.MarshalText().value_or("")},
                     {"expected_count", s.ExpectedCount}};
}

// Fields are assigned one after another, so an exception over a missing key or a wrong type leaves
// `s` partly overwritten.
void from_json(const nlohmann::json& j, RulesStatus& s) {
  s.OK = j.at("ok").get<bool>();
  s.OrderOK = j.at("order_ok").get<bool>();
  // The parse failure is rethrown as a JSON exception, so callers need to catch only the library's
  // own kind.
  if (auto st = s.IPVersion.UnmarshalText(j.at("ip_version").get<std::string>()); !st)
    throw nlohmann::json::other_error::create(501, st.error().Message(), &j);
  s.ExpectedCount = j.at("expected_count").get<int>();
}

const std::set<std::string, std::less<>>& QuorvanChains() {
  static const std::set<std::string, std::less<>> chains = {
      "INPUT_quorvantel",          "OUTPUT_quorvantel",       "quorvantel_country_blacklist",
      "quorvantel_country_whitelist", "INPUT_quorvantel_bp",  "OUTPUT_quorvantel_bp",
      "quorvantel_log_bl",         "quorvantel_log_bl_country", "quorvantel_log_gl",
      "quorvantel_log_port_block", "quorvantel_calvernet_ports", "quorvantel_ossec",
  };
  return chains;
}

IptablesBackend NewIptablesBackend() { return IptablesBackend(kVariantDefault); }
IptablesBackend NewIptablesBackendForVariant(const Variant& variant) { return IptablesBackend(variant); }
std::unique_ptr<FirewallBackend> GetFirewall() { return std::make_unique<IptablesBackend>(kVariantDefault); }

// Each call makes a fresh builder, so nothing queued by one operation leaks into another. The
// deadline is handed over here: a later EndBy does not reach a builder already given out by
// NewBatch.
base::Result<IPTablesBuilder> IptablesBackend::Builder(Protocol p) const {
  auto b = NewBuilderForVariant(p, variant_);
  if (!b) return base::Fail(base::Errorf("failed to create iptables builder: {}", b.error()));
  if (end_) b->EndBy(*end_);
  return b;
}

// All items queued on one builder and applied in one run.
template <class T, class Queue>
base::Status IptablesBackend::OneBatch(const std::vector<T>& items, Protocol p, Queue queue) const {
  // Returning before a builder is made lets an empty list succeed even where creating the builder
  // would fail.
  if (items.empty()) return {};
  auto b = Builder(p);
  if (!b) return base::Fail(b.error());
  for (const auto& item : items) queue(*b, item);
  // If any item held a refused value, this fails before the tool is started, and none of the list
  // is applied.
  return b->Apply();
}

// One run per item, so that an absent or busy item (a failing line) cannot
// stop the others; any other failure ends the walk. An item with a refused
// value could never have been created, so there is nothing of it to delete:
// it is logged and skipped, and the walk goes on.
template <class T, class Queue>
base::Status IptablesBackend::PerItem(const std::vector<T>& items, Protocol p, Queue queue) const {
  if (items.empty()) return {};
  auto b = Builder(p);
  if (!b) return base::Fail(b.error());
  for (const auto& item : items) {
    // Apply leaves the builder empty whether it succeeds or fails, which is what allows one
    // builder to serve the whole walk.
    queue(*b, item);
    auto st = b->Apply();
    if (st || IsIptablesBatchError(st.error())) continue;
    if (IsIptablesRefusedValue(st.error())) {
      logger::S()->Warnf("skipping an item that cannot exist: {}", st.error());
      continue;
    }
    // Items handled before this one stay deleted; those after it have not been tried.
    return st;
  }
  return {};
}

base::Status IptablesBackend::CheckRules(const std::vector<Rule>& rules, Protocol p) {
  return OneBatch(rules, p, [](IPTablesBuilder& b, const Rule& r) { b.HasRule(r.Table, r.Chain, r.Spec); });
}

// Records run in list order, so positions refer to the chain as the earlier ones left it: two
// rules inserted at position 1 of the same chain end up with the later one on top.
base::Status IptablesBackend::ApplyRules(const std::vector<Rule>& rules, Protocol p) {
  return OneBatch(rules, p, [](IPTablesBuilder& b, const Rule& r) {
    if (r.InsertPosition != 0) b.InsertRule(r.Table, r.Chain, r.Spec, r.InsertPosition);
    else b.AppendRule(r.Table, r.Chain, r.Spec);
  });
}

base::Status IptablesBackend::CreateChains(const std::vector<ChainDef>& chains, Protocol p) {
  return OneBatch(chains, p, [](IPTablesBuilder& b, const ChainDef& c) { b.CreateChain(c.Table, c.Chain); });
}

base::Status IptablesBackend::DeleteRules(const std::vector<Rule>& rules, Protocol p) {
  return PerItem(rules, p, [](IPTablesBuilder& b, const Rule& r) { b.DeleteRule(r.Table, r.Chain, r.Spec); });
}

base::Status IptablesBackend::DeleteChains(const std::vector<ChainDef>& chains, Protocol p) {
  return PerItem(chains, p, [](IPTablesBuilder& b, const ChainDef& c) {
    // A chain that still holds rules cannot be deleted, hence the flush first. Both records go in
    // one commit of the table, so if the deletion is refused, for example because a rule elsewhere
    // still jumps to the chain, the rules are kept as well.
    b.FlushChain(c.Table, c.Chain);
    b.DeleteChain(c.Table, c.Chain);
  });
}

// The order of the input is kept. A jump from OUTPUT to the SMTP chain is not picked up, because
// that chain is missing from QuorvanChains.
std::vector<Rule> IptablesBackend::FilterQuorvanRules(const std::vector<Rule>& rules) {
  std::vector<Rule> out;
  for (const auto& r : rules)
    if (QuorvanChains().contains(r.Chain) || JumpsToQuorvanChain(r) || IsQuorvanCTRule(r)) out.push_back(r);
  return out;
}

base::Result<std::string> IptablesBackend::RunSave(Protocol p) const {
  std::string tool = FindExecutable(VariantBinary(p == IPv6 ? "ip6tables-save" : "iptables-save", variant_));
  ExecRequest req;
  req.program = tool;
  // Standard output is parsed as rules, so warnings on standard error have to stay out of it; they
  // are used only in the error messages.
  req.combine_output = false;
  req.deadline = end_;
  if (end_ && *end_ <= base::Clock::now())
    return base::Fail(base::Errorf("{} failed: no time was left to run it", tool));
  ExecResult r = Exec(req);
  if (r.start_error) return base::Fail(base::Errorf("{} failed: {} (stderr: {})", tool, *r.start_error, r.err));
  if (!r.Ok()) return base::Fail(fmt::format("{} failed: {} (stderr: {})", tool, r.Describe(), r.err));
  return std::move(r.out);
}

base::Result<std::vector<Rule>> IptablesBackend::GetCurrentRules(Protocol p) {
  auto out = RunSave(p);
  if (!out) return base::Fail(out.error());
  return ParseSaveOutput(*out);
}

// Chains and rules come from the same output and so fit together. A chain without rules shows up
// only here, as GetCurrentRules skips the chain lines.
base::Result<TablesState> IptablesBackend::GetCurrentState(Protocol p) {
  auto out = RunSave(p);
  if (!out) return base::Fail(out.error());
  return ParseSaveState(*out);
}

bool TablesState::HasChain(std::string_view table, std::string_view chain) const {
  auto it = Chains.find(table);
  return it != Chains.end() && std::find(it->second.begin(), it->second.end(), chain) != it->second.end();
}

// A failed read is returned as an error, so false means that the rules were read and found out of
// order.
base::Result<bool> IptablesBackend::CheckPriorityOrder(Protocol p) {
  auto rules = GetCurrentRules(p);
  if (!rules) return base::Fail(rules.error());
  return PriorityOrderOK(*rules);
}

namespace {

// A "-A <chain> <spec>" line of the save output as a rule of `table`;
// nothing for any other line.
std::optional<Rule> ParseAppendLine(const std::string& table, std::string_view line) {
  if (!line.starts_with("-A ")) return std::nullopt;
  auto parts = SplitN(line, 3);
  if (parts.size() < 2) return std::nullopt;
  Rule r{table, std::string(parts[1]), RuleDef(), 0};
  // "-A INPUT -j DROP" gives chain INPUT with the arguments "-j" and "DROP"; a bare "-A INPUT"
  // keeps an empty spec.
  if (parts.size() == 3) r.Spec = RuleDef(SplitRuleSpec(parts[2]));
  return r;
}

}  // namespace

base::Result<std::vector<Rule>> ParseSaveOutput(std::string_view text) {
  size_t pos = 0;
  // Feeds the reader from `text` in pieces of at most `len` bytes, and returns 0 once all of it
  // has been handed out.
  base::LineReader reader([&](char* buf, size_t len) -> base::Result<size_t> {
    size_t n = std::min(len, text.size() - pos);
    std::copy_n(text.data() + pos, n, buf);
    pos += n;
    return n;
  });
  std::vector<Rule> rules;
  std::string table;
  for (;;) {
    auto next = reader.Next();
    if (!next) return base::Fail(base::Errorf("error scanning iptables output: {}", next.error()));
    if (!*next) break;
    std::string_view line = TrimSpace(**next);
    if (line.empty() || line.starts_with("#") || line.starts_with(":") || line == "COMMIT") continue;
    if (line.starts_with("*")) {
      table = std::string(line.substr(1));
      continue;
    }
    if (auto r = ParseAppendLine(table, line)) rules.push_back(std::move(*r));
  }
  return rules;
}

base::Result<TablesState> ParseSaveState(std::string_view text) {
  TablesState st;
  std::string table;
  for (std::string_view raw : SplitLines(text)) {
    std::string_view line = TrimSpace(raw);
    // This has to come before the next test, which drops every line that starts with "#", this one
    // included.
    if (line.starts_with("# Generated by ") && line.find(" (nf_tables)") != std::string_view::npos) st.NfTables = true;
    if (line.empty() || line.front() == '#' || line == "COMMIT") continue;
    if (line.front() == '*') {
      table = std::string(line.substr(1));
      // The lookup alone creates the entry, so a table that lists no chains is still recorded.
      st.Chains[table];
      continue;
    }
    if (line.front() == ':') {
      // From ":INPUT ACCEPT [0:0]" only "INPUT" is kept; policy and counters are dropped.
      st.Chains[table].emplace_back(SplitN(line.substr(1), 2).front());
      continue;
    }
    if (auto r = ParseAppendLine(table, line)) st.Rules.push_back(std::move(*r));
  }
  return st;
}

std::vector<std::string> SplitRuleSpec(std::string_view text) {
  std::vector<std::string> args;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    // Inside quotes, blanks and the other kind of quote are plain text: --comment "it's on" gives
    // the two arguments --comment and it's on.
    if (quote) {
      if (c == quote) quote = 0;
      else cur.push_back(c);
    } else if (c == ' ' || c == '\t') {
      if (!cur.empty()) args.push_back(std::move(cur));
      // A moved-from string has no specified content, so it must be cleared before it is filled
      // again.
      cur.clear();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      cur.push_back(c);
    }
  }
  // The last argument usually has no blank after it to push it out.
  if (!cur.empty()) args.push_back(std::move(cur));
  return args;
}

bool IsJumpTo(const RuleDef& spec, std::string_view target) {
  const auto& a = spec.Args();
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "-j" && a[i + 1] == target) return true;
  return false;
}

int FindJumpPosition(const std::vector<Rule>& rules, std::string_view table, std::string_view chain,
                     std::string_view target) {
  int pos = 0;
  for (const auto& r : rules) {
    if (r.Table != table || r.Chain != chain) continue;
    // Counting before the test makes the result 1-based. Rules of other chains are skipped above,
    // so a nat rule standing between two filter INPUT rules does not shift the second from
    // position 2.
    ++pos;
    if (IsJumpTo(r.Spec, target)) return pos;
  }
  return 0;
}

bool PriorityOrderOK(const std::vector<Rule>& rules) { return CheckInputOrder(rules) && CheckOutputOrder(rules); }

}  // namespace tarrowind::common::firewall::backend
