#pragma once
// The entities of port blocking. In ALLOW mode every blocked row of the
// database closes its port to all but the addresses of its per-port set; in
// DENY mode the input and output chains let through only loopback, the
// listed ICMP types, tracked connections and what the deny-mode sets open.
#include <string>

#include "tarrowind/common/firewall/ruleset/ruleset.h"

namespace tarrowind::common::db {
class Database;
}

namespace tarrowind::common::firewall::ruleset::entity {

// The blocked rows' port rules in INPUT_quorvantel_bp and the jump there;
// enabled while PortBlockingMode is "ALLOW". The rows are read at every run
// of the sequence.
class IPSetPortEntity : public Entity {
 public:
  // `database`: the rows come from its read-write handle; without one only
  // the jump is made.
  IPSetPortEntity(Config cfg, db::Database* database);
  rules::Sequence GenerateRules(Protocol p) const override;
  base::Result<bool> IsEnabled() const override;

 private:
  Config cfg_;
  db::Database* db_;
};

// Holds the per-port sets' place in the entity list; makes no rule.
class IPSetIgnoredByPortEntity : public Entity {
 public:
  explicit IPSetIgnoredByPortEntity(Config cfg) : cfg_(std::move(cfg)) {}
  rules::Sequence GenerateRules(Protocol) const override { return rules::Empty(); }
  base::Result<bool> IsEnabled() const override;

 private:
  Config cfg_;
};

// The deny-mode chain of incoming traffic and the jump from INPUT_quorvantel.
class InputPortBlockingDenyModeIPSet : public Entity {
 public:
  explicit InputPortBlockingDenyModeIPSet(Config cfg) : cfg_(std::move(cfg)) {}
  rules::Sequence GenerateRules(Protocol p) const override;
  base::Result<bool> IsEnabled() const override;

 private:
  Config cfg_;
};

// The deny-mode chain of outgoing traffic and the jump from OUTPUT_quorvantel.
class OutputPortBlockingDenyModeIPSet : public Entity {
 public:
  explicit OutputPortBlockingDenyModeIPSet(Config cfg) : cfg_(std::move(cfg)) {}
  rules::Sequence GenerateRules(Protocol p) const override;
  base::Result<bool> IsEnabled() const override;

 private:
  Config cfg_;
};

// Over the process-wide database.
EntityPtr NewIPSetPortEntity(const Config& cfg);
EntityPtr NewIPSetIgnoredByPortEntity(const Config& cfg);
EntityPtr NewInputPortBlockingDenyModeIPSet(const Config& cfg);
EntityPtr NewOutputPortBlockingDenyModeIPSet(const Config& cfg);

}  // namespace tarrowind::common::firewall::ruleset::entity
