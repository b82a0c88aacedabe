/*
 * Turns the loaded configuration and the shared start-up objects into the agent's ordered plugin
 * list. The four constructors whose failure is checked run first and their results are kept aside;
 * only then is the list filled, so building order and list order differ. The plugins appended up
 * to the rules manager are present in every list, and the rest only when the firewall marker file
 * is absent. Several plugins receive the same objects, such as the agent communicator, the
 * configuration reader and the whitelist checker, and so work on common state.
 */
#include "tarrowind/setup_plugins.h"

#include "base/identity.h"
#include "tarrowind/common/cache/csf/csf.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/error_stats/error_stats.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/os.h"
#include "tarrowind/plugins/aggregate/aggregate.h"
#include "tarrowind/plugins/alert/alert.h"
#include "tarrowind/plugins/clienttel/correlation_client/correlation_client.h"
#include "tarrowind/plugins/clienttel/quorvan_api_client/client.h"
#include "tarrowind/plugins/configwatcher/configwatcher.h"
#include "tarrowind/plugins/control_panel_protector/control_panel_protector.h"
#include "tarrowind/plugins/db_auto_cleanup/db_auto_cleanup.h"
#include "tarrowind/plugins/error_stats_aggregator/error_stats_aggregator.h"
#include "tarrowind/plugins/feature_flags/feature_flags.h"
#include "tarrowind/plugins/graylist/graylist.h"
#include "tarrowind/plugins/group_ip_sync/group_ip_sync.h"
#include "tarrowind/plugins/ignore_csf_whitelisted/ignore_csf_whitelisted.h"
#include "tarrowind/plugins/persistent_storage/persistent_storage.h"
#include "tarrowind/plugins/protector/custom_lists.h"
#include "tarrowind/plugins/protector/rules_check.h"
#include "tarrowind/plugins/protector/rules_manager.h"
#include "tarrowind/plugins/remote_iplists/remote_iplists.h"
#include "tarrowind/plugins/sensor/calvernet/calvernet.h"
#include "tarrowind/plugins/sensor/cphulk/cphulk.h"
#include "tarrowind/plugins/sensor/dos_detector/dos_detector.h"
#include "tarrowind/plugins/sensor/generic/generic.h"
#include "tarrowind/plugins/sensor/modsec/modsec.h"
#include "tarrowind/plugins/sensor/ossec/ossec.h"
#include "tarrowind/plugins/strategychecker/strategychecker.h"
#include "tarrowind/plugins/whitelist_panel_login/whitelist_panel_login.h"
#include "tarrowind/subsys/csf/csf.h"

namespace tarrowind {

// Looks at the file system on every call, so two calls can disagree if the marker changes in
// between. SetupPlugins therefore calls it once and keeps the answer.
bool FirewallEnabled() { return !common::IsExists(kFirewallDisabledMarker); }

// Needs a non-null cfg whose section pointers are set, since they are dereferenced without a
// check. On an error return, the plugins built so far are released with their local owners, and no
// partial list reaches the caller.
base::Result<std::vector<std::shared_ptr<plugins::Plugin>>> SetupPlugins(const PluginInputs& in) {
  const auto& cfg = *in.cfg;
  const auto& sensors = *cfg.SensorConfig;
  // The read-only database handle, given to the two sensors that also take the disabled rules:
  // modsec and ossec.
  const auto ro = common::db::Instance().RO();

  // Built in this order, which decides the failure reported when several
  // could fail and that no later one is built after a failure.
  auto store = plugins::persistent_storage::New(common::db::Instance().RW(),
                                               cfg.PersistentStoragePluginConfig->PullDelay, in.geo,
                                               in.whitelistChecker);
  if (!store) return base::Fail(base::Errorf("failed to create persistent storage plugin: {}", store.error()));

  std::vector<std::shared_ptr<plugins::Plugin>> list;
  const auto& gs = sensors.Generic;
  plugins::sensor::generic::Options go;
  go.blocks = in.blocks;
  go.agent = in.agentComm;
  go.ports = in.portApi;
  // The same setting also goes to the CSF whitelist and group IP sync plugins below, so changing
  // it affects all three.
  go.listsResponseTimeout = gs.ListsResponseTimeout;
  go.socketPath = gs.GenericSocketPath;
  go.maxConcurrentConnections = gs.MaxConcurrentConnections;
  go.connectionReadTimeout = gs.ConnectionReadTimeout;
  go.checker = in.whitelistChecker;
  auto generic = plugins::sensor::generic::New(std::move(go));
  if (!generic) return base::Fail(base::Errorf("failed to create generic plugin: {}", generic.error()));

  const auto& cw = *cfg.ConfigWatcherConfig;
  auto watcher = plugins::configwatcher::New(cw.Delay, cw.AppConfDir, cw.SystemConfDirName, cw.LocalConfFileName,
                                             in.agentComm);
  if (!watcher) return base::Fail(base::Errorf("failed to create configwatcher plugin: {}", watcher.error()));

  // Borrowed, not owned: the feature flags callback below keeps this raw pointer, so the token
  // manager must outlive the plugins.
  auto* tokens = in.tokenManager;
  const auto& api = *cfg.ClientAPIConfig;
  namespace qac = plugins::clienttel::quorvanapiclient;
  qac::Options apiOpts;
  apiOpts.api_url = api.QUTELApiUrl;
  apiOpts.http_timeout = api.ClientHTTPTimeout;
  apiOpts.token_check_interval = api.TokenCheckInterval;
  apiOpts.stats_flush_interval = api.StatsFlushInterval;
  apiOpts.queue_buffer_limit = api.BufferLimit;
  apiOpts.gw_stat_period = api.APIGWStatisticsInterval;
  apiOpts.proxy_url = api.ProxyURL;
  apiOpts.tokens = std::make_shared<qac::TokenManagerSource>(tokens);
  apiOpts.identity = plugins::clienttel::schema::FileIdentity;
  // The error statistics aggregator below is given this same instance, so errors the API client
  // records there are within its reach.
  apiOpts.errors = &common::error_stats::GetInstance();
  base::Result<std::shared_ptr<qac::APIClient>> apiClient;
  // A keeper alone is enough to choose the NATS variant, even with no connection yet: brokerConn
  // is then empty and AttachBroker supplies one later. Choosing by connection only would leave the
  // keeper's callback with a client built for the other transport.
  if (in.brokerConn || in.brokerKeeper) {
    apiClient = qac::NewWithNATS(std::move(apiOpts), in.brokerConn, in.brokerStats);
  } else {
    apiClient = qac::New(std::move(apiOpts));
  }
  if (!apiClient) return base::Fail(base::Errorf("failed to create quorvan API client: {}", apiClient.error()));
  // Logged only when a connection exists now; with just a keeper, this line stays silent.
  if (in.brokerConn) logger::S()->Info("API client using NATS transport");
  // Registered after the last checked constructor, so a failed setup leaves no callback behind in
  // the keeper.
  if (in.brokerKeeper) {
    // Whatever the broker's keeper brings up later is consumed as the
    // start-up's broker is.
    in.brokerKeeper->OnNewAddress([client = std::weak_ptr(*apiClient)](common::natsbus::Connection nc) {
      // The callback holds only a weak reference, so the keeper does not prolong the client's
      // life; once the client is gone, a new connection is ignored.
      if (auto c = client.lock()) c->AttachBroker(std::move(nc));
    });
  }

  // The generic sensor goes ahead of the store although the store was built first. Sorting these
  // lines by building order would change the start order and the order in which subscribers are
  // called.
  list.push_back(*generic);
  list.push_back(*store);
  list.push_back(plugins::aggregate::New(*cfg.AggregateConfig, in.whitelistChecker));
  const auto& cc = *cfg.ClientCorrelationConfig;
  list.push_back(plugins::clienttel::correlationclient::New(
      cc.QUTELServerHost, cc.QUTELServerPort, cc.UseSSL, cc.BackoffMaxInterval, cc.BackoffMaxElapsedTime,
      cc.BackoffMultiplier, cc.ConnectTimeout, in.agentComm, plugins::clienttel::schema::FileIdentity));
  const auto& ff = *cfg.FeatureFlagsConfig;
  list.push_back(plugins::featureflags::New(ff.QUTELApiUrl, ff.SyncInterval, ff.InitDelay, ff.UnregDelay,
                                            ff.UseServerDelay,
                                            [tokens] { return tokens ? tokens->GetToken() : std::string(); }));
  list.push_back(*apiClient);
  const auto& es = *cfg.ErrorStatsConfig;
  list.push_back(plugins::error_stats_aggregator::New(&common::error_stats::GetInstance(), es.ReportInterval,
                                                      es.QueueBufferLimit));
  list.push_back(plugins::sensor::modsec::New(
      plugins::sensor::modsec::PanelAuditLogPlaces(cfg.IntegrationReaderConfig->IntegrationConfigPath),
      in.disabledRules, sensors.Modsec.AccumulatedWaitInterval, ro));
  auto cleanup = plugins::dbautocleanup::New();
  cleanup->WithCleanupPeriod(std::chrono::hours(1)).WithConfigReader(in.configReader);
  list.push_back(cleanup);
  list.push_back(*watcher);
  // Read once, so the rules manager and the cut-off below act on the same answer.
  const bool firewallOn = FirewallEnabled();
  const auto& protector = *cfg.ProtectorConfig;
  auto* ipsetApi = &common::ipset::model::IpsetApi();
  // Listed in both modes and told through firewallOn which one applies, so it has to stay above
  // the early return.
  list.push_back(plugins::protector::NewRulesManager(ipsetApi, firewallOn, cfg.ManagerConfig->PluginShutdownTimeout,
                                                     in.configReader, protector));

  // With the marker present, the list ends here with 11 plugins. Without it, 14 more follow, for
  // 25 in all, or 24 when the remote IP lists are disabled. A plugin that must run without the
  // firewall belongs above this line.
  if (!firewallOn) return list;

  const auto& sc = *cfg.StrategyConfig;
  list.push_back(plugins::strategychecker::New(in.strategy, in.agentComm, subsys::csf::New(), sc.CheckTimeout,
                                               sc.DedupInterval));
  list.push_back(plugins::ignore_csf_whitelisted::New(in.strategy, common::db::Instance().RW(),
                                                      common::cache::csf::CacheLifecycle(),
                                                      cfg.IgnoreCSFWhitelistedConfig->SyncPeriod,
                                                      sensors.Generic.ListsResponseTimeout));
  list.push_back(plugins::protector::NewRunner(ipsetApi, protector.CheckInterval, in.configReader,
                                               protector.UsePythonBackend));
  // Past the early return, firewallOn is always true.
  list.push_back(plugins::protector::NewCustomListsWatcher(ipsetApi, firewallOn));
  // The only entry with a configuration switch of its own here; leaving it out moves the later
  // plugins up one place but keeps their relative order.
  if (const auto& rl = *cfg.IPlistConfig; !rl.Disabled) {
    // The installer's identity file, as the correlation and API clients take it.
    list.push_back(plugins::remoteiplists::New(
        rl.QUTELApiUrl, rl.DefaultErrorTimeout, []() -> base::Result<plugins::remoteiplists::Identity> {
          // The identity is read whenever the plugin calls this, not during setup, so an
          // unreadable identity does not fail SetupPlugins; the error goes to the plugin instead.
          auto id = base::ServerIdentity();
          if (!id) return base::Fail(id.error());
          // Carries the identity twice, as a JSON value and in its original form, both from the
          // same read and so in agreement.
          return plugins::remoteiplists::Identity{nlohmann::ordered_json(*id), *id};
        }));
  }

  list.push_back(plugins::sensor::ossec::New({sensors.Ossec.MinSeverity, sensors.Ossec.SourceFile}, in.disabledRules,
                                             ro));
  list.push_back(plugins::graylist::New(in.configReader));
  // Shares the block parameters with the generic sensor and the whitelist checker with the generic
  // sensor, store and aggregation, so their decisions rest on the same objects. AlertConfig is
  // passed as the pointer itself, unlike the sections dereferenced above.
  list.push_back(plugins::alert::New(common::db::Instance(), in.configReader, in.strategy, subsys::csf::New(), in.blocks,
                                     in.whitelistChecker, cfg.AlertConfig));
  list.push_back(plugins::sensor::calvernet::New(sensors.Calvernet.SocketPath, sensors.Calvernet.User));
  list.push_back(plugins::groupipsync::New(common::db::Instance(), sensors.Generic.ListsResponseTimeout));
  list.push_back(plugins::sensor::dosdetector::New(in.configReader));
  list.push_back(plugins::whitelist_panel_login::New(cfg.WhitelistPanelLoginPluginConfig->TTL));
  list.push_back(plugins::sensor::cphulk::New(in.configReader));
  list.push_back(plugins::controlpanelprotector::New(in.agentComm, in.configReader));
  return list;
}

}  // namespace tarrowind
