/*
 * Gives the system's text for an errno or signal number with its first letter lowered: ENOENT
 * becomes "no such file or directory".
 */
#include "tarrowind/common/syserr.h"

#include <cctype>
#include <cstring>

namespace tarrowind::common {
namespace {

std::string LowerFirst(std::string s) {
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }
std::string SignalText(int sig) { return LowerFirst(strsignal(sig)); }

}  // namespace tarrowind::common
