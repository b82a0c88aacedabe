#pragma once
// Keeping the live iptables state of one IP family equal to a rule set:
// check that every expected rule exists and that the agent's hooks head the
// system chains; rebuild the agent's chains when they do not; and remove the
// agent's hooks and chains altogether.
//
// A rebuild never takes the host's rules away for anything that could be
// known beforehand: the new rules are computed and the sets they name are
// made first, and then each table is cleared and rebuilt in one commit of
// the restore tool, so that a table whose batch fails keeps its old rules.
// The rebuild works from the state the check before it read; on its own it
// reads the live state. Neither runs the save tool while the last state this
// process knew (read, or left by its own batch) is proved still current by
// the nftables generation (the nft-based tools only; the legacy tools' tables
// are read every time).
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "tarrowind/common/firewall/backend/backend.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/firewall/ruleset/ruleset.h"

namespace tarrowind::common::firewall::ruleset {

// Run before any rule is applied, so that the caller can create the kernel
// sets the rules name.
using PreRulesHook = std::function<base::Status(Protocol)>;

// Every expected rule exists and the hooks are in order. An error building
// the expected rules, or reading the order, is returned without a status.
base::Result<backend::RulesStatus> RulesOK(Protocol p, const RuleSet& rs, backend::FirewallBackend& b);
// The twelve chains in one batch (one that exists fails it), then the
// persistent chain when missing.
base::Status CreateChains(Protocol p, const RuleSet& rs, backend::FirewallBackend& b);
// Applies every expected rule in one batch and checks them again.
base::Result<backend::RulesStatus> CreateRules(Protocol p, const RuleSet& rs, backend::FirewallBackend& b);
// Removes the agent's hooks (every copy, whatever interface an earlier
// configuration gave them) and its twelve chains. What is gone already is no
// failure; a chain that is still there afterwards is, with its name. Only
// tables that exist are touched: none is made by the clear.
base::Status ClearFirewallFor(Protocol p, const RuleSet& rs, backend::FirewallBackend& b);
// IPv4, then IPv6, whatever the first reports; the failures of both joined.
// Both wait for a build in progress no later than the backend's end, if it
// has one, and fail when it holds on until then.
base::Status ClearFirewall(const RuleSet& rs, backend::FirewallBackend& b);
// What of the agent's the family's live tables hold, read afresh: its chains
// (the SMTP chain among them, the persistent chain, which stays by design,
// not) and the rules of the system chains that hook them in, as one line;
// empty when there is none.
base::Result<std::string> LeftInPlace(Protocol p, backend::FirewallBackend& b);
// Rebuilds the agent's chains and rules of the family (see above).
base::Result<backend::RulesStatus> RecreateTablesWithHook(Protocol p, const RuleSet& rs, backend::FirewallBackend& b,
                                                          const PreRulesHook& hook);
// Checks, and rebuilds only when the check finds the state not in order. A
// failure to build the expected rules is a failed check: nothing changes.
base::Result<backend::RulesStatus> EnsureTablesWithHook(Protocol p, const RuleSet& rs, backend::FirewallBackend& b,
                                                        const PreRulesHook& hook);

// The family's live tables: the state this process last knew (read, or left
// by its own batch) while the nftables generation proves it current, else
// read with the save tool.
base::Result<std::shared_ptr<const backend::TablesState>> LiveState(Protocol p, backend::FirewallBackend& b);

// Held for every build, check-and-rebuild and clear of the agent's chains
// (the operations above take it themselves; the rules-checker script's runs
// take it around the script). Not re-entrant. Whoever holds the ipset
// command object's exclusive slot may take it; whoever holds it takes neither
// that slot nor this lock again.
class RulesBuildLock {
 public:
  RulesBuildLock();
  // Waits no later than `until` (none: however long it takes); Held tells.
  explicit RulesBuildLock(std::optional<base::Clock::time_point> until);
  ~RulesBuildLock();
  RulesBuildLock(const RulesBuildLock&) = delete;
  RulesBuildLock& operator=(const RulesBuildLock&) = delete;
  bool Held() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::timed_mutex> lock_;
};
// How many wait for the lock now (for tests).
size_t RulesBuildsWaiting();

// Forgets what earlier checks verified, so that the next check asks the
// restore tool again (for tests and benchmarks).
void ForgetVerifiedStates();
// Copies what earlier checks read and verified into fresh memory, keeping
// it as it is. The states read while a flood went on lie among the memory the
// flood used, and each of their many small blocks would keep a page of it
// resident after the flood's own blocks are gone.
void RenewKnownStates();

}  // namespace tarrowind::common::firewall::ruleset
