#pragma once
// Facts about the host firewall that the whole agent shares, gathered once
// by Init at start-up and read afterwards without locks; the enabled IP
// families; and where the outside tools live.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/firewall/protocol.h"

namespace tarrowind::common::firewall {

inline constexpr std::string_view kNoFirewallLoggingMarker = "/etc/sysconfig/quorvantel/no-firewall-logging";

// Whether the nat table can be used per family (absent reads false).
inline std::map<Protocol, bool> NatTableSupported;
// False when the no-firewall-logging marker exists; NFLOG rules need it on.
inline bool FirewallLoggingEnabled = false;
// The merged-configuration reader the rule set reads its sections from.
inline std::shared_ptr<config_reader::ConfigReader> MergedConfigReader;
// The base address of the maker's API, for the public-IP echo.
inline std::string APIBaseURL;

// Gathers the facts above once at start-up; cannot fail.
void Init(std::shared_ptr<config_reader::ConfigReader> merged, const std::string& access_logger_path,
          const std::string& api_url);

// The version the iptables tool reported at Init ("1.4.0" when unknown).
const std::string& IptablesVersion();

// The first existing non-directory of /usr/sbin, /usr/bin, /sbin and /bin,
// else the executable found on PATH, else `name` itself (meaning: not found).
std::string FindExecutable(const std::string& name);

// True without access-logger settings or when they cannot be read; else
// whether the "rules" section names the prefix.
bool RuleLoggingEnabled(const std::string& prefix);
// The NFLOG group of the family in decimal, or empty when the access-logger
// settings are absent or unreadable ("0" when the group is not given).
std::string NFLogGroup(Protocol p);
// IPv4, and IPv6 when the kernel has it enabled.
std::vector<Protocol> GetEnabledVersions();

}  // namespace tarrowind::common::firewall
