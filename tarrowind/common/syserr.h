#pragma once
#include <string>

namespace tarrowind::common {

// A system error number as the product's messages print it, lower-case
// first: "no such file or directory".
std::string ErrnoText(int err);
// The same for a signal: "killed", "terminated".
std::string SignalText(int sig);

}  // namespace tarrowind::common
