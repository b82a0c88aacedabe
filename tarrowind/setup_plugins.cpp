#include "tarrowind/setup_plugins.h"

#include "tarrowind/common/os.h"
#include "tarrowind/plugins/configwatcher/configwatcher.h"

namespace tarrowind {

bool FirewallEnabled() { return !common::IsExists(kFirewallDisabledMarker); }

base::Result<std::vector<std::shared_ptr<plugins::Plugin>>> SetupPlugins(const PluginInputs& in) {
  const auto& cfg = *in.cfg;
  std::vector<std::shared_ptr<plugins::Plugin>> list;

  const auto& cw = *cfg.ConfigWatcherConfig;
  auto watcher = plugins::configwatcher::New(cw.Delay, cw.AppConfDir, cw.SystemConfDirName, cw.LocalConfFileName,
                                             in.agentComm);
  if (!watcher) return base::Fail(base::Errorf("failed to create configwatcher plugin: {}", watcher.error()));

  list.push_back(*watcher);

  if (!FirewallEnabled()) return list;
  return list;
}

}  // namespace tarrowind
