/*
 * Answers small questions about the host from lstat, /etc/os-release and /sys/module.
 */
#include "tarrowind/common/firewall/oshelpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace tarrowind::common::firewall {

// ENOENT alone means absent: a dangling symlink or a path that can't be examined counts as
// existing.
bool IsExists(const std::string& path) {
  struct stat st {};
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

base::Result<bool> IsDebianLike() {
  std::ifstream f("/etc/os-release");
  std::string line;
  // The first ID= line decides. ID_LIKE= does not match, so ID=linuxmint gives false.
  while (std::getline(f, line))
    if (line.starts_with("ID="))
      return line.find("debian") != std::string::npos || line.find("ubuntu") != std::string::npos;
  return base::Fail("cannot get os-release ID");
}

base::Result<std::string> GetKernelModuleParameter(const std::string& module, const std::string& param) {
  std::ifstream f("/sys/module/" + module + "/parameters/" + param);
  if (!f) return base::Fail("open failed");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  size_t b = s.find_first_not_of(" \n");
  // A value of blanks alone becomes an empty string, not a failure.
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \n") - b + 1);
}

}  // namespace tarrowind::common::firewall
