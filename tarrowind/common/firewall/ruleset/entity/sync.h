#pragma once
// The remote lists in the rule set: one entity per purpose set, matched by
// name, so lists that join or leave a purpose change set members and never
// rules. "white" sources leave the input chains, "drop" sources are logged
// and dropped, "splashscreen" and "captcha" sources get the web shield's
// rules of their flavour; the per-list record sets have no rule of their
// own.
#include <string>

#include "tarrowind/common/firewall/ruleset/entity/entity.h"

namespace tarrowind::common::firewall::ruleset::entity {

// "qtel.<family>.<purpose>.sync"; always wanted.
class SyncIPSetEntityProvider : public IPSetEntityProvider {
 public:
  explicit SyncIPSetEntityProvider(std::string purpose) : purpose_(std::move(purpose)) {}
  std::string GetName(Protocol p) const override;
  base::Result<bool> IsEnabled() const override { return true; }

 private:
  std::string purpose_;
};

IPSetEntityProviderPtr NewSyncIPSetEntityProvider(std::string purpose);

// Allowed like the allow lists, at 11: after the block lists (10), before
// the static allow list (12).
class IPSetSyncWhite : public SetEntity {
 public:
  explicit IPSetSyncWhite(IPSetEntityProviderPtr ipset) : SetEntity(std::move(ipset)) {}
  rules::Sequence GenerateRules(Protocol p) const override;
};

// Logged and dropped at 14, behind every allow list.
class IPSetSyncDrop : public SetEntity {
 public:
  explicit IPSetSyncDrop(IPSetEntityProviderPtr ipset) : SetEntity(std::move(ipset)) {}
  rules::Sequence GenerateRules(Protocol p) const override;
};

// Redirected to the splash screen while the web shield and its splash
// screen are on and the shield is not broken.
class IPSetSyncSplashscreen : public SetEntity {
 public:
  IPSetSyncSplashscreen(IPSetEntityProviderPtr ipset, ConfigPtr cfg)
      : SetEntity(std::move(ipset)), cfg_(std::move(cfg)) {}
  base::Result<bool> IsEnabled() const override;
  rules::Sequence GenerateRules(Protocol p) const override;

 private:
  ConfigPtr cfg_;
};

// The captcha flavour, and the only entity that also gives the web-shield
// guard chain its localhost, block and panel rules.
class IPSetSyncCaptcha : public SetEntity {
 public:
  IPSetSyncCaptcha(IPSetEntityProviderPtr ipset, ConfigPtr cfg) : SetEntity(std::move(ipset)), cfg_(std::move(cfg)) {}
  base::Result<bool> IsEnabled() const override;
  rules::Sequence GenerateRules(Protocol p) const override;

 private:
  ConfigPtr cfg_;
};

// Stands for the per-list record sets, reached only through the purpose sets.
class IPSetSyncIPListRecords : public SetEntity {
 public:
  explicit IPSetSyncIPListRecords(IPSetEntityProviderPtr ipset) : SetEntity(std::move(ipset)) {}
  rules::Sequence GenerateRules(Protocol) const override;
};

}  // namespace tarrowind::common::firewall::ruleset::entity
