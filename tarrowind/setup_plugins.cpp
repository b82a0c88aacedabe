#include "tarrowind/setup_plugins.h"

#include "tarrowind/common/db/db.h"
#include "tarrowind/common/os.h"
#include "tarrowind/plugins/configwatcher/configwatcher.h"
#include "tarrowind/plugins/feature_flags/feature_flags.h"
#include "tarrowind/plugins/sensor/calvernet/calvernet.h"
#include "tarrowind/plugins/sensor/cphulk/cphulk.h"
#include "tarrowind/plugins/sensor/dos_detector/dos_detector.h"
#include "tarrowind/plugins/sensor/generic/generic.h"
#include "tarrowind/plugins/sensor/modsec/modsec.h"
#include "tarrowind/plugins/sensor/ossec/ossec.h"

namespace tarrowind {

bool FirewallEnabled() { return !common::IsExists(kFirewallDisabledMarker); }

base::Result<std::vector<std::shared_ptr<plugins::Plugin>>> SetupPlugins(const PluginInputs& in) {
  const auto& cfg = *in.cfg;
  const auto& sensors = *cfg.SensorConfig;
  const auto ro = common::db::Instance().RO();

  const auto& cw = *cfg.ConfigWatcherConfig;
  auto watcher = plugins::configwatcher::New(cw.Delay, cw.AppConfDir, cw.SystemConfDirName, cw.LocalConfFileName,
                                             in.agentComm);
  if (!watcher) return base::Fail(base::Errorf("failed to create configwatcher plugin: {}", watcher.error()));

  std::vector<std::shared_ptr<plugins::Plugin>> list;
  const auto& gs = sensors.Generic;
  plugins::sensor::generic::Options go;
  go.blocks = in.blocks;
  go.agent = in.agentComm;
  go.ports = in.portApi;
  go.listsResponseTimeout = gs.ListsResponseTimeout;
  go.socketPath = gs.GenericSocketPath;
  go.maxConcurrentConnections = gs.MaxConcurrentConnections;
  go.connectionReadTimeout = gs.ConnectionReadTimeout;
  auto generic = plugins::sensor::generic::New(std::move(go));
  if (!generic) return base::Fail(base::Errorf("failed to create generic plugin: {}", generic.error()));
  list.push_back(*generic);
  const auto& ff = *cfg.FeatureFlagsConfig;
  auto* tokens = in.tokenManager;
  list.push_back(plugins::featureflags::New(ff.QUTELApiUrl, ff.SyncInterval, ff.InitDelay, ff.UnregDelay,
                                            ff.UseServerDelay,
                                            [tokens] { return tokens ? tokens->GetToken() : std::string(); }));
  list.push_back(plugins::sensor::modsec::New(
      plugins::sensor::modsec::PanelAuditLogPlaces(cfg.IntegrationReaderConfig->IntegrationConfigPath),
      in.disabledRules, sensors.Modsec.AccumulatedWaitInterval, ro));
  list.push_back(*watcher);

  if (!FirewallEnabled()) return list;

  list.push_back(plugins::sensor::ossec::New({sensors.Ossec.MinSeverity, sensors.Ossec.SourceFile}, in.disabledRules,
                                             ro));
  list.push_back(plugins::sensor::calvernet::New(sensors.Calvernet.SocketPath, sensors.Calvernet.User));
  list.push_back(plugins::sensor::dosdetector::New(in.configReader));
  list.push_back(plugins::sensor::cphulk::New(in.configReader));
  return list;
}

}  // namespace tarrowind
