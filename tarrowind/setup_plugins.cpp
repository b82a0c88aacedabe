#include "tarrowind/setup_plugins.h"

#include "base/identity.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/os.h"
#include "tarrowind/plugins/clienttel/correlation_client/correlation_client.h"
#include "tarrowind/plugins/configwatcher/configwatcher.h"
#include "tarrowind/plugins/feature_flags/feature_flags.h"
#include "tarrowind/plugins/protector/custom_lists.h"
#include "tarrowind/plugins/protector/rules_check.h"
#include "tarrowind/plugins/protector/rules_manager.h"
#include "tarrowind/plugins/sensor/cphulk/cphulk.h"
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
  const auto& cc = *cfg.ClientCorrelationConfig;
  list.push_back(plugins::clienttel::correlationclient::New(
      cc.QUTELServerHost, cc.QUTELServerPort, cc.UseSSL, cc.BackoffMaxInterval, cc.BackoffMaxElapsedTime,
      cc.BackoffMultiplier, cc.ConnectTimeout, in.agentComm, [] {
        // The installer's identity file: the identifier, also the credential.
        auto id = base::ServerIdentity();
        std::string text = id ? *id : std::string();
        return plugins::clienttel::schema::Identity{nlohmann::json(text), text};
      }));
  const auto& ff = *cfg.FeatureFlagsConfig;
  auto* tokens = in.tokenManager;
  list.push_back(plugins::featureflags::New(ff.QUTELApiUrl, ff.SyncInterval, ff.InitDelay, ff.UnregDelay,
                                            ff.UseServerDelay,
                                            [tokens] { return tokens ? tokens->GetToken() : std::string(); }));
  list.push_back(plugins::sensor::modsec::New(
      plugins::sensor::modsec::PanelAuditLogPlaces(cfg.IntegrationReaderConfig->IntegrationConfigPath),
      in.disabledRules, sensors.Modsec.AccumulatedWaitInterval, ro));
  list.push_back(*watcher);
  const bool firewallOn = FirewallEnabled();
  const auto& protector = *cfg.ProtectorConfig;
  auto* ipsetApi = &common::ipset::model::IpsetApi();
  list.push_back(plugins::protector::NewRulesManager(ipsetApi, firewallOn, cfg.ManagerConfig->PluginShutdownTimeout,
                                                     in.configReader, protector));

  if (!firewallOn) return list;
  list.push_back(plugins::protector::NewRunner(ipsetApi, protector.CheckInterval, in.configReader,
                                               protector.UsePythonBackend));
  list.push_back(plugins::protector::NewCustomListsWatcher(ipsetApi, firewallOn));

  list.push_back(plugins::sensor::ossec::New({sensors.Ossec.MinSeverity, sensors.Ossec.SourceFile}, in.disabledRules,
                                             ro));
  list.push_back(plugins::sensor::cphulk::New(in.configReader));
  return list;
}

}  // namespace tarrowind
