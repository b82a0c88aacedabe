#pragma once
// The ordered list of the rule set's entities for one configuration. An
// entity's place decides where its rules stand among rules of equal
// priority, so the order is fixed.
#include <vector>

#include "tarrowind/common/firewall/ruleset/config.h"
#include "tarrowind/common/firewall/ruleset/ruleset.h"

namespace tarrowind::common::firewall::ruleset::entity {

// Every entity built anew, each with new set objects of its own; the ones
// that keep the configuration share one copy of `cfg`. Cannot fail.
std::vector<EntityPtr> AllEntities(const Config& cfg);

}  // namespace tarrowind::common::firewall::ruleset::entity
