#pragma once
// One rule of the agent's rule set before it reaches the backend: its words,
// where it goes, and the priority that fixes its place among all rules of one
// IP family. Producers hand rules out as lazy sequences, built when run.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/firewall/backend/backend.h"
#include "tarrowind/common/firewall/ruledef.h"

namespace tarrowind::common::firewall::rules {

// The agent's chains.
inline constexpr const char* kInputChain = "INPUT_quorvantel";
inline constexpr const char* kOutputChain = "OUTPUT_quorvantel";
inline constexpr const char* kCountryWhitelistChain = "quorvantel_country_whitelist";
inline constexpr const char* kCountryBlacklistChain = "quorvantel_country_blacklist";
inline constexpr const char* kInputPortBlockingChain = "INPUT_quorvantel_bp";
inline constexpr const char* kOutputPortBlockingChain = "OUTPUT_quorvantel_bp";
inline constexpr const char* kLogBlacklistChain = "quorvantel_log_bl";
inline constexpr const char* kLogGraylistChain = "quorvantel_log_gl";
inline constexpr const char* kLogBlacklistCountryChain = "quorvantel_log_bl_country";
inline constexpr const char* kCalvernetPortsChain = "quorvantel_calvernet_ports";
inline constexpr const char* kLogPortBlockChain = "quorvantel_log_port_block";
// Kept across rebuilds for what other programs put there.
inline constexpr const char* kOssecChain = "quorvantel_ossec";

struct FirewallRule {
  RuleDef Rule;
  std::string Table;
  std::string Chain;
  // Smaller comes first; negative values are allowed.
  int64_t Priority = 0;
  // 0 appends; n >= 1 inserts as the n-th rule of the chain.
  uint64_t InsertPosition = 0;

  FirewallRule WithTable(std::string table) const;
  FirewallRule WithChain(std::string chain) const;
  FirewallRule WithPriority(int64_t priority) const;

  // The backend's record; the priority has done its work by then.
  backend::Rule ToBackend() const;

  friend bool operator==(const FirewallRule&, const FirewallRule&) = default;
};

// Filter INPUT_quorvantel, priority 20, appended.
FirewallRule NewFirewallRule(RuleDef words);

// A consumer answers false to stop the sequence.
using Consumer = std::function<bool(const FirewallRule&)>;
// A lazy sequence: running it builds its rules anew and feeds them to the
// consumer in the producer's order. Producers leave out rules they cannot
// build; a sequence has no error.
using Sequence = std::function<void(const Consumer&)>;

Sequence Empty();
Sequence Single(FirewallRule rule);
// Runs the sequence to its end and keeps every rule.
std::vector<FirewallRule> Collect(const Sequence& seq);

// A sequence has no error result. A producer whose source fails while its
// sequence runs reports the failure here, so that a caller which must not act
// on a partial list (the rule set's expected rules) can tell: it opens a slot
// around the run, on its own thread, and looks at it afterwards.
class ErrorSlot {
 public:
  ErrorSlot();
  ~ErrorSlot();
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  // The first failure reported while this slot was the innermost one.
  const std::optional<base::Error>& Error() const { return error_; }

 private:
  friend void ReportError(base::Error e);
  ErrorSlot* outer_;
  std::optional<base::Error> error_;
};
// Notes `e` in the innermost slot open on this thread; without a slot it is
// dropped, the producer having logged it.
void ReportError(base::Error e);

// Ascending priority; equal priorities keep their production order.
void SortByPriority(std::vector<FirewallRule>& rules);

}  // namespace tarrowind::common::firewall::rules
