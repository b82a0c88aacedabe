#pragma once
// Guards for YAML that others write. A parsed document shares the node of an
// anchor among all its aliases, so a small file can stand for a tree of
// gigabytes (or a cycle) that any walk or decode would expand.
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace YAML {
class Node;
}

namespace base::yamlsafe {

// Fails with "yaml: document expands to more than <budget> bytes" when the
// tree, with every alias expanded, holds more than `budget` nodes and scalar
// bytes together. Stops walking as soon as the budget is spent, so the cost
// is bounded by the budget, cycles included.
Status CheckExpansion(const YAML::Node& root, size_t budget);

// A boolean as the product's YAML decoder takes it: a plain (unquoted, untagged)
// scalar true/True/TRUE/yes/Yes/YES/on/On/ON or their false counterparts.
// Anything else, a quoted "true" included, is no boolean.
std::optional<bool> PlainBool(const YAML::Node& n);

}  // namespace base::yamlsafe
