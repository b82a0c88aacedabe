/*
 * Fills the shared firewall facts at start-up and answers questions from them. Init must run
 * first: it reads the tool's version, derives IPv6 nat support from it and opens the access-logger
 * reader. Until then the version is empty, rule logging counts as enabled and the NFLOG group is
 * empty. The access-logger sections are fetched again on each call.
 */
#include "tarrowind/common/firewall/firewall.h"

#include <sys/stat.h>

#include "tarrowind/common/command.h"
#include "tarrowind/common/firewall/exec.h"
#include "tarrowind/common/abfs.h"
#include "tarrowind/common/os.h"
#include "tarrowind/common/version.h"

namespace tarrowind::common::firewall {
namespace {

std::string g_iptables_version;
std::shared_ptr<config_reader::ConfigReader> g_access_logger_reader;

std::string ReadIptablesVersion() {
  ExecRequest req;
  req.program = FindExecutable("iptables");
  req.args = {"-V"};
  req.combine_output = false;
  ExecResult r = Exec(req);
  // This fallback sorts below 1.4.18, so Init leaves IPv6 nat off when the tool cannot be run.
  if (!r.Ok()) return "1.4.0";
  size_t v = r.out.find('v');
  if (v == std::string::npos) return "1.4.0";
  std::string_view second(r.out);
  second = second.substr(v + 1);
  // Keeps what lies between the first "v" and the next, or the end: "iptables v1.8.7
  // (nf_tables)\n" gives "1.8.7 (nf_tables)" once trimmed.
  second = second.substr(0, second.find('v'));
  const char* ws = " \t\n\r\v\f";
  size_t b = second.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(second.substr(b, second.find_last_not_of(ws) - b + 1));
}

}  // namespace

const std::string& IptablesVersion() { return g_iptables_version; }

void Init(std::shared_ptr<config_reader::ConfigReader> merged, const std::string& access_logger_path,
          const std::string& api_url) {
  g_iptables_version = ReadIptablesVersion();
  // Needs the version stored just above: 1.4.17 gives false for IPv6, 1.4.18 gives true.
  NatTableSupported = {{IPv4, true}, {IPv6, CompareLooseVersions(g_iptables_version, "1.4.18") >= 0}};
  FirewallLoggingEnabled = !IsExists(std::string(kNoFirewallLoggingMarker));
  MergedConfigReader = std::move(merged);
  // The access logger empties or removes its file to switch logging off or
  // when it is uninstalled: its file is taken as it is, unlike the merged one.
  g_access_logger_reader = config_reader::NewConfigReader(access_logger_path, config_reader::ReadMode::kFollowTheFile);
  APIBaseURL = api_url;
}

std::string FindExecutable(const std::string& name) {
  // The fixed directories come before PATH, so a tool is found even when PATH lacks the sbin
  // directories.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  auto found = common::LookPath(name);
  return found ? *found : name;
}

bool RuleLoggingEnabled(const std::string& prefix) {
  if (!g_access_logger_reader) return true;
  auto rules = g_access_logger_reader->GetSection<config_reader::Rules>("rules");
  if (!rules) return true;
  // Only the presence of the prefix counts, not what is stored under it.
  return rules->contains(prefix);
}

std::string NFLogGroup(Protocol p) {
  if (!g_access_logger_reader) return "";
  auto groups = g_access_logger_reader->GetSection<config_reader::NFlogGroups>("groups");
  if (!groups) return "";
  if (p == IPv4) return std::to_string(groups->IPv4);
  if (p == IPv6) return std::to_string(groups->IPv6);
  UnsupportedProtocol(p);
}

std::vector<Protocol> GetEnabledVersions() {
  std::vector<Protocol> out{IPv4};
  auto v = ABFS().GetKernelModuleParameter("ipv6", "disable");
  // IPv6 needs a definite "0"; an unreadable parameter leaves IPv4 alone.
  if (v && *v == "0") out.push_back(IPv6);
  return out;
}

}  // namespace tarrowind::common::firewall
