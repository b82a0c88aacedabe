/*
 * Takes the agent's firewall state down in a fixed order while holding the ipset API exclusively:
 * SMTP rules, then chains for each tool variant, then the sets. Sets come last because the kernel
 * refuses to destroy one that a rule still references. Once access is gained, failures are
 * gathered as text along the way and become a single error at the end.
 */
#include "tarrowind/subsys/firewall_cleanup/firewall_cleanup.h"

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tarrowind/common/firewall/builder.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/ops.h"
#include "tarrowind/common/firewall/ruleset/ruleset.h"
#include "tarrowind/common/ipset/libipset/command.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/subsys/smtp_blocking/smtp_blocking.h"

namespace tarrowind::subsys::firewall_cleanup {
namespace {

namespace fw = common::firewall;
using common::ipset::libipset::BatchBuilder;
using common::ipset::libipset::ExclusiveHold;
using common::ipset::libipset::LibipsetApi;

// The dot belongs to the prefix: "qtel.anything" is taken, while "qtelx" is left to its owner.
std::vector<std::string> AgentSets(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (n.starts_with(kSetPrefix)) out.push_back(n);
  return out;
}

// Flushes and destroys the agent's sets; the failures go to `failures`.
void ClearSets(LibipsetApi& api, std::vector<std::string>& failures) {
  logger::S()->Info("Clearing all ipsets");
  auto names = api.ListSets();
  if (!names) {
    logger::S()->Errorf("Error on list ipsets: {}", names.error());
    failures.push_back(fmt::format("ipsets not listed: {}", names.error().Message()));
    return;
  }
  const auto sets = AgentSets(*names);
  // Flushing is a batch of its own before the destroy, since a set that is still referenced can be
  // emptied but not destroyed.
  BatchBuilder flush;
  for (const auto& s : sets) flush.FlushSet(s);
  // Batch errors are only logged here. What gets reported depends on the sets that are still
  // listed afterwards.
  if (auto r = api.ExecuteBatch(flush); !r) logger::S()->Errorf("Error on flush ipsets: {}", r.error());
  BatchBuilder destroy;
  for (const auto& s : sets) destroy.DestroySet(s);
  if (auto r = api.ExecuteBatch(destroy); !r) logger::S()->Errorf("Error on destroy ipsets: {}", r.error());
  logger::S()->Info("All ipsets cleared");
  // The batch tolerates some failures; what is left is read back.
  auto after = api.ListSets();
  // Without this list nobody can tell whether a set survived, so that counts as a failure too.
  if (!after) {
    failures.push_back(fmt::format("ipsets not listed after the clear: {}", after.error().Message()));
    return;
  }
  // The rules that used the sets are gone, but the kernel may hold a set a
  // moment longer; what only that kept is destroyed once it lets go.
  std::vector<std::string> left;
  // The names are filtered again because the new list also holds other programs' sets. What comes
  // back is the sets that still could not be destroyed, each with its error.
  for (const auto& [name, e] : common::ipset::libipset::DestroyUnhookedSets(api, AgentSets(*after))) {
    logger::S()->Errorf("Error on destroy ipset {}: {}", name, e);
    left.push_back(name);
  }
  if (!left.empty()) {
    logger::S()->Errorf("ipsets left in place: {}", fmt::join(left, ", "));
    failures.push_back(fmt::format("ipsets left in place: {}", fmt::join(left, ", ")));
  }
}

}  // namespace

std::vector<fw::backend::IptablesBackend> Backends() {
  std::vector<fw::backend::IptablesBackend> out;
  for (const auto& v : {fw::kVariantLegacy, fw::kVariantNft}) {
    const std::string tool = fw::VariantBinary("iptables-restore", v);
    // A result equal to the bare name is taken to mean that the tool was not found, and the
    // variant is left out.
    if (fw::FindExecutable(tool) != tool) out.push_back(fw::backend::NewIptablesBackendForVariant(v));
  }
  if (out.empty()) out.push_back(fw::backend::NewIptablesBackend());
  return out;
}

base::Status ClearAll(const base::Context& ctx, LibipsetApi& api) {
  // This comes before any change, which is what makes "nothing was removed" true when the wait
  // fails.
  if (auto st = api.AcquireExclusive(ctx); !st) {
    logger::S()->Error("Got timeout on clear rules exection, rules won't be cleaned up");
    return base::Fail(base::Errorf("nothing was removed: {}", st.error()));
  }
  // Created only after access was gained, and it lives until the function returns, so it spans all
  // the steps below.
  ExclusiveHold hold(api);

  std::vector<std::string> failures;
  if (auto st = smtp_blocking::ResetRulesForAllVersions(); !st) {
    logger::S()->Errorf("Error on reset SMTP rules occured: {}", st.error());
    failures.push_back(st.error().Message());
  }
  // Without a rule set the chains cannot be cleared, but the sets are still tried.
  if (auto rs = fw::ruleset::CurrentRuleSet()) {
    for (auto& b : Backends()) {
      if (auto st = fw::ruleset::ClearFirewall(*rs, b); !st) {
        logger::S()->Errorf("Error on clear firewall: {}", st.error());
        // The fallback backend may have no variant name; its failures then read "default tools:
        // ...".
        const std::string variant = b.GetVariant().empty() ? "default" : b.GetVariant();
        failures.push_back(fmt::format("{} tools: {}", variant, st.error().Message()));
      }
    }
  } else {
    logger::S()->Error("Error on clear firewall: no rule set");
    failures.push_back("no rule set to clear");
  }
  ClearSets(api, failures);
  if (failures.empty()) return {};
  // Two failures would read, for example, "not everything was removed: nft tools: ...; ipsets left
  // in place: qtel.anything".
  return base::Fail(fmt::format("not everything was removed: {}", fmt::join(failures, "; ")));
}

}  // namespace tarrowind::subsys::firewall_cleanup
