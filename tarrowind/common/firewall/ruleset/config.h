#pragma once
// Every setting that decides which rules the agent's rule set holds, taken
// from the merged configuration, the web shield's mode file and the firewall
// strategy. A Config is not changed once handed on; only its traffic probe
// looks at the host again on each use.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tarrowind/common/firewall/protocol.h"
#include "tarrowind/common/panel.h"
#include "tarrowind/subsys/calvernet_mode/calvernet_mode.h"

namespace tarrowind::common::firewall::ruleset {

// One kernel set of deny-mode port blocking.
struct PortBlockingIPSetInfo {
  std::string Direction;  // "input" or "output"; empty for a network set
  std::string Proto;      // "tcp" or "udp"
  bool IsNetworkIP = false;

  // "qtel.<family>.<direction>-ports-<proto>", or for a network set
  // "qtel.<family>.ports-ips-<proto>".
  std::string ResolveName(Protocol p) const;
  friend bool operator==(const PortBlockingIPSetInfo&, const PortBlockingIPSetInfo&) = default;
};

struct Config {
  bool CalvernetEnabled = false;
  // Asked anew at each use: the web shield may break or recover at any time.
  std::function<bool()> CalvernetExpectsTraffic;
  bool SplashScreenEnabled = false;
  bool PanelProtection = false;
  bool KnownProxiesSupport = false;
  subsys::calvernet_mode::Mode CalvernetMode = subsys::calvernet_mode::Mode::Standalone;
  // Service port -> the web-shield port that serves it.
  std::map<Port, Port> RedirectMap;
  // The redirected ports of this host that the map knows.
  std::set<Port> DestPorts;
  std::set<Port> ModulePorts;
  // The control panel's own ports that go to the web shield (cPanel only).
  std::map<Port, Port> PanelPorts;
  // As written: only "ALLOW" and "DENY" mean something.
  std::string PortBlockingMode;
  std::vector<PortBlockingIPSetInfo> InputPortBlockingIPSets;
  std::vector<PortBlockingIPSetInfo> OutputPortBlockingIPSets;
  // The web-shield ports of DestPorts, ascending, each once.
  std::vector<Port> CalvernetDestPorts;
  bool DOSEnabled = false;
  // Interfaces of the IPv4 and IPv6 input jumps; empty means every one.
  std::string EthDevice;
  std::string Eth6Device;
  // Interfaces whose input is accepted without further checks.
  std::vector<std::string> SkipDevices;

  Config();

  // For building a Config by hand; each changes this one and returns it.
  Config& WithCalvernetEnabled(bool v);
  Config& WithSplashScreenEnabled(bool v);
  Config& WithPanelProtection(bool v);
  Config& WithKnownProxiesSupport(bool v);
  // Replaces the probe by one that always gives `v`.
  Config& WithCalvernetExpectsTraffic(bool v);
};

// Builds a Config from the merged-configuration reader that firewall::Init
// stored. Fails without a reader, when section CALVERNET or FIREWALL cannot
// be read, naming it, or when the web shield's mode cannot; the other
// sections only leave their fields unset. Interface names the kernel would refuse are left out with an
// error in the log.
base::Result<Config> ConfigFromMergedConfig(const base::Context& ctx);

// The same for a start, which must not end over a section written wrong:
// what cannot be read leaves its part unset (an unreadable FIREWALL: no port
// blocking) and the first such failure comes back beside the Config.
struct StartConfig {
  Config cfg;
  std::optional<base::Error> err;
};
StartConfig ConfigFromMergedConfigAsFarAsReadable(const base::Context& ctx);

}  // namespace tarrowind::common::firewall::ruleset
