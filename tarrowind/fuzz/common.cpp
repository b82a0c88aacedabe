/*
 * Makes /dev/null the logger's one file path, so log lines are discarded.
 */
#include "tarrowind/fuzz/common.h"

#include "tarrowind/logger/logger.h"

namespace tarrowind::fuzz {

void QuietLogs() {
  logger::Settings s;
  s.log_file_paths = {"/dev/null"};
  (void)logger::Configure(s);
}

}  // namespace tarrowind::fuzz
