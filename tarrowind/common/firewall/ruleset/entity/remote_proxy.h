#pragma once
// The remote proxies reach the web shield: in redirect mode their TCP
// traffic for each redirected port goes to the web-shield port that serves
// it, through the guard chain and admitted; otherwise they are admitted to
// the web ports. Priority 2 puts these rules ahead of the allow, block and
// gray lists of the same chains.
#include "tarrowind/common/firewall/ruleset/entity/entity.h"

namespace tarrowind::common::firewall::ruleset::entity {

// The proxies of the database's enabled remote-proxy groups.
class IPSetRemoteProxy : public SetEntity {
 public:
  IPSetRemoteProxy(IPSetEntityProviderPtr ipset, ConfigPtr cfg) : SetEntity(std::move(ipset)), cfg_(std::move(cfg)) {}
  // The set kind's live test, the web shield on, and not broken.
  base::Result<bool> IsEnabled() const override;
  rules::Sequence GenerateRules(Protocol p) const override;

 private:
  ConfigPtr cfg_;
};

// The known proxies of the product's static lists.
class IPSetStaticRemoteProxy : public SetEntity {
 public:
  IPSetStaticRemoteProxy(IPSetEntityProviderPtr ipset, ConfigPtr cfg)
      : SetEntity(std::move(ipset)), cfg_(std::move(cfg)) {}
  // As IPSetRemoteProxy, and known-proxies support on.
  base::Result<bool> IsEnabled() const override;
  rules::Sequence GenerateRules(Protocol p) const override;

 private:
  ConfigPtr cfg_;
};

// The rules of both, for a set; the redirect decision is made when the
// sequence runs, and the DNAT rules come in ascending port order.
rules::Sequence RemoteProxyRules(ConfigPtr cfg, std::string set);

}  // namespace tarrowind::common::firewall::ruleset::entity
