#include "tarrowind/common/firewall/ruleset/config.h"

#include <fmt/format.h>

#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruledef.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/subsys/calvernet/calvernet.h"

namespace tarrowind::common::firewall::ruleset {
namespace {

namespace cr = config_reader;
namespace calvernet = subsys::calvernet;
namespace calvernet_mode = subsys::calvernet_mode;

// A name that would not survive as rule words is dropped here, before any
// rule is built of it: one bad entry must not fail the whole restore batch.
bool UsableInterface(const std::string& key, const std::string& name, bool in_skip_list) {
  // "-i +" matches every interface; in the skip list it would accept all
  // input ahead of every other rule of the agent.
  bool ok = ValidInterfaceName(name) && !(in_skip_list && name == "+");
  if (!ok)
    logger::S()->Errorf("Skipping {} of section NETWORK_INTERFACE: Network interface \"{}\" is not valid!", key,
                        name);
  return ok;
}

void ReadCalvernetPorts(Config& cfg, calvernet_mode::Mode mode) {
  cfg.CalvernetMode = mode;
  cfg.RedirectMap = calvernet::PortRedirectMap();
  cfg.ModulePorts = calvernet_mode::ModuleBasedPorts();
  for (Port p : calvernet::RedirectedToCalvernetPorts(mode))
    if (cfg.RedirectMap.contains(p)) cfg.DestPorts.insert(p);
  if (GetHostingPanel() == Panel::cPanel)
    for (Port p : PanelCalvernetProtectedPorts())
      if (auto it = cfg.RedirectMap.find(p); it != cfg.RedirectMap.end()) cfg.PanelPorts[p] = it->second;
  std::set<Port> targets;
  for (Port p : cfg.DestPorts) targets.insert(cfg.RedirectMap.at(p));
  cfg.CalvernetDestPorts.assign(targets.begin(), targets.end());
}

}  // namespace

std::string PortBlockingIPSetInfo::ResolveName(Protocol p) const {
  if (IsNetworkIP) return fmt::format("qtel.{}.ports-ips-{}", p.AsIPSetNamePart(), Proto);
  return fmt::format("qtel.{}.{}-ports-{}", p.AsIPSetNamePart(), Direction, Proto);
}

Config::Config() : CalvernetExpectsTraffic(calvernet::ExpectsTraffic) {}

Config& Config::WithCalvernetEnabled(bool v) {
  CalvernetEnabled = v;
  return *this;
}
Config& Config::WithSplashScreenEnabled(bool v) {
  SplashScreenEnabled = v;
  return *this;
}
Config& Config::WithPanelProtection(bool v) {
  PanelProtection = v;
  return *this;
}
Config& Config::WithKnownProxiesSupport(bool v) {
  KnownProxiesSupport = v;
  return *this;
}
Config& Config::WithCalvernetExpectsTraffic(bool v) {
  CalvernetExpectsTraffic = [v] { return v; };
  return *this;
}

namespace {

// With `as_far_as_readable`, a part that cannot be read is left unset and
// the rest still read; otherwise the first failure ends the reading.
StartConfig ReadRuleSetConfig(bool as_far_as_readable) {
  StartConfig out;
  Config& cfg = out.cfg;
  const std::shared_ptr<cr::ConfigReader> reader = MergedConfigReader;
  if (!reader) {
    out.err = base::Error("merged config reader not initialized");
    return out;
  }
  // A file cut short or unreadable while the agent runs reads as the
  // settings that read last (the reader's rule): the live rules stay.
  // True when the reading goes on after the failure.
  auto failed = [&](base::Error e) {
    if (!out.err) out.err = std::move(e);
    return as_far_as_readable;
  };

  if (auto cn = reader->GetSection<cr::CalverNet>("CALVERNET")) {
    cfg.CalvernetEnabled = cn->Enable;
    cfg.SplashScreenEnabled = cn->SplashScreen;
    cfg.PanelProtection = cn->PanelProtection;
    cfg.KnownProxiesSupport = cn->KnownProxiesSupport;
  } else if (!failed(base::Errorf("reading CALVERNET config: {}", cn.error()))) {
    return out;
  }

  if (auto mode = calvernet_mode::Get()) {
    ReadCalvernetPorts(cfg, *mode);
  } else if (!failed(base::Errorf("reading calvernet mode: {}", mode.error()))) {
    return out;
  }

  // Read as no port blocking, a FIREWALL section with one bad key would take
  // every port-blocking rule away: the caller keeps the rules it has instead.
  if (auto fw = reader->GetSection<cr::Firewall>("FIREWALL")) {
    cfg.PortBlockingMode = fw->PortBlockingMode;
    if (cfg.PortBlockingMode == "DENY" && !ipset::model::IsCSFCoopStrategy()) {
      cfg.InputPortBlockingIPSets = {{"input", "tcp", false}, {"input", "udp", false}, {"", "tcp", true},
                                     {"", "udp", true}};
      cfg.OutputPortBlockingIPSets = {{"output", "tcp", false}, {"output", "udp", false}};
    }
  } else if (!failed(base::Errorf("reading FIREWALL config: {}", fw.error()))) {
    return out;
  }

  auto dos = reader->GetSection<cr::Dos>("DOS");
  auto edos = reader->GetSection<cr::EnhancedDos>("ENHANCED_DOS");
  cfg.DOSEnabled = (dos && dos->Enabled) || (edos && edos->Enabled);

  if (auto ni = reader->GetSection<cr::NetworkInterface>("NETWORK_INTERFACE")) {
    // An empty name is the same as none: the jumps then take every interface.
    if (ni->EthDevice && !ni->EthDevice->empty() && UsableInterface("eth_device", *ni->EthDevice, false))
      cfg.EthDevice = *ni->EthDevice;
    if (ni->Eth6Device && !ni->Eth6Device->empty() && UsableInterface("eth6_device", *ni->Eth6Device, false))
      cfg.Eth6Device = *ni->Eth6Device;
    for (const auto& dev : ni->EthDeviceSkip)
      if (UsableInterface("eth_device_skip", dev, true)) cfg.SkipDevices.push_back(dev);
  }
  return out;
}

}  // namespace

base::Result<Config> ConfigFromMergedConfig(const base::Context&) {
  auto r = ReadRuleSetConfig(false);
  if (r.err) return base::Fail(std::move(*r.err));
  return std::move(r.cfg);
}

StartConfig ConfigFromMergedConfigAsFarAsReadable(const base::Context&) { return ReadRuleSetConfig(true); }

}  // namespace tarrowind::common::firewall::ruleset
