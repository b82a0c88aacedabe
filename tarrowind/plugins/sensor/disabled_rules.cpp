#include "tarrowind/plugins/sensor/disabled_rules.h"

namespace tarrowind::plugins::sensor {

IsRuleDisabledByUserFn IsRuleDisabledByUser = QueryRuleDisabledByUser;

bool QueryRuleDisabledByUser(const std::shared_ptr<common::db::DB>& ro, const std::string& plugin,
                             const std::string& rule_id, const std::string& domain) {
  if (!ro) return false;
  auto tx = ro->Begin();
  if (!tx) return false;  // destroying an open transaction rolls it back
  int64_t id = 0;
  if (!tx->QueryRow("SELECT id FROM nonresident.disabled_rules WHERE plugin = ? AND rule_id = ? LIMIT 1", plugin,
                    rule_id)
           .Scan(id)) {
    return false;
  }
  int64_t count = 0;
  if (!domain.empty()) {
    if (!tx->QueryRow(
               "SELECT COUNT(*) FROM nonresident.disabled_rules_domains WHERE disabled_rule_id_id = ? AND domain = ?",
               id, domain)
             .Scan(count)) {
      return false;
    }
  }
  if (!tx->Commit()) return false;
  return domain.empty() || count > 0;
}

}  // namespace tarrowind::plugins::sensor
