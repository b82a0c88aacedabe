#pragma once
// The steps every repairing or rebuilding pass of the rules manager is made
// of; the callers choose the order.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/plugins/protector/external_state.h"

namespace tarrowind::plugins::protector {

using common::ipset::model::IPSetRestorablePtr;

// ensureIPSets for each enabled family, IPv4 first.
void EnsureAllIPSets();
// Creates the missing sets of the family and reclaims the redundant ones.
void EnsureIPSets(Protocol p);
// The missing sets of the family, created; the pre-rules hook of the table step.
base::Status CreateMissingIPSets(Protocol p);
void CreateIPSets(Protocol p, const std::vector<IPSetRestorablePtr>& sets);
// Destroys the named sets; when some will not go (a rule of an earlier
// configuration may use them), rebuilds the family's rules from the current
// configuration in place and tries again, then flushes and tombstones those
// that still would not go. The rules are never cleared for it: while the new
// rules cannot be built nothing changes.
void ReclaimRedundantIPSets(Protocol p, const std::vector<std::string>& names, ExternalState& state);
// Checks and, where needed, recreates the agent's chains and rules of each
// enabled family; `rebuild` recreates them without the check (after a change
// of the configuration, which the check would not see in rules that are too
// many). A rebuild replaces each table in one commit and touches nothing
// while the new rules cannot be built. The errors of all families joined.
base::Status EnsureTablesForEnabledVersions(bool rebuild = false);
// Builds the rule set from the merged configuration and makes it current;
// on failure the current one stays, and the failure is logged and returned.
base::Status RefreshRuleset(const base::Context& ctx);

// Whether a failure to read the merged configuration is news at call site
// `site`: the shared reader's rule (ConfigReader::NewFailure), once for
// each state of the file. A check that reads forgets the site's failure
// with ForgetConfigFailure.
bool NewConfigFailure(std::string_view site, const base::Error& failure);
void ForgetConfigFailure(std::string_view site);
// Removes the agent's chains and rules and makes the next SMTP check re-sync.
void ClearFirewallAndInvalidateSMTP();
// Makes the next SMTP check re-sync.
void InvalidateSMTP();
void CheckSMTPState(const base::Context& ctx);
// Refills the port-blocking and no-redirect port sets under the exclusive
// access; false when the access could not be had or a restore failed.
bool RefillPortBlockingIpsets(const base::Context& ctx, common::ipset::libipset::LibipsetApi& api);
// "[]" for none, else the names joined by ", ".
std::string FormatIPSetRestorableNames(const std::vector<IPSetRestorablePtr>& sets, Protocol p);

}  // namespace tarrowind::plugins::protector
