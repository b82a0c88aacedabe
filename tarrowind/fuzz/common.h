#pragma once
// What the agent's fuzz targets share beside base/fuzz.
#include <string>

namespace tarrowind::fuzz {

// Sends the agent's log nowhere: the readers warn about every odd input,
// and a run should measure the readers, not the log.
void QuietLogs();

}  // namespace tarrowind::fuzz
