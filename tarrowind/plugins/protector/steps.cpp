/*
 * Brings the kernel sets and firewall rules of the enabled IP families in line with the merged
 * configuration. EnsureIPSets compares existing sets with required ones, reclaims what is
 * redundant and creates what is missing; EnsureTablesForEnabledVersions checks or recreates the
 * rules, creating missing sets through a hook. The steps share the process-wide current rule set,
 * the saved tombstones and the per-family failure tracker. RefreshRuleset replaces that rule set,
 * so it has to run before a table step that should see a changed configuration.
 */
#include "tarrowind/plugins/protector/steps.h"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "tarrowind/common/firewall/backend/backend.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/config.h"
#include "tarrowind/common/firewall/ruleset/entity/all_entities.h"
#include "tarrowind/common/firewall/ruleset/ops.h"
#include "tarrowind/common/firewall/ruleset/ruleset.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/housekeeping.h"
#include "tarrowind/common/ipset/model/portsets.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/protector/version_tracker.h"
#include "tarrowind/subsys/smtp_blocking/smtp_blocking.h"

namespace tarrowind::plugins::protector {
namespace model = common::ipset::model;
namespace rs = common::firewall::ruleset;
using common::firewall::IPv4;
using common::firewall::IPv6;

namespace {

// The separator goes before each name but the first: {"a", "b"} gives "a, b", and an empty vector
// gives an empty string.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}


// ClearFirewall with the current rule set and a fresh backend.
base::Status ClearCurrent() {
  // The clearing works from the current rule set, so before one has been made current this fails
  // and touches nothing.
  auto current = rs::CurrentRuleSet();
  if (!current) return base::Fail("no current rule set");
  auto b = common::firewall::backend::NewIptablesBackend();
  return rs::ClearFirewall(*current, b);
}

}  // namespace

// The empty case is answered here because Join would return an empty string and leave the log line
// blank after its colon.
std::string FormatIPSetRestorableNames(const std::vector<IPSetRestorablePtr>& sets, Protocol p) {
  if (sets.empty()) return "[]";
  std::vector<std::string> names;
  for (const auto& s : sets) names.push_back(s->GetName(p));
  return Join(names);
}

// One failed set does not keep the later ones from being tried. The failures end up in a single
// log line; the caller is not told of them.
void CreateIPSets(Protocol p, const std::vector<IPSetRestorablePtr>& sets) {
  std::vector<std::string> failed;
  for (const auto& s : sets)
    if (!s->Create(p)) failed.push_back(s->GetName(p));
  if (!failed.empty()) logger::S()->Infof("Failed to create ipsets: {}", Join(failed));
}

base::Status CreateMissingIPSets(Protocol p) {
  auto existing = model::GetExistingIPSetCounts(p);
  if (!existing) logger::S()->Errorf("Failed to get existing ipsets with counts: {}", existing.error());
  auto required = model::GetRequiredIPSets(p);
  // When the counts could not be read, an empty map stands in, so no required set is taken to
  // exist already. The answer is success whatever happened, so a set that fails to be created does
  // not reach the table step as an error of this hook.
  CreateIPSets(p, model::GetMissingIPSets(required, p, existing ? *existing : std::map<std::string, int64_t>{}));
  return {};
}

void ReclaimRedundantIPSets(Protocol p, const std::vector<std::string>& names, ExternalState& state) {
  auto log = logger::S();
  auto not_destroyed = model::TryDestroyIPSets(names);
  if (not_destroyed.empty()) return;
  // A rule of the agent's own, made for an earlier configuration, may still
  // use them. The family's rules are rebuilt from the configuration as it is
  // now, each table in one commit, rather than cleared: the host is never
  // without them, and nothing changes while the new rules cannot be built
  // (the rule set in place would still use the sets, which the flush below
  // would then empty under its rules).
  base::Status rebuilt = RefreshRuleset(base::Context::Background());
  // Read after the refresh, so the rebuild works from the rule set just made and not from the one
  // whose rules may hold the sets.
  auto current = rs::CurrentRuleSet();
  if (rebuilt && !current) rebuilt = base::Fail("no current rule set");
  if (rebuilt) {
    auto b = common::firewall::backend::NewIptablesBackend();
    if (auto status = rs::RecreateTablesWithHook(p, *current, b, CreateMissingIPSets); !status)
      rebuilt = base::Fail(status.error());
    else
      rebuilt = {};
  }
  if (!rebuilt) {
    log->Errorf("Failed to rebuild firewall rules before reclaiming redundant ipsets: {}", rebuilt.error());
    return;
  }
  // The rebuild deleted the rules that used them; the kernel may still hold
  // them a moment.
  auto held = common::ipset::libipset::DestroyUnhookedSets(model::IpsetApi(), not_destroyed);
  // From here the list holds only the names that survived the second destroy; their individual
  // errors are dropped.
  not_destroyed.clear();
  for (auto& [name, e] : held) not_destroyed.push_back(std::move(name));
  if (not_destroyed.empty()) return;
  auto not_flushed = model::FlushIPSets(not_destroyed);
  std::vector<std::string> flushed;
  // Only sets that were really emptied are tombstoned. With a, b and c left and b not flushed, a
  // and c are marked, while b stays pending and is tried again by the next EnsureIPSets.
  for (const auto& n : not_destroyed)
    if (std::find(not_flushed.begin(), not_flushed.end(), n) == not_flushed.end()) flushed.push_back(n);
  if (auto st = state.MarkTombstoned(p, flushed); !st)
    log->Warnf("Failed to persist external state after marking tombstones: {}", st.error());
  if (!not_flushed.empty())
    log->Infof("Failed to flush redundant ipsets after destroy fallback: {}", Join(not_flushed));
}

void EnsureIPSets(Protocol p) {
  auto log = logger::S();
  auto& state = State();
  auto existing = model::GetExistingIPSetCounts(p);
  if (!existing) log->Errorf("Failed to get existing ipsets with counts: {}", existing.error());
  const auto counts = existing ? *existing : std::map<std::string, int64_t>{};
  auto required = model::GetRequiredIPSets(p);
  auto missing = model::GetMissingIPSets(required, p, counts);
  std::vector<std::string> existing_names;
  for (const auto& [n, c] : counts) existing_names.push_back(n);
  auto redundant = model::GetRedundantIPSetNames(p, existing_names);

  auto loaded = state.EnsureLoaded();
  if (!loaded) log->Warnf("Failed to load external state before reconcile: {}", loaded.error());
  // Reconciling needs a real listing: after a failed read the empty list would claim that no set
  // exists.
  if (existing) {
    std::vector<std::string> required_names;
    for (const auto& s : required) required_names.push_back(s->GetName(p));
    if (state.ReconcileTombstones(p, existing_names, required_names))
      if (auto st = state.Save(); !st) log->Warnf("Failed to persist external state after reconcile: {}", st.error());
  }
  // A tombstoned set was already flushed after it could not be destroyed, so it is not tried
  // again: redundant {a, b} with a tombstoned leaves {b}.
  std::vector<std::string> pending;
  for (const auto& n : redundant)
    if (!state.IsTombstoned(p, n)) pending.push_back(n);

  log->Debugf("Required ipsets: {}", FormatIPSetRestorableNames(required, p));
  log->Debugf("Existing ipsets: {}", Join(existing_names));
  log->Debugf("Missing ipsets: {}", FormatIPSetRestorableNames(missing, p));
  log->Debugf("Redundant ipsets: {}", Join(redundant));
  if (pending.size() != redundant.size())
    log->Debugf("Pending redundant ipsets (after tombstones): {}", Join(pending));

  // Without the loaded tombstones, sets given up earlier would look pending, and each pass could
  // rebuild the rules for them again. `missing` was worked out before this step, whose rebuild may
  // have created some of those sets through its hook.
  if (loaded && !pending.empty()) ReclaimRedundantIPSets(p, pending, state);
  CreateIPSets(p, missing);
}

void EnsureAllIPSets() {
  for (auto p : common::firewall::GetEnabledVersions()) EnsureIPSets(p);
}

base::Status EnsureTablesForEnabledVersions(bool rebuild) {
  auto log = logger::S();
  std::vector<std::string> errs;
  for (auto p : common::firewall::GetEnabledVersions()) {
    auto& tracker = Tracker();
    // A skipped family adds no error, so success from this function does not prove that each
    // family was checked.
    if (!tracker.ShouldAttempt(p)) {
      log->Debugf("Skipping {} rules: temporarily disabled after repeated failures", p);
      continue;
    }
    auto current = rs::CurrentRuleSet();
    // Starting as a failure lets a missing rule set take the same path as a failed table step,
    // including the tracker's count.
    base::Result<common::firewall::backend::RulesStatus> status = base::Fail("no current rule set");
    if (current) {
      auto b = common::firewall::backend::NewIptablesBackend();
      status = rebuild ? rs::RecreateTablesWithHook(p, *current, b, CreateMissingIPSets)
                       : rs::EnsureTablesWithHook(p, *current, b, CreateMissingIPSets);
    }
    // The failure is kept for the end and the loop goes on, so trouble in one family does not hold
    // up the other.
    if (!status) {
      errs.push_back(status.error().Message());
      tracker.RecordError(p);
      continue;
    }
    // Success means the step ran through; a status that is not OK is only logged and does not
    // count against the family.
    tracker.RecordSuccess(p);
    log->Infof("RulesStatus for {}: {}", p, base::FormatBool(status->OK));
    if (!status->OK) {
      log->Debugf("Order is OK: {}", base::FormatBool(status->OrderOK));
      log->Debugf("ExpectedCount: {}", status->ExpectedCount);
    }
  }
  if (errs.empty()) return {};
  std::string msg;
  for (size_t i = 0; i < errs.size(); ++i) msg += (i ? "\n" : "") + errs[i];
  return base::Fail(msg);
}

// Without a shared reader there is nothing to remember failures, so each one counts as news. The
// prefix keeps these sites apart from other users of the same reader and must match the one in
// ForgetConfigFailure.
bool NewConfigFailure(std::string_view site, const base::Error& failure) {
  const auto& reader = common::firewall::MergedConfigReader;
  return !reader || reader->NewFailure(fmt::format("RulesManager: {}", site), failure);
}

void ForgetConfigFailure(std::string_view site) {
  if (const auto& reader = common::firewall::MergedConfigReader) reader->ForgetFailure(fmt::format("RulesManager: {}", site));
}

base::Status RefreshRuleset(const base::Context& ctx) {
  auto cfg = rs::ConfigFromMergedConfig(ctx);
  if (!cfg) {
    // The live rules stay; a check every few seconds saying so again would
    // bury the rest of the log.
    if (NewConfigFailure("ruleset", cfg.error()))
      logger::S()->Errorf("Failed to update ruleset: {}", cfg.error());
    else
      logger::S()->Debugf("Failed to update ruleset: {}", cfg.error());
    return base::Fail(cfg.error());
  }
  // After a good read, the next failure is logged as an error again instead of at debug level.
  ForgetConfigFailure("ruleset");
  // Built in a statement of its own, before the configuration is moved from: inside the call
  // below, the order in which the arguments are initialised would be unspecified.
  auto entities = rs::entity::AllEntities(*cfg);
  rs::Update(std::move(*cfg), entities);
  return {};
}

// Covers both families whether enabled or not, and passes over one that has no instance.
void InvalidateSMTP() {
  for (auto p : {IPv4, IPv6})
    if (auto* s = subsys::smtp_blocking::GetInstance(p)) s->SetActiveSettings(std::nullopt);
}

// The SMTP settings are dropped even when the clearing failed, since it may have removed part of
// the rules by then.
void ClearFirewallAndInvalidateSMTP() {
  if (auto st = ClearCurrent(); !st) logger::S()->Errorf("Error on clear firewall: {}", st.error());
  InvalidateSMTP();
}

void CheckSMTPState(const base::Context& ctx) {
  if (auto st = subsys::smtp_blocking::CheckSMTPStateAndReset(ctx); !st) logger::S()->Warnf("{}", st.error());
}

bool RefillPortBlockingIpsets(const base::Context& ctx, common::ipset::libipset::LibipsetApi& api) {
  if (!api.AcquireExclusive(ctx)) return false;
  common::ipset::libipset::ExclusiveHold hold(api);
  auto log = logger::S();
  std::vector<IPSetRestorablePtr> sets;
  // The deny-mode query is a hook that may be unset; unset, failed or false, it leaves the
  // deny-mode sets out. The no-redirect set is refilled in each case.
  if (auto deny = model::IsPortBlockingDenyMode ? model::IsPortBlockingDenyMode() : base::Result<bool>(false);
      deny && *deny) {
    for (auto& s : model::NewInputPortBlockingDenyModeIPSet()->GetAllIpsets()) sets.push_back(s);
    for (auto& s : model::NewOutputPortBlockingDenyModeIPSet()->GetAllIpsets()) sets.push_back(s);
  }
  sets.push_back(model::NewSingleIPSetNoRedirectPort());
  // Turns false only when the refill in place fails too; a failed swap followed by a good restore
  // still counts as success.
  bool ok = true;
  for (const auto& s : sets) {
    for (auto p : {IPv4, IPv6}) {
      // A set swapped in is complete. Filling it again in place would empty
      // it first, and every port it opens would be closed until the refill
      // is in: only a set the swap did not renew is filled in place.
      auto reset = model::Reset(*s, p);
      if (reset) continue;
      log->Errorf("Can't reset {}: {}", s->GetName(p), reset.error());
      if (auto st = s->Restore(p); !st) {
        log->Errorf("Failed to update ipset");
        ok = false;
      }
    }
  }
  return ok;
}

}  // namespace tarrowind::plugins::protector
