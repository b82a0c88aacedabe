#pragma once
// The agent's tunable settings, taken once from the environment at start-up.
// Every field has its variable and built-in default; operators and the
// product's service files set the variables.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/textfmt.h"

namespace tarrowind::common::config {

inline constexpr const char* kDefaultCorrelationHost = "clienttel.quorvantel.com";
inline constexpr const char* kDefaultAPIURL = "https://api.quorvantel.com";

struct ManagerConfig {
  // QTEL_MESSAGE_GRACE_TIMEOUT: grace period of a bus envelope's handler after the envelope's lifetime has passed
  base::Duration MessageGraceTimeout{};
  // QTEL_MESSAGE_LIFETIME_TIMEOUT: lifetime of a bus envelope, counted from the moment it gets a handling slot
  base::Duration MessageLifetimeTimeout{};
  // QTEL_PLUGIN_SHUTDOWN_TIMEOUT: how long shutdown waits for each plugin; also handed to the rules manager
  base::Duration PluginShutdownTimeout{};
  // QTEL_MAX_CONCURRENT_MESSAGES: envelopes handled at once
  int MaxConcurrentMessages{};
};

struct NATSConfig {
  // QTEL_NATS_ENABLED: start the embedded broker and its in-process connection
  bool Enabled{};
  // QTEL_NATS_STORE_DIR: store directory of the persistent streams
  std::string StoreDir{};
  // QTEL_NATS_MAX_STORE_SIZE: store limit in bytes (256 MiB)
  int64_t MaxStoreSize{};
  // QTEL_NATS_MAX_MEMORY_SIZE: memory limit in bytes (16 MiB)
  int64_t MaxMemorySize{};
  // QTEL_NATS_SHUTDOWN_TIMEOUT: broker shutdown limit
  base::Duration ShutdownTimeout{};
  // QTEL_NATS_PORT: loopback port of the broker
  uint16_t Port{};
  // QTEL_NATS_TOKEN_PATH: file that receives the broker's access token
  std::string TokenFilePath{};
  // QTEL_NATS_ADDR_PATH: file that receives the broker's address
  std::string AddrFilePath{};
  // QTEL_NATS_BPF_GUARD: attach the connect guard
  bool EnableBPFGuard{};
  // QTEL_NATS_MAX_PAYLOAD: largest message in bytes (10 MiB)
  int32_t MaxPayload{};
};

struct AggregateConfig {
  // QTEL_AGGREGATE_BUFFER_SIZE: in-memory size of the plugin's persistent outbound queue
  int QueueBufferLimit{};
  // QTEL_AGGREGATE_MESSAGE_INTERVAL: collection period of incidents
  base::Duration Interval{};
  // QTEL_AGGREGATE_REPORTING_SEVERITY: severity limit: incidents with a higher severity number are stored but not reported
  int ReportingSeverity{};
  // QTEL_AGGREGATE_MAX_EVENTS: most incidents held in one period
  int MaxEvents{};
};

struct AlertConfig {
  struct OssecGroup {
    // QTEL_ALERT_OSSEC_MIN_LEVEL: lowest OSSEC alert level that the alert plugin acts on
    int MinAlertLevel{};
    // QTEL_ALERT_CSF_CONFIG: CSF's main configuration file
    std::string CsfConfig{};
    // QTEL_ALERT_LFD_BLOCK_REPORT_SCRIPT: LFD's block-report script, recognised by the alert plugin
    std::string BlockReportScript{};
    // QTEL_ALERT_SCAN_REPORT_RULE: rule identifier of port-scan reports
    std::string ScanPortRule{};
  } Ossec;
  struct TTLGroup {
    // QTEL_ALERT_TTL_DEPTH_0: block time at repeat depth 0
    base::Duration TimeoutDepth0{};
    // QTEL_ALERT_TTL_DEPTH_1: block time at depth 1
    base::Duration TimeoutDepth1{};
    // QTEL_ALERT_TTL_DEPTH_2: block time at depth 2
    base::Duration TimeoutDepth2{};
    // QTEL_ALERT_TTL_DEPTH_3: block time at depth 3
    base::Duration TimeoutDepth3{};
    // QTEL_ALERT_TTL_DEPTH_4: block time at depth 4
    base::Duration TimeoutDepth4{};
    // QTEL_ALERT_TTL_DEPTH_5: block time at depth 5
    base::Duration TimeoutDepth5{};
  } TTL;
  struct SearchBotsGroup {
    // QTEL_SEARCH_BOTS_WHITELIST_TTL: how long a verified search-engine crawler stays allowed
    base::Duration WhitelistTTL{};
    // QTEL_SEARCH_BOTS_DNS_RESOLVER_TIMEOUT: limit of one name look-up when a crawler is verified
    base::Duration DNSResolverTimeout{};
  } SearchBots;
};

struct ClientCorrelationConfig {
  // QUORVANTEL_CLIENTTEL_HOST: server host
  std::string QUTELServerHost{};
  // QUORVANTEL_CLIENTTEL_PORT: server port
  std::string QUTELServerPort{};
  // QUORVANTEL_CLIENTTEL_USE_SSL: use TLS
  bool UseSSL{};
  // QTEL_CLIENT_BACKOFF_MAX_INTERVAL: longest pause between reconnection attempts
  base::Duration BackoffMaxInterval{};
  // QTEL_CLIENT_BACKOFF_MAX_ELAPSED_TIME: total time of one series of reconnection attempts
  base::Duration BackoffMaxElapsedTime{};
  // QTEL_CLIENT_BACKOFF_MULTIPLIER: growth factor of the pause
  double BackoffMultiplier{};
  // QTEL_CLIENT_CONNECT_TIMEOUT: limit of one connection attempt
  base::Duration ConnectTimeout{};
};

struct ClientAPIConfig {
  // QUORVANTEL_API_URL: API base; also the base of the public-address echo
  std::string QUTELApiUrl{};
  // QTEL_CLIENT_BACKOFF_MAX_INTERVAL: limit of one HTTP request
  base::Duration ClientHTTPTimeout{};
  // QTEL_TOKEN_CHECK_INTERVAL: pause between checks while the API sender waits for a service token
  base::Duration TokenCheckInterval{};
  // QTEL_STATS_FLUSH_INTERVAL: period of the send-statistics report
  base::Duration StatsFlushInterval{};
  // QTEL_CLIENT_QUEUE_SIZE: in-memory size of the outbound queue
  int BufferLimit{};
  // QTEL_APIGW_STATISTICS_REPORTING_INTERVAL: period of the gateway statistics report
  base::Duration APIGWStatisticsInterval{};
  // QUORVAN_PROXY_URL: base address of the local product proxy
  std::string ProxyURL{};
};

struct ConfigWatcherConfig {
  // QTEL_CONFIG_WATCHER_DELAY: settling delay after a change
  base::Duration Delay{};
  // QTEL_CONFIG_WATCHER_APP_CONF_DIR: watched directory
  std::string AppConfDir{};
  // QTEL_CONFIG_WATCHER_SYSTEM_CONF_DIR: name of the watched sub-directory
  std::string SystemConfDirName{};
  // QTEL_CONFIG_WATCHER_LOCAL_CONF_NAME: name of the watched local configuration file
  std::string LocalConfFileName{};
};

struct DataBaseConfig {
  // QTEL_DATABASE_DIRECTORY: directory of the database files
  std::string DatabaseDirectory{};
  // QTEL_DATABASE_RESIDENT_FILE: main database file
  std::string ResidentDatabase{};
  // QTEL_DATABASE_NONRESIDENT_FILE: file attached as `nonresident`
  std::string NonResidentDatabase{};
  // QTEL_DATABASE_IPSETLISTS_FILE: file attached as `ipsetlists`
  std::string IpsetlistsDatabase{};
};

struct ErrorStatsConfig {
  // QTEL_ERROR_STAT_REPORT_INTERVAL: report period
  base::Duration ReportInterval{};
  // QTEL_ERROR_STAT_AGGREGATE_BUFFER_SIZE: in-memory size of the plugin's outbound queue
  int QueueBufferLimit{};
};

struct FeatureFlagsConfig {
  // QTEL_FEATURE_FLAGS_API_URL: API base
  std::string QUTELApiUrl{};
  // QTEL_FEATURE_FLAGS_SYNC_INTERVAL: period of synchronisation, seconds
  int SyncInterval{};
  // QTEL_FEATURE_FLAGS_INIT_DELAY: delay before the first synchronisation, seconds
  int InitDelay{};
  // QTEL_FEATURE_FLAGS_UNREG_DELAY: pause before the next attempt while no service token is available, seconds
  int UnregDelay{};
  // QTEL_FEATURE_FLAGS_USE_SERVER_DELAY: take the next pause from the server's answer when it gives one above zero
  bool UseServerDelay{};
};

struct GeoGetterConfig {
  // QTEL_GEO_LITE_COUNTRY_DB_PATH: GeoLite2 country database
  std::string GeoLite2CountryDB{};
};

struct IgnoreCSFWhitelistedConfig {
  // QTEL_CSF_WL_SYNC_PERIOD: period of the CSF allow-list synchronisation
  base::Duration SyncPeriod{};
};

struct IntegrationReaderConfig {
  // QTEL_INTEGRAION_CONFIG_PATH: integration file of a generic hosting integration
  std::string IntegrationConfigPath{};
  // QTEL_INTEGRAION_AUDIT_LOG_PATH_KEY: key of the audit-log file in section "web_server"
  std::string AuditLogPathKey{};
  // QTEL_INTEGRAION_AUDIT_LOG_DIR_PATH_KEY: key of the audit-log directory in section "web_server"
  std::string AuditLogDirPathKey{};
  // QTEL_INTEGRAION_BACKOFF_MAX_INTERVAL: longest pause between attempts to read the audit-log key
  base::Duration BackoffMaxInterval{};
};

// The shortest pause between two requests of the remote-list
// synchronisation, in seconds; an error time-out below it is raised to it.
inline constexpr int kMinRemoteIPListDelaySeconds = 10;

struct IPlistConfig {
  // QUORVANTEL_REMOTE_IPLIST_ERROR_TIMEOUT: default pause after a failed synchronisation, seconds
  int DefaultErrorTimeout{};
  // QUORVANTEL_API_URL: API base
  std::string QUTELApiUrl{};
  // QTEL_REMOTE_IPLIST_DISABLED: true leaves the remote-list plugin out of the plugin list
  bool Disabled{};
};

struct TokenManagerConfig {
  // QTEL_LICENSE_MANAGER_FILES_WAIT_INTERVAL: period of the waiting task, first delay and retry base of the age check
  base::Duration FilesWaitInterval{};
  // QTEL_LICENSE_TOKEN_PATH: the token file
  std::string TokenPath{};
};

struct PAMConfig {
  // QTEL_PAM_EXPORT_DELAY: none; decoded and checked only
  base::Duration ExportDelay{};
};

struct PersistentStoragePluginConfig {
  // QTEL_PERSISTENT_STORAGE_PULL_DELAY: poll period while the plugin waits, at shutdown, for incident writes in progress
  base::Duration PullDelay{};
};

struct ConfigReaderConfig {
  // QTEL_CONFIG_READER_MERGED_CONFIG_FILE_PATH: merged YAML configuration file
  std::string MergedConfigFilePath{};
  // QTEL_CONFIG_READER_VTL_CONFIG_FILE_PATH: access-logger configuration file, read by the firewall layer's second reader
  std::string VTLConfigFilePath{};
};

struct ProtectorConfig {
  // QTEL_RULES_MANAGER_CHECK_INTERVAL: period of the runner
  base::Duration CheckInterval{};
  // QTEL_RULES_MANAGER_CONSISTENCY_CHECK_INTERVAL: period of the IP-set consistency check
  base::Duration IpsetConsistencyCheckInterval{};
  // QTEL_RULES_MANAGER_EXECUTE_TIMOUT: limit of one run of the rules-checker script
  base::Duration ScriptExecuteTimeout{};
  // QTEL_PYTHON_BINARY_PATH: interpreter that runs the script
  std::string PythonBinary{};
  // QTEL_RULES_MANAGER_SCRIPT_PATH: rules-checker script
  std::string RulesCheckerScript{};
  // QTEL_GLOBAL_WHITELIST_DIR_PATH: directory of the static allow lists
  std::string GlobalWhitelistDirPath{};
  // QTEL_COUNTRY_SUBNET_FIL_PATHS: location of the country subnet files
  std::string CountrySubnetFilePaths{};
  // QTEL_USE_PYTHON_FOR_RULES: let the external script check the rules
  bool UsePythonBackend{};
};

struct SensorConfig {
  struct GenericGroup {
    // QTEL_SENSOR_GENERIC_LIST_RESPONSE_TIMEOUT: limit of a list request on the generic socket
    base::Duration ListsResponseTimeout{};
    // QTEL_SENSOR_GENERIC_SOCK_PATH: generic sensor socket
    std::string GenericSocketPath{};
    // QTEL_SENSOR_GENERIC_MAX_CONCURRENT_CONNS: connections served at once
    int MaxConcurrentConnections{};
    // QTEL_SENSOR_GENERIC_CONNECTION_READ_TIMEOUT: read limit of one connection
    base::Duration ConnectionReadTimeout{};
  } Generic;
  struct ModsecGroup {
    // QTEL_SENSOR_MODSEC_BACKOFF_MAX_INTERVAL: longest pause of the audit-log sensor's retries
    base::Duration BackoffMaxInterval{};
    // QTEL_SENSOR_MODSEC_ACCUMULATED_WAIT_INTERVAL: how long the audit-log sensor gathers entries
    base::Duration AccumulatedWaitInterval{};
  } Modsec;
  struct OssecGroup {
    // QTEL_SENSOR_OSSEC_MIN_SEVERITY_LEVEL: lowest OSSEC alert level read
    int MinSeverity{};
    // QTEL_SENSOR_OSSEC_SOURCE_FILE: OSSEC alerts file
    std::string SourceFile{};
  } Ossec;
  struct CalvernetGroup {
    // QTEL_SENSOR_CALVERNET_SOCKET_PATH: web-shield event socket
    std::string SocketPath{};
    // QTEL_SENSOR_CALVERNET_USERNAME: user of the web shield, owner of that socket
    std::string User{};
  } Calvernet;
};

struct SharedRulesConfig {
  // QTEL_SHARED_RULES_CONFIG_FILE_PATH: disabled-rules file
  std::string ConfigFilePath{};
  // QTEL_SHARED_RULES_SUPPORTED_PLUGINS: sensors whose rules can be disabled
  std::vector<std::string> SupportedPlugins{};
  // QTEL_SHARED_RULES_DELAY: settling delay after a change of the file
  base::Duration Delay{};
};

struct StrategyConfig {
  // QTEL_CSFCOOP_STRATEGY_PATH: marker of the CSF-cooperation strategy
  std::string CSFCoopStrategyPath{};
  // QTEL_PRIMARYIDS_STRATEGY_PATH: marker of the primary-IDS strategy
  std::string PrimaryIDSStrategyPath{};
  // QTEL_STRATEGY_CHECKER_TIMEOUT: period of the strategy check
  base::Duration CheckTimeout{};
  // QTEL_STRATEGY_DEDUP_INTERVAL: settling delay of strategy changes
  base::Duration DedupInterval{};
};

struct WhitelistPanelLoginPluginConfig {
  // QTEL_PANEL_LOGIN_WL_TTL: how long an address that logged in to the panel stays allowed, seconds
  int64_t TTL{};
};

struct ZaplogAppConfig {
  // QTEL_ZAPLOG_LOG_FILE_PATHS: log outputs
  std::vector<std::string> LogFilePaths{};
  // QTEL_ZAPLOG_DEFAULT_SENTRY_TAGS: JSON file of error-report tags
  std::string SentryTagsPath{};
  // QTEL_ZAPLOG_DEFAULT_LOG_LEVEL: lowest level written (0 info, 1 warn, 2 error, ...)
  uint8_t BaseLoggerLevel{};
  // QTEL_SENTRY_DSN: where error reports go (endpoint and key); empty sends none
  std::string SentryDSN{};
};

struct AppConfig {
  std::shared_ptr<const ::tarrowind::common::config::ManagerConfig> ManagerConfig;
  std::shared_ptr<const ::tarrowind::common::config::NATSConfig> NATSConfig;
  std::shared_ptr<const ::tarrowind::common::config::AggregateConfig> AggregateConfig;
  std::shared_ptr<const ::tarrowind::common::config::AlertConfig> AlertConfig;
  std::shared_ptr<const ::tarrowind::common::config::ClientCorrelationConfig> ClientCorrelationConfig;
  std::shared_ptr<const ::tarrowind::common::config::ClientAPIConfig> ClientAPIConfig;
  std::shared_ptr<const ::tarrowind::common::config::ConfigWatcherConfig> ConfigWatcherConfig;
  std::shared_ptr<const ::tarrowind::common::config::DataBaseConfig> DataBaseConfig;
  std::shared_ptr<const ::tarrowind::common::config::ErrorStatsConfig> ErrorStatsConfig;
  std::shared_ptr<const ::tarrowind::common::config::FeatureFlagsConfig> FeatureFlagsConfig;
  std::shared_ptr<const ::tarrowind::common::config::GeoGetterConfig> GeoGetterConfig;
  std::shared_ptr<const ::tarrowind::common::config::IgnoreCSFWhitelistedConfig> IgnoreCSFWhitelistedConfig;
  std::shared_ptr<const ::tarrowind::common::config::IntegrationReaderConfig> IntegrationReaderConfig;
  std::shared_ptr<const ::tarrowind::common::config::IPlistConfig> IPlistConfig;
  std::shared_ptr<const ::tarrowind::common::config::TokenManagerConfig> TokenManagerConfig;
  std::shared_ptr<const ::tarrowind::common::config::PAMConfig> PAMConfig;
  std::shared_ptr<const ::tarrowind::common::config::PersistentStoragePluginConfig> PersistentStoragePluginConfig;
  std::shared_ptr<const ::tarrowind::common::config::ConfigReaderConfig> ConfigReaderConfig;
  std::shared_ptr<const ::tarrowind::common::config::ProtectorConfig> ProtectorConfig;
  std::shared_ptr<const ::tarrowind::common::config::SensorConfig> SensorConfig;
  std::shared_ptr<const ::tarrowind::common::config::SharedRulesConfig> SharedRulesConfig;
  std::shared_ptr<const ::tarrowind::common::config::StrategyConfig> StrategyConfig;
  std::shared_ptr<const ::tarrowind::common::config::WhitelistPanelLoginPluginConfig> WhitelistPanelLoginPluginConfig;
  std::shared_ptr<const ::tarrowind::common::config::ZaplogAppConfig> ZaplogAppConfig;
  base::Duration WaitForConfig{};
  // Values that were mended rather than refused, said in words for the log:
  // the environment is read before the logger is set up, which reads its
  // settings from here.
  std::vector<std::string> Warnings;
};

// Looks a variable up; unset gives no value.
using LookupFn = std::function<std::optional<std::string>(const std::string& key)>;

// Decodes every field from the process environment. On failure the error
// names every failing field in decoding order and no record is returned.
base::Result<AppConfig> Init();
// The same over any source of variables (tests).
base::Result<AppConfig> InitFrom(const LookupFn& lookup);

}  // namespace tarrowind::common::config
