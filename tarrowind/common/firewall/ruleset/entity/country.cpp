/*
 * Hands the firewall rules for the listed countries one at a time to a consumer, whose false
 * return ends the run at once. The two jumps go out before the database is asked for, so a
 * consumer that stops there costs no query. Each usable row then becomes one rule in the blacklist
 * chain, or an ACCEPT with an optional log rule before it in the whitelist chain.
 */
#include "tarrowind/common/firewall/ruleset/entity/country.h"

#include "base/context.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/dbquery/dbquery.h"
#include "tarrowind/common/firewall/ruledef.h"
#include "tarrowind/common/firewall/rules/generators.h"
#include "tarrowind/common/ipset/model/filesets.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::firewall::ruleset::entity {

using rules::FirewallRule;
using rules::NewFirewallRule;

// The lambda looks the handle up at each run, so the entity may be built before the database is
// open.
IPSetCountryEntity::IPSetCountryEntity(ConfigPtr cfg)
    : IPSetCountryEntity(std::move(cfg), [] { return db::Instance().RW(); }) {}

IPSetCountryEntity::IPSetCountryEntity(ConfigPtr cfg, DBGetter db) : cfg_(std::move(cfg)), db_(std::move(db)) {}

rules::Sequence IPSetCountryEntity::GenerateRules(Protocol p) const {
  // Captures copies and not this, so the sequence may outlive the entity.
  return [getter = db_, p](const rules::Consumer& yield) {
    if (!yield(NewFirewallRule({"-j", rules::kCountryBlacklistChain}).WithPriority(10))) return;
    if (!yield(NewFirewallRule({"-j", rules::kCountryWhitelistChain}).WithPriority(8))) return;

    const std::shared_ptr<db::DB> handle = getter ? getter() : nullptr;
    if (!handle) return;
    auto rows = dbquery::New(*handle).ListCountryCodes(base::Context::Background());
    if (!rows) {
      base::Error e = base::Errorf("IPSetCountryEntity: failed to fetch countries: {}", rows.error());
      logger::S()->Error(e.Message());
      rules::ReportError(std::move(e));
      return;
    }

    // The running priority keeps the rows' order in each country chain and a
    // country's log rule right before its ACCEPT.
    int64_t n = 0;
    // One counter serves both chains: with logging on, US in BLACK, DE in WHITE and FR in BLACK
    // get 0, then 1 and 2, then 3. The gaps do no harm, as the numbers only order rules within a
    // chain.
    for (const auto& row : *rows) {
      // The set kind refuses the same codes, so no rule names a set that
      // cannot exist; one bad row must not fail the whole batch.
      auto single = ipset::model::NewIPSetCountrySingle(row.Code);
      if (!single) {
        logger::S()->Warnf("IPSetCountryEntity: skipping country: {}", single.error());
        continue;
      }
      const std::string set = (*single)->GetName(p);
      // The comparison is exact, so any other list name, even black in lower case, goes to the
      // whitelist chain.
      if (row.Listname == "BLACK") {
        if (!yield(FirewallRule{.Rule = IPSetRule(set, rules::kLogBlacklistCountryChain),
                                .Table = "filter",
                                .Chain = rules::kCountryBlacklistChain,
                                .Priority = n++}))
          return;
        continue;
      }
      // An empty group means no log rule; the ACCEPT then takes the number it would have had.
      if (const std::string group = rules::LoggingGroup(p, kWhitelistedCountryLogPrefix); !group.empty())
        if (!yield(FirewallRule{.Rule = rules::SetLogRuleWords(set, group, kWhitelistedCountryLogPrefix),
                                .Table = "filter",
                                .Chain = rules::kCountryWhitelistChain,
                                .Priority = n++}))
          return;
      if (!yield(FirewallRule{.Rule = IPSetRule(set, "ACCEPT"),
                              .Table = "filter",
                              .Chain = rules::kCountryWhitelistChain,
                              .Priority = n++}))
        return;
    }
  };
}

}  // namespace tarrowind::common::firewall::ruleset::entity
