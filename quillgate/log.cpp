#include "quillgate/log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace quillgate {
namespace {
bool g_debug = false;
}

void SetDebugLog(bool on) { g_debug = on; }
bool DebugLogOn() { return g_debug; }

void LogLine(std::string_view line) {
  if (!g_debug) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out = stamp;
  out.append(line);
  if (out.back() != '\n') out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quillgate
