/*
 * Gives back an empty entity list whatever configuration it gets; the argument is not read.
 */
#include "tarrowind/common/firewall/entity/all_entities.h"

namespace tarrowind::common::firewall::entity {

std::vector<ruleset::EntityPtr> AllEntities(const ruleset::Config& cfg) {
  (void)cfg;
  std::vector<ruleset::EntityPtr> out;
  return out;
}

}  // namespace tarrowind::common::firewall::entity
