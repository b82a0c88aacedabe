#pragma once
// Work on any kind of set: the atomic refill through a temporary set and a
// kernel swap, the comparison of what should exist with what exists, bulk
// removal, and the web-shield checks that several kinds use as their enabled
// condition. Nothing here locks; callers that must not interleave with other
// set work hold the ipset command object's exclusive slot around the calls.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/ipset/model/model.h"

namespace tarrowind::common::ipset::model {

// Refills one set: fills a fresh temporary set of the kind and swaps it with
// the set (which the swap creates by renaming when it does not exist yet), so
// the rules that match the set see either its old or its new contents whole.
// Single additions and deletions made in the set while the refill runs are
// applied again right after the swap.
base::Status Reset(IPSet& set, Protocol p);
// Reset for IPv4, then for IPv6 when the kernel has IPv6 enabled.
base::Status ResetForEnabledVersions(IPSet& set);
// "qtel." + 20 hex digits + ".tmp": the first 20 hex digits of the SHA-1 of
// the name with a per-process random value and a sequence number, so every
// call gives a new name.
std::string GetTmpIPSetName(const std::string& name);
// Destroys every set named as GetTmpIPSetName names them, each logged. Only
// for the start, before any refill of this run: such a set is then what a
// run that ended during a refill left, which no refill ever picks up again
// and no rule uses. The error is that of the listing.
base::Status DestroyLeftOverTmpIPSets();

// Over the collection list in order: the sets each collection needs.
std::vector<IPSetRestorablePtr> GetRequiredIPSets(Protocol p);
// The agent's existing sets of the family ("qtel.<family>." names) with their
// entry counts.
base::Result<std::map<std::string, int64_t>> GetExistingIPSetCounts(Protocol p);
// The required sets that do not exist, or exist empty while their source has
// entries.
std::vector<IPSetRestorablePtr> GetMissingIPSets(const std::vector<IPSetRestorablePtr>& required, Protocol p,
                                                 const std::map<std::string, int64_t>& existing);
// The given names that no required set has, nor a set whose enabled test
// fails: such a set is never redundant.
std::vector<std::string> GetRedundantIPSetNames(Protocol p, const std::vector<std::string>& existing);
// Every set whose expected count differs from the kernel's.
IPSetCountList GetOutdatedIpsets(Protocol p);
// The names whose destruction failed.
std::vector<std::string> TryDestroyIPSets(const std::vector<std::string>& names);
// The names whose flush failed (each logged).
std::vector<std::string> FlushIPSets(const std::vector<std::string>& names);

// CALVERNET "enable" (logged and false on a read failure).
base::Result<bool> IsCalvernetIPSetEnabled();
// "known_proxies_support", only while the web shield is enabled.
base::Result<bool> IsKnownProxiesSupportEnabled();
// "splash_screen", only while the web shield is enabled.
base::Result<bool> IsSplashscreenEnabled();

}  // namespace tarrowind::common::ipset::model
