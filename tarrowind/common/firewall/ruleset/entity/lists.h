#pragma once
// The allow lists, the block lists and the ignore list in the agent's input
// chains: each entity matches its set by name, so list changes take effect
// without touching a rule. The rules are the same for both families apart
// from the set name.
#include <cstdint>

#include "tarrowind/common/firewall/ruleset/entity/entity.h"

namespace tarrowind::common::firewall::ruleset::entity {

inline constexpr const char* kWhitelistLogPrefix = "qutel-whitelist";

// The set's sources leave INPUT_quorvantel of the filter and nat tables, at
// the entity's priority, logged with prefix "qutel-whitelist".
class AllowListEntity : public SetEntity {
 public:
  rules::Sequence GenerateRules(Protocol p) const override;
  int64_t Priority() const { return priority_; }

 protected:
  AllowListEntity(IPSetEntityProviderPtr ipset, int64_t priority) : SetEntity(std::move(ipset)), priority_(priority) {}

 private:
  int64_t priority_;
};

// The set's sources go to the log-and-drop chain of blocked sources (10).
class DropListEntity : public SetEntity {
 public:
  rules::Sequence GenerateRules(Protocol p) const override;

 protected:
  using SetEntity::SetEntity;
};

// The product's static allow lists other than its own (12).
class IPSetStatic : public AllowListEntity {
 public:
  explicit IPSetStatic(IPSetEntityProviderPtr ipset) : AllowListEntity(std::move(ipset), 12) {}
};
// The product's own static allow list (8).
class IPSetQTELStatic : public AllowListEntity {
 public:
  explicit IPSetQTELStatic(IPSetEntityProviderPtr ipset) : AllowListEntity(std::move(ipset), 8) {}
};
// The host's own addresses (6).
class IPSetWhitelistHostIPs : public AllowListEntity {
 public:
  explicit IPSetWhitelistHostIPs(IPSetEntityProviderPtr ipset) : AllowListEntity(std::move(ipset), 6) {}
};
// The administrator's custom allow list (8).
class IPSetCustomWhitelist : public AllowListEntity {
 public:
  explicit IPSetCustomWhitelist(IPSetEntityProviderPtr ipset) : AllowListEntity(std::move(ipset), 8) {}
};
// The WHITE list (8).
class IPSetWhite : public AllowListEntity {
 public:
  explicit IPSetWhite(IPSetEntityProviderPtr ipset) : AllowListEntity(std::move(ipset), 8) {}
};

// The full-access WHITE list (4): its sources leave INPUT_quorvantel of both
// tables and its destinations leave OUTPUT_quorvantel.
class IPSetWhiteFullAccess : public SetEntity {
 public:
  explicit IPSetWhiteFullAccess(IPSetEntityProviderPtr ipset) : SetEntity(std::move(ipset)) {}
  rules::Sequence GenerateRules(Protocol p) const override;
};

// The BLACK list.
class IPSetBlack : public DropListEntity {
 public:
  explicit IPSetBlack(IPSetEntityProviderPtr ipset) : DropListEntity(std::move(ipset)) {}
};
// The administrator's custom block list.
class IPSetCustomBlacklist : public DropListEntity {
 public:
  explicit IPSetCustomBlacklist(IPSetEntityProviderPtr ipset) : DropListEntity(std::move(ipset)) {}
};

// The ignore list (20, unlogged): after the drop rules, so a blocked source
// stays blocked even when ignored.
class IPSetIgnore : public SetEntity {
 public:
  explicit IPSetIgnore(IPSetEntityProviderPtr ipset) : SetEntity(std::move(ipset)) {}
  rules::Sequence GenerateRules(Protocol p) const override;
};

}  // namespace tarrowind::common::firewall::ruleset::entity
