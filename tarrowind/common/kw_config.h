#pragma once
// Values of "key=value" files written by the control panels.
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarrowind::common {

// The value of the first line whose part before the first `sep` is `key`
// (both sides trimmed; blank lines and lines starting with "#" or "//"
// skipped), with surrounding single and double quotes removed.
base::Result<std::string> ReadValueFromKWConfig(const std::string& path, std::string_view key,
                                                std::string_view sep);

}  // namespace tarrowind::common
