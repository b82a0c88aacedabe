#pragma once
// Reads the distribution's os-release file: NAME=value lines, values
// optionally in double quotes with shell-style backslash escapes.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarrowind::subsys::osrelease {

using OSRelease = std::map<std::string, std::string>;

// Fails when the file cannot be opened or holds a line of 64 KiB or more.
base::Result<OSRelease> ReadOSRelease(const std::string& path);

// One line as a name and its unquoted, unescaped value; none for a line that
// is no assignment of an upper-case name of at least two characters.
std::optional<std::pair<std::string, std::string>> parseLine(std::string_view line);

}  // namespace tarrowind::subsys::osrelease
