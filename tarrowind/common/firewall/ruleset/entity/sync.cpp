/*
 * Ties each purpose set to its rules: a provider formats the set's name for the family, and the
 * entities pass that name to the whitelist, drop or web-shield generators. The web-shield entities
 * read their switches from the Config they hold at each call. GenerateRules does not consult
 * IsEnabled here, so the caller has to ask that first.
 */
#include "tarrowind/common/firewall/ruleset/entity/sync.h"

#include <fmt/format.h>

#include "tarrowind/common/firewall/rules/calvernet_rules.h"
#include "tarrowind/common/firewall/rules/generators.h"
#include "tarrowind/common/firewall/ruleset/entity/gray.h"
#include "tarrowind/common/firewall/ruleset/entity/lists.h"

namespace tarrowind::common::firewall::ruleset::entity {

std::string SyncIPSetEntityProvider::GetName(Protocol p) const {
  return fmt::format("qtel.{}.{}.sync", p.AsIPSetNamePart(), purpose_);
}

IPSetEntityProviderPtr NewSyncIPSetEntityProvider(std::string purpose) {
  return std::make_shared<SyncIPSetEntityProvider>(std::move(purpose));
}

rules::Sequence IPSetSyncWhite::GenerateRules(Protocol p) const {
  return rules::WhitelistRules(ipset_->GetName(p), p, kWhitelistLogPrefix, 11);
}

rules::Sequence IPSetSyncDrop::GenerateRules(Protocol p) const { return rules::DropRules(ipset_->GetName(p), p, 14); }

base::Result<bool> IPSetSyncSplashscreen::IsEnabled() const {
  auto on = WebShieldEnabled(*ipset_, *cfg_);
  // An error goes back as an error, not as "off"; the splash screen's own switch counts only once
  // the shield is on.
  if (!on || !*on) return on;
  return cfg_->SplashScreenEnabled;
}

rules::Sequence IPSetSyncSplashscreen::GenerateRules(Protocol p) const {
  return WebShieldRules(*cfg_, std::make_shared<rules::SplashscreenRuleBuilder>(), ipset_->GetName(p), p);
}

base::Result<bool> IPSetSyncCaptcha::IsEnabled() const { return WebShieldEnabled(*ipset_, *cfg_); }

rules::Sequence IPSetSyncCaptcha::GenerateRules(Protocol p) const {
  auto builder = std::make_shared<rules::CaptchaRuleBuilder>();
  builder->ExpectsTraffic = cfg_->CalvernetExpectsTraffic();
  // Left unset on the splash-screen builder, so that with both entities enabled the guard chain's
  // shared rules are not generated twice.
  builder->IncludeCalvernetPortsRules = true;
  builder->PanelPorts = cfg_->PanelPorts;
  builder->PanelProtection = cfg_->PanelProtection;
  builder->CalvernetEnabled = cfg_->CalvernetEnabled;
  return WebShieldRules(*cfg_, std::move(builder), ipset_->GetName(p), p);
}

rules::Sequence IPSetSyncIPListRecords::GenerateRules(Protocol) const { return rules::Empty(); }

}  // namespace tarrowind::common::firewall::ruleset::entity
