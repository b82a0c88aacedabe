#pragma once
// What the sensors share: the administrator's own disabled rules, kept in
// the database per plugin, rule and (optionally) domain.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tarrowind/common/db/sql.h"

namespace tarrowind::plugins::sensor {

using IsRuleDisabledByUserFn =
    std::function<bool(const std::shared_ptr<common::db::DB>& ro, const std::string& plugin,
                       const std::string& rule_id, const std::string& domain)>;

// True when the user disabled `rule_id` of `plugin`: for an empty domain
// when the rule is listed at all, else when it is listed for that domain.
// Every database failure answers false, so a fault never hides a detection.
// The domain comes from the attacker's Host header: it only ever travels as
// a bound parameter. Answers are kept until another connection commits to
// the database file. Replaceable, for tests of its callers.
extern IsRuleDisabledByUserFn IsRuleDisabledByUser;

// While one lives on a thread, the answers of IsRuleDisabledByUser there
// stand on the tables as they were at its first question: a sensor that
// takes a burst of records asks whether the tables changed once for the
// burst, not once per record. A change committed meanwhile counts from the
// next burst.
class DisabledByUserPin {
 public:
  explicit DisabledByUserPin(const std::shared_ptr<common::db::DB>& ro);
  ~DisabledByUserPin();
  DisabledByUserPin(const DisabledByUserPin&) = delete;
  DisabledByUserPin& operator=(const DisabledByUserPin&) = delete;

 private:
  const void* prevDb_;
  uint64_t prevResets_;
  int64_t prevVersion_;
  bool prevRead_;
};

// The same question asked of the database every time.
bool QueryRuleDisabledByUser(const std::shared_ptr<common::db::DB>& ro, const std::string& plugin,
                             const std::string& rule_id, const std::string& domain);

}  // namespace tarrowind::plugins::sensor
