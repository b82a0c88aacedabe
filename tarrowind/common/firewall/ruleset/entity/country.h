#pragma once
// The country lists of the database: a blacklisted country's traffic is
// logged and dropped, a whitelisted country's logged and accepted. The
// entity fills the two country chains, one match per listed country, and
// hooks both into INPUT_quorvantel; each country's addresses are in the
// country's kernel set, which the country set kind keeps.
#include <functional>
#include <memory>

#include "tarrowind/common/firewall/ruleset/entity/entity.h"

namespace tarrowind::common::db {
class DB;
}

namespace tarrowind::common::firewall::ruleset::entity {

inline constexpr const char* kWhitelistedCountryLogPrefix = "qutel-whitelisted-country";

class IPSetCountryEntity : public Entity {
 public:
  // The read-write handle to read the country lists through, or null while
  // the database is not open.
  using DBGetter = std::function<std::shared_ptr<db::DB>()>;

  // Reads the process-wide database.
  explicit IPSetCountryEntity(ConfigPtr cfg);
  IPSetCountryEntity(ConfigPtr cfg, DBGetter db);

  base::Result<bool> IsEnabled() const override { return true; }
  // The two jumps, then the country rows' rules, read from the database
  // each time the sequence runs. A row whose code cannot name a set is left
  // out with a warning. A failed read ends the sequence and is reported to
  // the run's error slot: a rule set without its country rules would let
  // blocked countries in.
  rules::Sequence GenerateRules(Protocol p) const override;

 private:
  ConfigPtr cfg_;
  DBGetter db_;
};

}  // namespace tarrowind::common::firewall::ruleset::entity
