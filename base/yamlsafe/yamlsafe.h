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
// text's tree, with every alias expanded, holds more than `budget` nodes and
// scalar bytes together, and when an alias lies inside its own anchor (a
// cycle). One pass over the text, before it is loaded; malformed text passes,
// for the loader to report.
Status CheckExpansion(const std::string& text, size_t budget);

// A boolean as the product's YAML decoder takes it: a plain (unquoted, untagged)
// scalar true/True/TRUE/yes/Yes/YES/on/On/ON or their false counterparts.
// Anything else, a quoted "true" included, is no boolean.
std::optional<bool> PlainBool(const YAML::Node& n);

}  // namespace base::yamlsafe
