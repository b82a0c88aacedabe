/*
 * Gates the program's log on one shared flag, off until SetDebugLog turns it on.
 */
#include "quillgate/log.h"

#include "base/stdlog.h"

namespace quillgate {
namespace {
bool g_debug = false;
}

void SetDebugLog(bool on) { g_debug = on; }
bool DebugLogOn() { return g_debug; }

void LogLine(std::string_view line) {
  if (!g_debug) return;
  base::StdLogLine(line);
}

}  // namespace quillgate
