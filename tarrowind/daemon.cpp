#include "tarrowind/daemon.h"

#include <algorithm>
#include <optional>

#include "base/heap.h"
#include "base/identity.h"
#include "tarrowind/common/cache/csf/csf.h"
#include "tarrowind/common/cache/sharedrules/sharedrules.h"
#include "tarrowind/common/db/db.h"
#include "tarrowind/common/db/messages.h"
#include "tarrowind/common/db/models/country.h"
#include "tarrowind/common/endpoints.h"
#include "tarrowind/common/firewall/ruleset/entity/all_entities.h"
#include "tarrowind/common/firewall/firewall.h"
#include "tarrowind/common/firewall/ruleset/config.h"
#include "tarrowind/common/firewall/ruleset/ops.h"
#include "tarrowind/common/firewall/ruleset/ruleset.h"
#include "tarrowind/common/integrationconfig.h"
#include "tarrowind/common/ipecho/ipecho.h"
#include "tarrowind/common/ipset/libipset/libipset.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/pid.h"
#include "tarrowind/errorlog.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/setup_plugins.h"
#include "tarrowind/sentry/sentry.h"
#include "tarrowind/stderrlog.h"
#include "tarrowind/subsys/calvernet/calvernet.h"
#include "tarrowind/subsys/csf/csf.h"
#include "tarrowind/subsys/firewall_cleanup/firewall_cleanup.h"
#include "tarrowind/subsys/smtp_blocking/smtp_blocking.h"
#include "tarrowind/wait_for_config.h"

#ifndef TARROWIND_VERSION
#define TARROWIND_VERSION "dev"
#endif

namespace tarrowind {

const char* const kReleaseVersion = TARROWIND_VERSION;

namespace {

using base::Status;

const common::config::AppConfig& Cfg(const Agent& a) { return *a.cfg; }

Status LogInfo(std::string_view text) {
  logger::S()->Info(text);
  return {};
}

// Reading the configurations, building the rule set and starting the
// plugins leave freed memory behind in the heaps; an idle agent gives it
// back rather than keep it resident.
Status TrimHeap(Agent&) {
  base::GiveBackFreeHeap();
  return {};
}

// What a flood took and an idle agent does not need: the database
// connections it filled, the log's buffers and sampling table, then
// whatever the heaps hold free. The firewall states the rules checks keep
// were read while the flood went on, and are copied afresh.
// Runs on the manager's thread at the quiet looks after a flood: the
// per-attacker state that outlasts its use goes first, so that the heaps'
// pages it pinned come free for the trim. A page of the heap stays resident
// while any block in it lives, so what stays is copied or made afresh now,
// into the holes the flood left, rather than kept where the flood put it.
void GiveBackAfterFlood(const Agent& a) {
  auto log = logger::S();
  for (const auto& p : a.plugins) {
    if (auto* g = dynamic_cast<plugins::WithMemoryGiveBack*>(p.get())) g->GiveBackMemory();
  }
  if (a.whitelistChecker) a.whitelistChecker->GiveBackMemory();
  logger::GiveBackMemory();
  common::firewall::ruleset::RenewKnownStates();
  const size_t before = base::FreeHeapBytes();
  common::db::CloseIdleConnections();
  base::GiveBackFreeHeap();
  log->Infof("A flood has passed: gave back the free memory it left ({} KiB free in the heaps before)", before / 1024);
}

// --- start-up steps -----------------------------------------------------------

Status WritePIDFile(Agent& a) {
  auto pid = common::WritePIDFile(kPIDFilePath);
  if (!pid) return base::Fail(pid.error());
  a.pid = *pid;
  return {};
}

Status SubscribeSignals(Agent& a) {
  auto q = SignalQueue::Subscribe();
  if (!q) return base::Fail(q.error());
  a.signals = std::move(*q);
  return {};
}

Status ReadEnvironment(Agent& a) {
  auto cfg = common::config::Init();
  if (!cfg) return base::Fail(cfg.error());
  a.cfg = std::move(*cfg);
  return {};
}

Status ConfigureLogging(Agent& a) {
  const auto& z = *Cfg(a).ZaplogAppConfig;
  logger::Settings s;
  s.log_file_paths = z.LogFilePaths;
  s.tags_file_path = z.SentryTagsPath;
  s.base_level = z.BaseLoggerLevel;
  return logger::Configure(s);
}

Status AddErrorLog(Agent&) {
  if (auto st = AddErrorLogWriterTo(kErrorLogPath); !st)
    logger::S()->Warnf("failed to add error log writer: {}", st.error());
  return {};
}

// What the environment configuration mended is said once the log it set up
// (and the error log) can take it.
Status LogConfigWarnings(Agent& a) {
  for (const auto& w : Cfg(a).Warnings) logger::S()->Warn(w);
  return {};
}

Status StartErrorReporting(Agent& a) {
  sentry::InitOptions o;
  o.dsn = Cfg(a).ZaplogAppConfig->SentryDSN;
  o.release = kReleaseVersion;
  o.identity = [] { return base::ServerIdentity(); };
  sentry::Init(o);
  if (auto st = logger::AddSentryHandler(sentry::Client()); !st)
    logger::S()->Errorf("Unable to add sentry handler: {}", st.error());
  return {};
}

Status CreateRPCLink(Agent& a) {
  a.agentComm = common::rpc::NewAgentCommunicator(common::rpc::kDefaultSocketPath);
  return {};
}

Status CreateTokenManager(Agent& a) {
  const auto& t = *Cfg(a).TokenManagerConfig;
  auto tm = common::token::NewTokenManager(t.FilesWaitInterval, t.TokenPath, a.agentComm);
  if (!tm) return base::Fail(tm.error());
  a.tokenManager = std::move(*tm);
  return {};
}

Status StartTokenManager(Agent& a) {
  a.tokenManager->Start();
  return {};
}

Status OpenDatabases(Agent& a) {
  const auto& d = *Cfg(a).DataBaseConfig;
  if (auto st = common::db::Init(d.DatabaseDirectory, d.ResidentDatabase, d.NonResidentDatabase, d.IpsetlistsDatabase);
      !st)
    return st;
  // A file that cannot be opened at all holds the lists the sets are made
  // from: the rules manager would make no set and no rule, and the agent
  // would run protecting nothing. The start ends instead, with the reason.
  if (auto st = common::db::Instance().CheckReadable(); !st) return st;
  // A file cut to 0 bytes, or another program's database in its place,
  // opens like the installer's: without the lists the agent would run with
  // no rule, or keep no remote list, and say "no such table" for ever.
  std::string lacking;
  for (const char* schema : {"main", "ipsetlists"}) {
    if (auto st = common::db::Instance().CheckTables(schema); !st)
      lacking += (lacking.empty() ? "" : "; ") + st.error().Message();
  }
  if (!lacking.empty()) return base::Fail(lacking);
  // A file that opens but cannot be written: blocking goes on without the
  // rows; say so now rather than at the first attack.
  const auto writable = common::db::Instance().CheckWritable();
  if (!writable)
    logger::S()->Warnf("The database cannot be written, blocks go on without their rows until it can: {}",
                       writable.error());
  // Tables of another layout (a column renamed or missing) fail each query
  // that reads them, at every check: the rules manager would build no rule
  // for as long as the agent runs. The columns the agent adds itself are
  // added first, or their statements are left out (the message queue says
  // why when it starts), so older files pass.
  const bool added_columns = writable && common::db::EnsureMessageColumns(*common::db::Instance().RW());
  for (const char* schema : {"main", "ipsetlists"}) {
    if (auto st = common::db::Instance().CheckStatements(schema, added_columns); !st)
      lacking += (lacking.empty() ? "" : "; ") + st.error().Message();
  }
  if (!lacking.empty()) return base::Fail(lacking);
  // The nonresident file holds only the rules the administrator disabled:
  // without them every detection counts, which still protects. Ending the
  // start would leave the host unprotected over a list that is lost anyway.
  auto nonresident = common::db::Instance().CheckTables("nonresident");
  if (nonresident) nonresident = common::db::Instance().CheckStatements("nonresident", added_columns);
  if (!nonresident)
    logger::S()->Warnf("The rules disabled by the administrator cannot be read, every detection counts: {}",
                       nonresident.error());
  return {};
}

Status BuildCountryLookup(Agent& a) {
  a.geo = common::ip::NewGeoIPLookup(Cfg(a).GeoGetterConfig->GeoLite2CountryDB);
  common::db::models::InitRepo(a.geo);
  return {};
}

Status InitIntegrationReader(Agent& a) {
  common::InitIntegrationConfigReader(*Cfg(a).IntegrationReaderConfig);
  return {};
}

Status InitWebShieldEnvironment(Agent& a) {
  subsys::calvernet::Init(a.configReader, Cfg(a).IntegrationReaderConfig->IntegrationConfigPath);
  return {};
}

Status CreateCSFCache(Agent&) {
  // Reads nothing yet: the CSF-cooperation plugin fills it.
  common::cache::csf::InitCSFCache({common::cache::csf::kAllowFile, common::cache::csf::kIgnoreFile});
  return {};
}

Status InitIPSetModel(Agent& a) {
  common::ipset::model::Init(a.configReader, a.strategy);
  common::ipset::model::InitEntities(Cfg(a).ClientAPIConfig->QUTELApiUrl);
  return {};
}

Status CreateDisabledRulesWatcher(Agent& a) {
  const auto& c = *Cfg(a).SharedRulesConfig;
  auto r = common::cache::sharedrules::New(c.ConfigFilePath, c.SupportedPlugins, c.Delay, a.agentComm);
  if (r.err) logger::S()->Errorf("Unable to initialize shared disabled rules: {}", *r.err);
  a.disabledRules = std::move(r.api);
  return {};
}

Status CreateStrategyHolder(Agent& a) {
  a.strategy = common::strategy::New(*Cfg(a).StrategyConfig);
  return {};
}

Status CreateConfigReader(Agent& a) {
  // The process's one reader of the file: a part that reads it without
  // being handed this reader (the feature-flag switch) shares what it keeps.
  a.configReader = common::config_reader::SharedConfigReader(Cfg(a).ConfigReaderConfig->MergedConfigFilePath);
  return {};
}

Status InitFirewallLayer(Agent& a) {
  common::firewall::Init(a.configReader, Cfg(a).ConfigReaderConfig->VTLConfigFilePath,
                         Cfg(a).ClientAPIConfig->QUTELApiUrl);
  return {};
}

// The first rule set, from the merged configuration; nothing is written to
// the firewall here. A section written wrong must not keep the agent from
// starting: one typo would turn the next restart into a host without any
// protection. What can be read is built and the failure is logged; the rules
// manager rebuilds the set once the configuration reads again.
Status BuildRuleSet(Agent&) {
  auto [cfg, err] = common::firewall::ruleset::ConfigFromMergedConfigAsFarAsReadable(base::Context::Background());
  auto entities = common::firewall::ruleset::entity::AllEntities(cfg);
  common::firewall::ruleset::Update(std::move(cfg), entities);
  if (err) return base::Fail(std::move(*err));
  return {};
}

// What the clear removes has fixed names, and the rule set's hooks are found
// whatever interface a configuration gave them: a configuration that cannot
// be read must not keep the admin from clearing.
Status BuildClearRuleSet(Agent& a) {
  namespace rs = common::firewall::ruleset;
  auto cfg = rs::ConfigFromMergedConfig(base::Context::Background());
  if (!cfg) {
    logger::S()->Warnf("Clearing without the merged configuration {}: {}",
                       a.configReader ? a.configReader->Path() : std::string(), cfg.error());
    cfg = rs::Config();
  }
  auto entities = rs::entity::AllEntities(*cfg);
  rs::Update(std::move(*cfg), entities);
  return {};
}

Status InitSMTPBlocking(Agent& a) {
  subsys::smtp_blocking::Init(a.configReader, subsys::csf::New());
  return {};
}

Status CreateIpsetApi(Agent&) {
  common::ipset::libipset::InitApi();
  return {};
}

Status StartEndpoints(Agent& a) {
  if (auto stop = common::ProfilerStart()) a.stopProfiler = std::move(*stop);
  common::PoolStatsSource dbStats;
  if (auto ro = common::db::Instance().RO()) {
    dbStats = [ro] {
      const auto s = ro->Stats();
      common::PoolStats p;
      p.max_open = s.max_open;
      p.open = s.open;
      p.in_use = s.in_use;
      p.idle = s.idle;
      p.wait_count = s.wait_count;
      p.wait_seconds = std::chrono::duration<double>(s.wait_duration).count();
      p.max_idle_closed = s.max_idle_closed;
      return p;
    };
  }
  if (auto stop = common::PromHTTPStart(std::move(dbStats))) a.stopMetrics = std::move(*stop);
  return {};
}

// The broker branch runs only when the broker is enabled; each of its steps
// does nothing otherwise.
bool BrokerEnabled(const Agent& a) { return Cfg(a).NATSConfig->Enabled; }

common::natsbus::Config BrokerConfig(const Agent& a) {
  const auto& n = *Cfg(a).NATSConfig;
  common::natsbus::Config c;
  c.StoreDir = n.StoreDir;
  c.MaxStoreSize = n.MaxStoreSize;
  c.MaxMemorySize = n.MaxMemorySize;
  c.StartupTimeout = base::Duration(0);
  c.ShutdownTimeout = n.ShutdownTimeout;
  c.Port = n.Port;
  c.TokenFilePath = n.TokenFilePath;
  c.AddrFilePath = n.AddrFilePath;
  c.EnableBPFGuard = n.EnableBPFGuard;
  c.MaxPayload = n.MaxPayload;
  return c;
}

Status CreateBroker(Agent& a) {
  if (!BrokerEnabled(a)) return {};
  const auto c = BrokerConfig(a);
  a.brokerKeeper = std::make_unique<common::natsbus::Supervisor>(logger::S(), c);
  // The keeper's broker, whenever there is one.
  a.brokerStats = [keeper = a.brokerKeeper.get()] { return keeper->Stats(); };
  auto s = common::natsbus::Server::New(logger::S(), c);
  if (!s) return base::Fail(s.error());
  a.broker = std::move(*s);
  return {};
}

Status StartBroker(Agent& a) {
  if (!a.broker) return {};
  // A failed start has cleaned up after itself; only a running broker is
  // stopped at exit.
  if (auto st = a.broker->Start(); !st) return st;
  a.brokerStarted = true;
  return {};
}

Status ConnectBroker(Agent& a) {
  if (!a.broker) return {};
  // Through the keeper, which replaces it should it close while the broker
  // runs.
  auto c = a.brokerKeeper->ConnectConsumer(*a.broker);
  if (!c) return base::Fail(c.error());
  a.brokerConn = std::move(*c);
  a.brokerKeeper->Watch(std::move(a.broker));
  logger::S()->Info("natsbus: client connection established for API consumer");
  return {};
}

// Without the broker the agent runs as with the broker disabled: the
// sensors and blocking do not depend on it. Ending here instead left the
// host unprotected (and, with status 0, not restarted either).
void BrokerLater(Agent& a) {
  if (a.broker && a.brokerStarted) a.broker->Stop();
  a.broker.reset();
  a.brokerStarted = false;
  if (!a.brokerKeeper) return;
  logger::S()->Warn("natsbus: the agent goes on without the broker; it is tried again in the background");
  a.brokerKeeper->RetryLater();
}

Status Announce(Agent& a) {
  logger::S()->Infof("starting tarrowind version {}, PID: {}", base::Quote(kReleaseVersion), a.pid);
  return {};
}

Status WaitForMergedConfig(Agent& a) { return WaitForConfig(Cfg(a).WaitForConfig, Cfg(a)); }

Status BuildPluginList(Agent& a) {
  PluginInputs in;
  in.cfg = &Cfg(a);
  in.agentComm = a.agentComm;
  in.configReader = a.configReader;
  in.geo = a.geo;
  in.tokenManager = a.tokenManager.get();
  in.strategy = a.strategy;
  in.disabledRules = a.disabledRules;
  in.brokerConn = a.brokerConn;
  in.brokerStats = a.brokerStats;
  in.brokerKeeper = a.brokerKeeper.get();
  common::ipset::libipset::InitApi();
  in.portApi = common::ipset::portapi::New(*common::ipset::libipset::Api(), common::db::Instance());
  in.blocks = std::make_shared<subsys::alertblocks::Blocks>(Cfg(a).AlertConfig, common::db::Instance().RO());
  in.whitelistChecker = a.whitelistChecker = common::whitelist::New();
  auto list = SetupPlugins(in);
  if (!list) return base::Fail(list.error());
  a.plugins = std::move(*list);
  return {};
}

Status StartManager(Agent& a) {
  a.manager = plugins::NewManager(a.plugins, *Cfg(a).ManagerConfig);
  a.manager->OnFloodPassed([&a] { GiveBackAfterFlood(a); });
  return a.manager->Start();
}

// --- shutdown and exit clean-up ---------------------------------------------------

void CloseDisabledRulesWatcher(Agent& a) {
  if (a.disabledRules) a.disabledRules->Close();
}

// From the signal on, a broker that ends stays down: the plugins stop, and
// the exit clean-up would stop a restarted one again at once.
void EndBrokerRestarts(Agent& a) {
  if (a.brokerKeeper) a.brokerKeeper->EndRestarts();
}

void StopTokenManager(Agent& a) {
  if (a.tokenManager) a.tokenManager->Stop();
}

void CloseBrokerConnection(Agent& a) { a.brokerConn.reset(); }

// The broker is the keeper's once connected; the start-up steps leave none
// of their own behind.
void StopBroker(Agent& a) {
  if (a.brokerKeeper) a.brokerKeeper->Stop();
}

void StopMetrics(Agent& a) {
  if (a.stopMetrics) std::exchange(a.stopMetrics, nullptr)();
}

void StopProfiler(Agent& a) {
  if (a.stopProfiler) std::exchange(a.stopProfiler, nullptr)();
}

void CloseDatabase(Agent&) {
  // The handle is empty when the databases were never opened.
  if (const auto& rw = common::db::Instance().RW(); rw) (void)rw->Close();
}

void StopManager(Agent& a) {
  if (!a.manager) return;
  for (const auto& p : a.plugins)
    if (auto* r = dynamic_cast<plugins::WithStopReserve*>(p.get())) r->EndWorkBy(a.stopDeadline - kUndoEndShare);
  a.manager->Stop(a.stopDeadline - kExitCleanupShare);
}

// What the exit clean-up did not use of its share goes to the plugins that
// still undo their work; a stop that leaves it undone ends with status 1.
void WaitForUndoing(Agent& a) {
  if (!a.manager) return;
  for (const auto& name : a.manager->WaitLate(a.stopDeadline - kUndoWaitShare)) {
    logger::S()->Errorf("The stop ended while {} was still undoing its work; what it was removing may be left in place",
                        name);
    a.stopLeftWork = true;
  }
  for (const auto& p : a.plugins)
    if (auto* r = dynamic_cast<const plugins::WithStopReserve*>(p.get()); r && r->LeftWorkUndone())
      a.stopLeftWork = true;
}

void RemovePIDFile(Agent&) {
  if (auto st = common::CleanupPIDFile(kPIDFilePath); !st) {
    sentry::CaptureExceptionAndWait(st.error());
    logger::S()->Fatalf("Unable to cleanup PID file: {}", st.error());
  }
}

void FlushErrorReports(Agent& a) {
  // An endpoint that does not answer must not hold up the exit: the last
  // reports get what is left of the stop's time, a moment kept for the
  // logger's last lines, and no more than a fatal entry's flush.
  const auto left = a.stopDeadline - std::chrono::milliseconds(500) - base::Clock::now();
  sentry::Flush(std::clamp<base::sentry::Duration>(left, base::sentry::Duration::zero(), kStopReportFlush));
}

void FlushLogger(Agent&) { (void)logger::Sync(); }

void RunExitCleanup(Agent& a) {
  for (const auto& step : ExitCleanup()) step.run(a);
}

// Whether the levelled logger writes to standard error itself.
bool LogReachesStderr(const Agent& a) {
  if (!a.cfg) return true;
  const auto& paths = Cfg(a).ZaplogAppConfig->LogFilePaths;
  return paths.empty() || std::find(paths.begin(), paths.end(), "stderr") != paths.end();
}

// Returns only for a step whose failure start-up goes on after.
void Fail(const Step& step, const base::Error& err, Agent& a) {
  const std::string text = fmt::format(fmt::runtime(step.message), err.Message());
  // Reported here, with the error itself; the log line below must not raise
  // a second report of the same failure.
  std::optional<logger::AlreadyReported> reported;
  if (step.reportFirst) {
    sentry::CaptureExceptionAndWait(err);
    reported.emplace();
  }
  switch (step.onFailure) {
    case OnFailure::kFatalStderr:
      StderrFatal(text);
    case OnFailure::kGoOn:
      logger::S()->Error(text);
      if (step.fallback) step.fallback(a);
      return;
    case OnFailure::kFatal:
      // Where the start ends, the reason is on standard error as well, which
      // is what a service manager shows of a start that failed.
      if (!LogReachesStderr(a)) StderrLine(text);
      break;
    case OnFailure::kNever:
      break;
  }
  logger::S()->Fatal(text);
}

void RunSteps(const std::vector<Step>& steps, Agent& a) {
  for (const auto& step : steps) {
    if (auto st = step.run(a); !st) Fail(step, st.error(), a);
  }
}

}  // namespace

// Services not listed yet join these lists in their place as they are built.
const std::vector<Step>& DaemonStartup() {
  static const std::vector<Step> steps = {
      {"write the PID file", OnFailure::kFatalStderr, "Unable to create PID file: {}", WritePIDFile},
      {"subscribe to end signals", OnFailure::kFatalStderr, "Unable to handle end signals: {}", SubscribeSignals},
      {"read the environment configuration", OnFailure::kFatalStderr, "FATAL ERROR: failed to init config: {}",
       ReadEnvironment},
      {"configure the logger", OnFailure::kFatalStderr, "{}", ConfigureLogging},
      {"add the error log", OnFailure::kNever, "", AddErrorLog},
      {"log what the environment configuration mended", OnFailure::kNever, "", LogConfigWarnings},
      {"create the RPC link", OnFailure::kNever, "", CreateRPCLink},
      {"create the service-token manager", OnFailure::kFatal, "Unable to create token manager: {}",
       CreateTokenManager},
      {"announce the start", OnFailure::kNever, "", Announce},
      {"start error reporting", OnFailure::kNever, "", StartErrorReporting},
      {"start the service-token manager", OnFailure::kNever, "", StartTokenManager},
      {"open the databases", OnFailure::kFatal, "Unable to initialize the DB layer: {}", OpenDatabases,
       /*reportFirst=*/true},
      {"wait for the merged configuration", OnFailure::kFatal, "Fatal error {}", WaitForMergedConfig},
      {"build the country lookup", OnFailure::kNever, "", BuildCountryLookup},
      {"create the CSF cache", OnFailure::kNever, "", CreateCSFCache},
      {"hand the integration settings over", OnFailure::kNever, "", InitIntegrationReader},
      {"create the strategy holder", OnFailure::kNever, "", CreateStrategyHolder},
      {"create the merged-configuration reader", OnFailure::kNever, "", CreateConfigReader},
      {"set up the web-shield environment", OnFailure::kNever, "", InitWebShieldEnvironment},
      {"initialise the IP-set model", OnFailure::kNever, "", InitIPSetModel},
      {"initialise the firewall layer", OnFailure::kNever, "", InitFirewallLayer},
      {"build the first rule set", OnFailure::kGoOn, "Unable to init rules configuration: {}", BuildRuleSet,
       /*reportFirst=*/true},
      {"log the start of the agent", OnFailure::kNever, "", [](Agent&) { return LogInfo("Starting agent"); }},
      {"start the profiling and metrics endpoints", OnFailure::kNever, "", StartEndpoints},
      {"create the broker", OnFailure::kGoOn, "natsbus: failed to create server: {}", CreateBroker, true, BrokerLater},
      {"start the broker", OnFailure::kGoOn, "natsbus: failed to start server: {}", StartBroker, true, BrokerLater},
      {"connect to the broker", OnFailure::kGoOn, "natsbus: failed to create client connection: {}", ConnectBroker,
       true, BrokerLater},
      {"hand the reader and the CSF wrapper to SMTP blocking", OnFailure::kNever, "", InitSMTPBlocking},
      {"create the shared disabled-rules watcher", OnFailure::kNever, "", CreateDisabledRulesWatcher},
      {"build the plugin list", OnFailure::kFatal, "failed to create setup plugins: {}", BuildPluginList},
      {"start the plugin manager", OnFailure::kFatal, "failed to start manager: {}", StartManager},
      {"log the running bus", OnFailure::kNever, "", [](Agent&) { return LogInfo("Message Bus started"); }},
      {"return the memory start-up freed", OnFailure::kNever, "", TrimHeap},
  };
  return steps;
}

const std::vector<CleanupStep>& DaemonShutdown() {
  static const std::vector<CleanupStep> steps = {
      {"end the public-address look-ups", [](Agent&) { common::ipecho::StopAll(); }},
      {"end the broker's restarts", EndBrokerRestarts},
      {"close the shared disabled-rules watcher", CloseDisabledRulesWatcher},
      {"stop the service-token manager", StopTokenManager},
      {"stop the plugin manager", StopManager},
      {"log the stop", [](Agent&) { (void)LogInfo("Agent stopped"); }},
  };
  return steps;
}

const std::vector<CleanupStep>& ExitCleanup() {
  static const std::vector<CleanupStep> steps = {
      {"close the broker connection", CloseBrokerConnection},
      {"stop the broker", StopBroker},
      {"stop the metrics endpoint", StopMetrics},
      {"stop the profiling endpoint", StopProfiler},
      {"close the read-write database handle", CloseDatabase},
      {"wait for the plugins still undoing their work", WaitForUndoing},
      {"remove the PID file", RemovePIDFile},
      {"flush pending error reports", FlushErrorReports},
      {"flush the logger", FlushLogger},
  };
  return steps;
}

const std::vector<Step>& ClearFirewallSteps() {
  static const std::vector<Step> steps = {
      {"read the environment configuration", OnFailure::kFatalStderr, "config init failed: {}", ReadEnvironment},
      {"configure the logger", OnFailure::kFatalStderr, "{}", ConfigureLogging},
      {"log what the environment configuration mended", OnFailure::kNever, "", LogConfigWarnings},
      {"create the merged-configuration reader", OnFailure::kNever, "", CreateConfigReader},
      {"initialise the firewall layer", OnFailure::kNever, "", InitFirewallLayer},
      {"set up the web-shield environment", OnFailure::kNever, "", InitWebShieldEnvironment},
      {"build the rule set", OnFailure::kFatalStderr, "ruleset config failed: {}", BuildClearRuleSet},
      {"hand the reader and the CSF wrapper to SMTP blocking", OnFailure::kNever, "", InitSMTPBlocking},
      {"create the ipset command object", OnFailure::kNever, "", CreateIpsetApi},
  };
  return steps;
}

void RunDaemon() {
  Agent a;
  // Once error reporting runs, a failure that escapes the main task is
  // reported before it ends the process.
  try {
    RunSteps(DaemonStartup(), a);
    const int signo = a.signals->Wait();
    a.stopDeadline = base::DeadlineAfter(kStopDeadline);
    logger::S()->Infof("Caught {} signal, exiting", SignalDescription(signo));
    for (const auto& step : DaemonShutdown()) step.run(a);
    RunExitCleanup(a);
    if (a.stopLeftWork) ExitProcess(1);
  } catch (...) {
    // Reports queued before the crash go first, then the crash itself; the
    // logger is synced last, so that its lines about the crash are kept.
    if (sentry::Client()) {
      sentry::Flush();
      sentry::ReportCrash(std::current_exception());
    }
    (void)logger::Sync();
    throw;
  }
  ExitProcess(0);
}

void RunClearFirewall() {
  Agent a;
  RunSteps(ClearFirewallSteps(), a);
  // What could not be removed is in the log line by line; the summary goes
  // to standard error, and the exit status tells a script it failed.
  auto st = subsys::firewall_cleanup::ClearAll(base::Context::Background(), *common::ipset::libipset::Api());
  if (!st) {
    StderrLine(fmt::format("clear-firewall failed: {}", st.error().Message()));
    (void)logger::Sync();
    ExitProcess(1);
  }
  StderrLine("clear-firewall completed");
  (void)logger::Sync();
  ExitProcess(0);
}

}  // namespace tarrowind
