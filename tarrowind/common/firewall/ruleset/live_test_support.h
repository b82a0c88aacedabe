#pragma once
// For tests that apply a rule set with the real tools and read it back: the
// save tools' output without its comments and counters, so that two reads of
// an unchanged firewall compare equal; and an entity of fixed rules.
#include <string>
#include <vector>

#include <stdexcept>

#include "tarrowind/common/firewall/builder.h"
#include "tarrowind/common/firewall/exec.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/firewall/ruleset/ruleset.h"

namespace tarrowind::common::firewall::testing {

// An entity of fixed rules (or a fixed error) that counts how often its
// sequence runs.
class FixedEntity : public ruleset::Entity {
 public:
  FixedEntity(base::Result<bool> enabled, std::vector<rules::FirewallRule> rules)
      : enabled_(std::move(enabled)), rules_(std::move(rules)) {}
  rules::Sequence GenerateRules(Protocol) const override {
    return [this](const rules::Consumer& yield) {
      ++runs;
      for (const auto& r : rules_)
        if (!yield(r)) return;
    };
  }
  base::Result<bool> IsEnabled() const override { return enabled_; }
  mutable int runs = 0;

 private:
  base::Result<bool> enabled_;
  std::vector<rules::FirewallRule> rules_;
};

// The rules of `chain` in a save output, without their "-A chain " prefix;
// given a table, only that table's.
inline std::vector<std::string> ChainLines(const std::string& save, const std::string& chain,
                                           const std::string& table = "") {
  std::vector<std::string> out;
  const std::string prefix = "-A " + chain + " ";
  std::string cur;
  size_t start = 0;
  while (start < save.size()) {
    size_t nl = save.find('\n', start);
    if (nl == std::string::npos) nl = save.size();
    std::string line = save.substr(start, nl - start);
    start = nl + 1;
    if (line.starts_with("*")) cur = line.substr(1);
    if ((table.empty() || cur == table) && line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

inline std::string SaveTool(Protocol p, const Variant& v) {
  return FindExecutable(VariantBinary(p == IPv6 ? "ip6tables-save" : "iptables-save", v));
}

// The save output with comment lines dropped and packet counters zeroed.
inline std::string NormalisedSave(Protocol p, const Variant& v) {
  ExecRequest req;
  req.program = SaveTool(p, v);
  req.combine_output = false;
  ExecResult r = Exec(req);
  if (!r.Ok()) throw std::runtime_error("save failed: " + r.Describe() + r.err);
  std::string out;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    std::string line = r.out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? r.out.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == ':') {
      size_t b = line.rfind(" [");
      if (b != std::string::npos) line = line.substr(0, b) + " [0:0]";
    }
    out += line + "\n";
  }
  return out;
}

// Runs one restore batch with the variant's tool (for fixtures: foreign
// rules, stale hooks).
inline void Restore(Protocol p, const Variant& v, const std::string& batch) {
  ExecRequest req;
  req.program = FindExecutable(VariantBinary(p == IPv6 ? "ip6tables-restore" : "iptables-restore", v));
  req.args = {"--noflush"};
  req.stdin_text = batch;
  ExecResult r = Exec(req);
  if (!r.Ok()) throw std::runtime_error("restore failed: " + r.Describe() + " " + r.out + "\n" + batch);
}

}  // namespace tarrowind::common::firewall::testing
