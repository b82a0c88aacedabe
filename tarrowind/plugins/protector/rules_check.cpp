/*
 * Brings the IP sets and firewall rules in line with the configuration, through an external script
 * or the agent's own builder, as useScript selects. NewRunner binds its arguments into a tick
 * callback, and CheckRulesTick does one pass: it reads the configuration, ensures the sets,
 * refreshes the rule set, updates the rules, then refills the blocked-ports sets where needed. A
 * failed read or rule update is logged and the pass goes on.
 */
#include "tarrowind/plugins/protector/rules_check.h"

#include "base/textfmt.h"
#include "tarrowind/common/firewall/ruleset/ops.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/protector/config.h"
#include "tarrowind/plugins/protector/rules_manager.h"
#include "tarrowind/plugins/protector/steps.h"

namespace tarrowind::plugins::protector {

base::Duration CheckRulesTick(const base::Context& ctx, common::ipset::libipset::LibipsetApi& api,
                              base::Duration interval, common::config_reader::ConfigReader& reader, bool useScript) {
  auto log = logger::Named("RulesManager");
  auto& cfg = GetConfig();
  // Held until the tick returns: RulesManager::UpdateRules takes the same lock, so the two cannot
  // interleave their rebuilds.
  ConfigLock lock(cfg);
  auto changed = cfg.ConfigIsChanged(reader);
  if (!changed && NewConfigFailure("check", changed.error())) log->Warnf("{}", changed.error());
  if (changed) ForgetConfigFailure("check");
  // A failed read counts as unchanged, so it never leads to a cleared firewall or a forced
  // rebuild.
  const bool isChanged = changed && *changed;
  auto refill = cfg.NeedToRefillBlockedPorts(reader);
  // The two reads of the snapshot mostly meet the same failure: said once.
  const bool saidAbove =
      !changed && !refill && changed.error().Message().find(refill.error().Message()) != std::string::npos;
  // NewConfigFailure is asked before saidAbove, so the failure is registered even when its line is
  // suppressed.
  if (!refill && NewConfigFailure("refill", refill.error()) && !saidAbove) log->Warnf("{}", refill.error());
  if (refill) ForgetConfigFailure("refill");
  const bool needRefill = refill && *refill;

  // The sets come before the rules, since iptables rejects a rule that matches on a missing set.
  EnsureAllIPSets();
  // Only the script path reads this; the other path carries the same choice in its rebuild flag.
  std::string arg = "recreate";
  if (isChanged) {
    arg = "force-recreate-rules";
    // The agent's own rebuild replaces the rules in place below; the script
    // is handed a cleared firewall.
    if (useScript) ClearFirewallAndInvalidateSMTP();
    else InvalidateSMTP();
  }
  RefreshRuleset(ctx);
  if (useScript) {
    auto cmd = PrepareRulesScriptCmd({arg});
    log->Infof("Recreating rules with command: {}", base::Quote(CommandLine(cmd)));
    // The script builds the chains too.
    auto out = [&] {
      // Scoped to the lambda, so the build lock is released before the logging and the refill
      // below.
      common::firewall::ruleset::RulesBuildLock hold;
      return api.ProtectedScriptExecution(ctx, cmd);
    }();
    if (out.error)
      log->Errorf("{} recreate failed to update rules: {}\tStdout: {}", base::Quote(GetScriptSettings().script),
                  *out.error, out.output);
    else
      log->Debugf("rules recreate finished successfully");
  } else {
    if (auto st = EnsureTablesForEnabledVersions(/*rebuild=*/isChanged); !st) log->Warnf("{}", st.error());
    log->Infof("Rules and sets successfully recreated for enabled ip versions");
  }
  // At most one refill per tick. After a change the mode alone decides: with needRefill true but a
  // mode other than DENY, nothing is refilled.
  if (isChanged) {
    if (cfg.PortBlockingMode() == "DENY" && RefillPortBlockingIpsets(ctx, api)) log->Infof("Blocked ports ipsets refilled");
    log->Infof("Firewall rules recreated due to ConfigUpdate");
  } else if (needRefill && RefillPortBlockingIpsets(ctx, api)) {
    log->Infof("Blocked ports deny mode updated on ConfigUpdate");
  }
  CheckSMTPState(ctx);
  log->Infof("IP sets verification and initialization completed");
  return interval;
}

// The callback keeps reader alive but holds api as a raw pointer, so api must outlive the runner.
// Both are dereferenced on each tick and must not be null.
std::shared_ptr<scriptrunner::Runner> NewRunner(common::ipset::libipset::LibipsetApi* api, base::Duration interval,
                                                std::shared_ptr<common::config_reader::ConfigReader> reader,
                                                bool useScript) {
  auto r = scriptrunner::NewRunner();
  r->WithID("RulesManager")
      .WithTickerDuration(interval)
      .WithSignalBasedOn({messages::MessageType::IpsetUpdate, messages::MessageType::RecreateRules})
      .WithShutdownPriority(1)
      .WithOnTickFn([api, interval, reader, useScript](const base::Context& ctx) {
        return CheckRulesTick(ctx, *api, interval, *reader, useScript);
      });
  logger::S()->Infof("Plugin-script-runner {} started and scheduled to run through {} seconds", "RulesManager",
                     base::FormatDuration(interval));
  return r;
}

}  // namespace tarrowind::plugins::protector
