/*
 * Builds the list of ports to redirect from three sources: the web ports, the merged configuration
 * and the control panel. Init stores the reader and the integration path under a mutex, and each
 * request works on its own copy of them. Before Init there is no reader, so the configuration adds
 * no ports and the default integration path is used. The redirect map and the broken marker do not
 * depend on that state.
 */
#include "tarrowind/subsys/calvernet/calvernet.h"

#include <mutex>
#include <set>

#include "tarrowind/common/cache/coraza/coraza.h"
#include "tarrowind/common/config_reader/config_reader.h"
#include "tarrowind/common/os.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::subsys::calvernet {
namespace {

struct State {
  std::shared_ptr<common::config_reader::ConfigReader> reader;
  std::string integration_path{common::kIntegrationConfigPath};
};

std::mutex g_mu;
State g_state;

// Copies under the lock so that the slower file reads run without it. The copied pointer keeps the
// reader alive even if Init replaces it meanwhile.
State Current() {
  std::lock_guard lk(g_mu);
  return g_state;
}

// The web server's own requests are filtered elsewhere, so 80 and 443 stay
// with it.
bool WebPortsFilteredElsewhere(calvernet_mode::Mode mode, const std::string& integration_path) {
  // One true condition is enough. This holds back only the default 80 and 443: a port 80 listed in
  // WEB_SERVICES is still added by the caller.
  return mode == calvernet_mode::Mode::Apache || common::cache::coraza::IsForceUseCoraza(integration_path) ||
         common::IsTolvanhexHybrid(integration_path) || common::IsVerandaFrontEnabled() ||
         common::FeatureFlagEnabled(common::kFlagCorazaForCPanelApache);
}

}  // namespace

void Init(std::shared_ptr<common::config_reader::ConfigReader> reader, std::string integration_config_path) {
  std::lock_guard lk(g_mu);
  g_state.reader = std::move(reader);
  g_state.integration_path = std::move(integration_config_path);
}

bool ExpectsTraffic() { return !common::IsExists(std::string(kBrokenMarker)); }

// A redirected port need not have an entry here: WEB_SERVICES may name 8080, for example, which
// this map lacks.
std::map<common::Port, common::Port> PortRedirectMap() {
  return {
      {80, 52224},   {443, 52223},  {2082, 52230}, {2083, 52229}, {2086, 52228}, {2087, 52227},
      {2095, 52232}, {2096, 52231}, {2222, 52235}, {8443, 52233}, {8880, 52234},
  };
}

std::vector<common::Port> RedirectedToCalvernetPorts(calvernet_mode::Mode mode) {
  auto state = Current();
  // The set drops duplicates between the sources and gives the ascending order of the result.
  std::set<common::Port> ports;
  if (!WebPortsFilteredElsewhere(mode, state.integration_path)) ports.insert({80, 443});
  if (state.reader) {
    // A section that cannot be read adds nothing; the other sources still count.
    if (auto web = state.reader->GetSection<common::config_reader::WebServices>("WEB_SERVICES")) {
      // These ports end up in firewall rules: only real port numbers go on.
      for (const auto* list : {&web->HttpPorts, &web->HttpsPorts})
        for (int p : *list) {
          // Checked while the value is still an int, before the cast to the port type: 0 and 70000
          // are skipped with a warning, 81 goes on.
          if (p >= 1 && p <= 65535)
            ports.insert(static_cast<common::Port>(p));
          else
            logger::S()->Warnf("Ignoring port {} of section WEB_SERVICES: not a port number", p);
        }
    }
  }
  // The panel's ports are added in each mode, even when 80 and 443 are left out.
  for (auto p : common::PanelHTTPPorts()) ports.insert(p);
  for (auto p : common::PanelHTTPSPorts()) ports.insert(p);
  return {ports.begin(), ports.end()};
}

}  // namespace tarrowind::subsys::calvernet
