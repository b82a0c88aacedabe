#pragma once
// The gray lists and the web shield: the GRAY and GRAY_SPLASHSCREEN sets get
// the web-shield redirect rules of their flavour; the no-redirect port set
// takes closed ports out of every redirect; and every TCP packet for a
// web-shield port is sent through the guard chain of those ports.
#include "tarrowind/common/firewall/rules/generators.h"
#include "tarrowind/common/firewall/ruleset/entity/entity.h"

namespace tarrowind::common::firewall::ruleset::entity {

// Shared by every web-shield entity: the set kind's test, then the rule
// set's web-shield switches and, only when they are on, the traffic probe;
// and the redirect rules of a flavour's builder for the set.
base::Result<bool> WebShieldEnabled(const IPSetEntityProvider& ipset, const Config& cfg);
rules::Sequence WebShieldRules(const Config& cfg, std::shared_ptr<const rules::CalvernetRuleBuilder> builder,
                               std::string set, Protocol p);

// The GRAY list: captcha rules, without the guard chain's own rules.
class IPSetGray : public SetEntity {
 public:
  IPSetGray(IPSetEntityProviderPtr ipset, ConfigPtr cfg) : SetEntity(std::move(ipset)), cfg_(std::move(cfg)) {}
  // The set kind's live test, then the web shield on and not broken.
  base::Result<bool> IsEnabled() const override;
  rules::Sequence GenerateRules(Protocol p) const override;

 private:
  ConfigPtr cfg_;
};

// The GRAY_SPLASHSCREEN list: redirected and admitted, not otherwise limited.
class IPSetGraySplashScreen : public SetEntity {
 public:
  IPSetGraySplashScreen(IPSetEntityProviderPtr ipset, ConfigPtr cfg)
      : SetEntity(std::move(ipset)), cfg_(std::move(cfg)) {}
  // As IPSetGray, and the splash screen on.
  base::Result<bool> IsEnabled() const override;
  rules::Sequence GenerateRules(Protocol p) const override;

 private:
  ConfigPtr cfg_;
};

// TCP traffic for a port of the no-redirect set leaves the nat chain before
// any redirect, so that port blocking decides about it.
class IPSetNoRedirectPortEntity : public SetEntity {
 public:
  explicit IPSetNoRedirectPortEntity(IPSetEntityProviderPtr ipset) : SetEntity(std::move(ipset)) {}
  rules::Sequence GenerateRules(Protocol p) const override;
};

// Every TCP packet for a web-shield port goes through the guard chain.
class IPSetCalvernetPortEntity : public Entity {
 public:
  explicit IPSetCalvernetPortEntity(ConfigPtr cfg) : cfg_(std::move(cfg)) {}
  // Whether the web shield's mode redirects traffic, asked now.
  base::Result<bool> IsEnabled() const override;
  rules::Sequence GenerateRules(Protocol p) const override;

 private:
  ConfigPtr cfg_;
};

}  // namespace tarrowind::common::firewall::ruleset::entity
