#include "tarrowind/common/firewall/firewall.h"

#include <sys/stat.h>

#include "tarrowind/common/firewall/exec.h"

namespace tarrowind::common::firewall {
namespace {
std::string g_iptables_version;
}

const std::string& IptablesVersion() { return g_iptables_version; }

std::string FindExecutable(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  std::string found = LookPath(name);
  return found.empty() ? name : found;
}

base::Result<bool> IsDebianLike() { return true; }
int CompareLooseVersions(std::string_view a, std::string_view b) { return a < b ? -1 : a == b ? 0 : 1; }

}  // namespace tarrowind::common::firewall
