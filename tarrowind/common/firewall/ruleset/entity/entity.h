#pragma once
// What the rule-set entities share: the set provider an entity wraps, and
// the base of an entity that stands for one kernel set.
#include <memory>
#include <string>

#include "base/error.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/firewall/ruleset/config.h"
#include "tarrowind/common/firewall/ruleset/ruleset.h"

namespace tarrowind::common::firewall::ruleset::entity {

using ConfigPtr = std::shared_ptr<const Config>;

// What an entity needs of the set it wraps.
class IPSetEntityProvider {
 public:
  virtual ~IPSetEntityProvider() = default;
  // The kernel set's name for the family.
  virtual std::string GetName(Protocol p) const = 0;
  // Whether the set is wanted now.
  virtual base::Result<bool> IsEnabled() const = 0;
};
using IPSetEntityProviderPtr = std::shared_ptr<const IPSetEntityProvider>;

// Any set kind with GetName (protocol) and IsEnabled () serves as provider.
template <class Kind>
class KindProvider : public IPSetEntityProvider {
 public:
  explicit KindProvider(std::shared_ptr<Kind> kind) : kind_(std::move(kind)) {}
  std::string GetName(Protocol p) const override { return kind_->GetName(p); }
  base::Result<bool> IsEnabled() const override { return kind_->IsEnabled(); }

 private:
  std::shared_ptr<Kind> kind_;
};

template <class Kind>
IPSetEntityProviderPtr ProviderOf(std::shared_ptr<Kind> kind) {
  return std::make_shared<KindProvider<Kind>>(std::move(kind));
}

// An entity of one kernel set: the set's name and test are the provider's.
class SetEntity : public Entity {
 public:
  std::string GetIPSetName(Protocol p) const override { return ipset_->GetName(p); }
  base::Result<bool> IsEnabled() const override { return ipset_->IsEnabled(); }

 protected:
  explicit SetEntity(IPSetEntityProviderPtr ipset) : ipset_(std::move(ipset)) {}
  IPSetEntityProviderPtr ipset_;
};

}  // namespace tarrowind::common::firewall::ruleset::entity
