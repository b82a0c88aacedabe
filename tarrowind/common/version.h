#pragma once
#include <string_view>

namespace tarrowind::common {

// Orders program version texts: -1 when a is older than b, 0 when equal, 1
// when newer. Parts are runs of letters or digits; numeric parts compare as
// numbers, others character by character with digits above letters.
int CompareLooseVersions(std::string_view a, std::string_view b);

}  // namespace tarrowind::common
