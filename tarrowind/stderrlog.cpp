#include "tarrowind/stderrlog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tarrowind {

void StderrLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void StderrFatal(std::string_view text) {
  StderrLine(text);
  ExitProcess(1);
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tarrowind
