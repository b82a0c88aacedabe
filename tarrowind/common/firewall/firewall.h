#pragma once
// Facts about the host firewall that the whole agent shares, gathered once
// by Init at start-up and read afterwards without locks; the enabled IP
// families; and where the outside tools live.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/firewall/protocol.h"

namespace tarrowind::common::firewall {

// Whether the nat table can be used per family (absent reads false).
inline std::map<Protocol, bool> NatTableSupported;
// False when the no-firewall-logging marker exists; NFLOG rules need it on.
inline bool FirewallLoggingEnabled = false;
// The base address of the maker's API, for the public-IP echo.
inline std::string APIBaseURL;

// The version the iptables tool reported at Init ("1.4.0" when unknown).
const std::string& IptablesVersion();

// The first existing non-directory of /usr/sbin, /usr/bin, /sbin and /bin,
// else the executable found on PATH, else `name` itself (meaning: not found).
std::string FindExecutable(const std::string& name);

// Temporary until the host helpers land.
base::Result<bool> IsDebianLike();
int CompareLooseVersions(std::string_view a, std::string_view b);

}  // namespace tarrowind::common::firewall
