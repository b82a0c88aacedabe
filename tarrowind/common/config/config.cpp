/*
 * Turns string settings, by default environment variables, into the typed sections of an
 * AppConfig. InitFrom passes each setting's key and default to a Decoder, which writes the parsed
 * value into a plain Decoded struct and records failures instead of stopping, so one error can
 * list all the bad settings together. Checks that go beyond a value's type run after the decoding
 * and before the failures are looked at. Only when there are none are the sections moved into
 * shared, read-only objects. Init is the same path with getenv as the source.
 */
#include "tarrowind/common/config/config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>


namespace tarrowind::common::config {
namespace {

// Accepts ASCII digits only, whatever the locale. The empty string is refused, which also turns
// away a lone "+" or "-" once Signed has cut off the sign.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decodes one field at a time and keeps every failure in order.
class Decoder {
 public:
  // Only a reference to the lookup is kept, so the function object must outlive the decoder.
  // InitFrom meets this because its parameter lives for the whole call.
  explicit Decoder(const LookupFn& lookup) : lookup_(lookup) {}

  // Any text is accepted, so this method cannot fail: paths, hosts and URLs are not checked for
  // form or existence here.
  void Text(std::string& out, const char* key, const char* field, const char* def) { out = Value(key, def); }

  // Splits at each comma without trimming blanks, and keeps empty pieces: "a,,b" gives "a", "" and
  // "b". The result has at least one element, because the text after the last comma is always
  // added.
  void List(std::vector<std::string>& out, const char* key, const char* field, const char* def) {
    std::string v = Value(key, def);
    out.clear();
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      // On the last piece `comma` is npos, and substr cuts the oversized count to what is left.
      // For "cphulk,lfd" the first pass takes 6 characters from 0, the second takes everything
      // from 7.
      out.push_back(v.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  // Only these exact spellings count, so "yes", "on" or "tRUE" is a failure. As in the other
  // parsers, a failure leaves `out` as it was.
  void Bool(bool& out, const char* key, const char* field, const char* def) {
    std::string v = Value(key, def);
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") out = true;
    else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") out = false;
    else Failed(field, "bool", base::InvalidValueText("boolean", v));
  }

  // These five differ only in the type that sets the range and in the type name shown in the
  // failure text. The signed ones allow a leading "+" or "-"; the unsigned ones do not.
  void Int(int& out, const char* key, const char* field, const char* def) { Signed(out, key, field, def, "int"); }
  void Int32(int32_t& out, const char* key, const char* field, const char* def) { Signed(out, key, field, def, "int32"); }
  void Int64(int64_t& out, const char* key, const char* field, const char* def) { Signed(out, key, field, def, "int64"); }
  void Uint8(uint8_t& out, const char* key, const char* field, const char* def) { Unsigned(out, key, field, def, "uint8"); }
  void Uint16(uint16_t& out, const char* key, const char* field, const char* def) { Unsigned(out, key, field, def, "uint16"); }

  void Float(double& out, const char* key, const char* field, const char* def) {
    std::string v = Value(key, def);
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    // strtod skips leading blanks itself, so they are caught beforehand; in that case, and for
    // empty text, `end` stays null and the next line reports the failure. The cast is needed
    // because isspace is undefined for negative char values.
    double d = v.empty() || std::isspace(static_cast<unsigned char>(v[0])) ? 0 : std::strtod(v.c_str(), &end);
    // The whole text must be used up. "2.5x" stops at the "x" and "abc" stops at its first
    // character, so both are refused.
    if (!end || *end != '\0') return Failed(field, "float64", base::InvalidValueText("number", v));
    // "1e999" has a valid form and passes the check above, but strtod flags it with ERANGE. It
    // therefore gets the out-of-range text rather than the invalid one.
    if (errno == ERANGE) return Failed(field, "float64", base::OutOfRangeText("number", v));
    out = d;
  }

  void Duration(base::Duration& out, const char* key, const char* field, const char* def) {
    auto r = base::ParseDuration(Value(key, def));
    if (!r) return Failed(field, "duration", "unable to parse duration: " + r.error().Message());
    // Every duration setting is a wait, a period or a lifetime.
    if (r->count() < 0) return Invalid(field, fmt::format("must not be negative, got {}", base::FormatDuration(*r)));
    out = *r;
  }

  // A check beyond the value's type; `why` completes the field's message.
  void Invalid(const char* field, const std::string& why) {
    // The field is not added to failed_fields_, so FieldFailed stays false for it. The message
    // still goes into failures_ and makes InitFrom fail.
    failures_.push_back(fmt::format("invalid value on field {}: {}", base::Quote(field), why));
  }

  const std::vector<std::string>& failures() const { return failures_; }
  // Tells whether a field's text failed to parse, in which case its variable does not hold the
  // user's value and a further check would add a misleading second message. The match is by field
  // name alone, without the section, so ask only about names that occur once:
  // "BackoffMaxInterval", for example, is used by several sections.
  bool FieldFailed(std::string_view field) const {
    for (const auto& f : failed_fields_)
      if (f == field) return true;
    return false;
  }

 private:
  // A value that is present but empty counts as missing. With QTEL_NATS_PORT set to "" the result
  // is "44222", just as if it were unset, so a setting with a default cannot be blanked. The
  // default then goes through the same parser as a user's text and must be valid for its type.
  std::string Value(const char* key, const char* def) {
    auto v = lookup_(key);
    return v && !v->empty() ? *v : std::string(def);
  }

  // Records a parse failure in both lists: the name for FieldFailed, the full text for the final
  // error. It returns void so that the parsers can report and leave in one statement.
  void Failed(const char* field, const char* type, const std::string& why) {
    failed_fields_.push_back(field);
    failures_.push_back(
        fmt::format("parse error on field {} of type {}: {}", base::Quote(field), base::Quote(type), why));
  }

  // Reads one optional sign followed by decimal digits. Text of another form is reported as
  // invalid, and a well-formed number that T cannot hold as out of range: for int32, "12a" is the
  // first case and "3000000000" the second.
  template <class T>
  void Signed(T& out, const char* key, const char* field, const char* def, const char* type) {
    std::string v = Value(key, def);
    // The view loses its sign below while `v` stays whole, so that the failure texts can quote the
    // value as it was given.
    std::string_view digits = v;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // Only one sign was removed, so "--5" arrives here as "-5" and is refused.
    if (!AllDigits(digits)) return Failed(field, type, base::InvalidValueText("integer", v));
    // int is decoded with a 32-bit range whatever the platform's int is.
    using Wide = __int128;
    Wide n = 0;
    for (char c : digits) {
      n = n * 10 + (c - '0');
      // Stops a long run of digits from overflowing the 128-bit sum. Before each step n is at most
      // 18446744073709551615, so after it n is below 1.9e20, which fits easily. The cut-off value
      // is wrong as a number but, negated or not, still lies outside every signed type used here,
      // so the range check refuses it.
      if (n > Wide(std::numeric_limits<uint64_t>::max())) break;
    }
    // The sign is applied in the wide type and before the range check, so the lowest value works:
    // "-2147483648" is first built as 2147483648, which int32 could not hold, and fits once
    // negated.
    if (neg) n = -n;
    if (n < Wide(std::numeric_limits<T>::min()) || n > Wide(std::numeric_limits<T>::max()))
      return Failed(field, type, base::OutOfRangeText("integer", v));
    out = static_cast<T>(n);
  }

  // As Signed, but without a sign: for uint8 both "-1" and "+5" are invalid text, while "300" is
  // well formed and fails as out of range because the limit is 255.
  template <class T>
  void Unsigned(T& out, const char* key, const char* field, const char* def, const char* type) {
    std::string v = Value(key, def);
    if (!AllDigits(v)) return Failed(field, type, base::InvalidValueText("unsigned integer", v));
    unsigned __int128 n = 0;
    for (char c : v) {
      n = n * 10 + (c - '0');
      // The same guard as in Signed: stopping just past the 64-bit maximum keeps the sum from
      // wrapping around, and what is left is still too large for T.
      if (n > std::numeric_limits<uint64_t>::max()) break;
    }
    if (n > std::numeric_limits<T>::max()) return Failed(field, type, base::OutOfRangeText("unsigned integer", v));
    out = static_cast<T>(n);
  }

  const LookupFn& lookup_;
  // Complete messages in the order in which the fields were decoded and checked. An empty list is
  // what InitFrom takes as success.
  std::vector<std::string> failures_;
  // Names of the fields whose text did not parse; fields refused by Invalid are not among them.
  std::vector<std::string> failed_fields_;
};

// Working copy whose sections can still be changed, which the checks in InitFrom need, since
// AppConfig gets them as const. Members share their types' names, so the types are written with
// their full path; a bare name would change its meaning inside the struct.
struct Decoded {
  ::tarrowind::common::config::ManagerConfig ManagerConfig;
  ::tarrowind::common::config::NATSConfig NATSConfig;
  ::tarrowind::common::config::AggregateConfig AggregateConfig;
  ::tarrowind::common::config::AlertConfig AlertConfig;
  ::tarrowind::common::config::ClientCorrelationConfig ClientCorrelationConfig;
  ::tarrowind::common::config::ClientAPIConfig ClientAPIConfig;
  ::tarrowind::common::config::ConfigWatcherConfig ConfigWatcherConfig;
  ::tarrowind::common::config::DataBaseConfig DataBaseConfig;
  ::tarrowind::common::config::ErrorStatsConfig ErrorStatsConfig;
  ::tarrowind::common::config::FeatureFlagsConfig FeatureFlagsConfig;
  ::tarrowind::common::config::GeoGetterConfig GeoGetterConfig;
  ::tarrowind::common::config::IgnoreCSFWhitelistedConfig IgnoreCSFWhitelistedConfig;
  ::tarrowind::common::config::IntegrationReaderConfig IntegrationReaderConfig;
  ::tarrowind::common::config::IPlistConfig IPlistConfig;
  ::tarrowind::common::config::TokenManagerConfig TokenManagerConfig;
  ::tarrowind::common::config::PAMConfig PAMConfig;
  ::tarrowind::common::config::PersistentStoragePluginConfig PersistentStoragePluginConfig;
  ::tarrowind::common::config::ConfigReaderConfig ConfigReaderConfig;
  ::tarrowind::common::config::ProtectorConfig ProtectorConfig;
  ::tarrowind::common::config::SensorConfig SensorConfig;
  ::tarrowind::common::config::SharedRulesConfig SharedRulesConfig;
  ::tarrowind::common::config::StrategyConfig StrategyConfig;
  ::tarrowind::common::config::WhitelistPanelLoginPluginConfig WhitelistPanelLoginPluginConfig;
  ::tarrowind::common::config::ZaplogAppConfig ZaplogAppConfig;
  // Belongs to no section and is copied into AppConfig as a plain value.
  base::Duration WaitForConfig{};
};

}  // namespace

// Either returns a complete configuration or one error naming the failed fields, never a partly
// filled result. A new section has to be added in three places: Decoded, the decoding calls and
// the block that fills `out`. If the last is forgotten, its values are read and then dropped.
base::Result<AppConfig> InitFrom(const LookupFn& lookup) {
  Decoded cfg;
  Decoder d(lookup);
  // Each call gives the target, the key, the name used in messages and the default. The key must
  // match the source exactly: a different spelling is simply not found and the default applies
  // without a message. The order of the calls is the order of the failures in the error.
  d.Duration(cfg.ManagerConfig.MessageGraceTimeout, "QTEL_MESSAGE_GRACE_TIMEOUT", "MessageGraceTimeout", "30s");
  d.Duration(cfg.ManagerConfig.MessageLifetimeTimeout, "QTEL_MESSAGE_LIFETIME_TIMEOUT", "MessageLifetimeTimeout", "6m");
  d.Duration(cfg.ManagerConfig.PluginShutdownTimeout, "QTEL_PLUGIN_SHUTDOWN_TIMEOUT", "PluginShutdownTimeout", "20s");
  // One of two integers with a further check below: "0" parses here and is refused there.
  d.Int(cfg.ManagerConfig.MaxConcurrentMessages, "QTEL_MAX_CONCURRENT_MESSAGES", "MaxConcurrentMessages", "40");
  d.Bool(cfg.NATSConfig.Enabled, "QTEL_NATS_ENABLED", "Enabled", "true");
  d.Text(cfg.NATSConfig.StoreDir, "QTEL_NATS_STORE_DIR", "StoreDir", "/var/quorvantel/nats");
  // 268435456 is 256 * 1024 * 1024 and the next default is 16 * 1024 * 1024. Both must be written
  // as plain integers; a suffix such as "256M" is a parse failure.
  d.Int64(cfg.NATSConfig.MaxStoreSize, "QTEL_NATS_MAX_STORE_SIZE", "MaxStoreSize", "268435456");
  d.Int64(cfg.NATSConfig.MaxMemorySize, "QTEL_NATS_MAX_MEMORY_SIZE", "MaxMemorySize", "16777216");
  d.Duration(cfg.NATSConfig.ShutdownTimeout, "QTEL_NATS_SHUTDOWN_TIMEOUT", "ShutdownTimeout", "5s");
  // The 16-bit type does the range check: "70000" is above 65535 and is refused.
  d.Uint16(cfg.NATSConfig.Port, "QTEL_NATS_PORT", "Port", "44222");
  d.Text(cfg.NATSConfig.TokenFilePath, "QTEL_NATS_TOKEN_PATH", "TokenFilePath", "/var/run/quorvantel/nats.token");
  d.Text(cfg.NATSConfig.AddrFilePath, "QTEL_NATS_ADDR_PATH", "AddrFilePath", "/var/run/quorvantel/nats.addr");
  d.Bool(cfg.NATSConfig.EnableBPFGuard, "QTEL_NATS_BPF_GUARD", "EnableBPFGuard", "true");
  d.Int32(cfg.NATSConfig.MaxPayload, "QTEL_NATS_MAX_PAYLOAD", "MaxPayload", "10485760");
  d.Int(cfg.AggregateConfig.QueueBufferLimit, "QTEL_AGGREGATE_BUFFER_SIZE", "QueueBufferLimit", "5");
  d.Duration(cfg.AggregateConfig.Interval, "QTEL_AGGREGATE_MESSAGE_INTERVAL", "Interval", "60s");
  d.Int(cfg.AggregateConfig.ReportingSeverity, "QTEL_AGGREGATE_REPORTING_SEVERITY", "ReportingSeverity", "4");
  d.Int(cfg.AggregateConfig.MaxEvents, "QTEL_AGGREGATE_MAX_EVENTS", "MaxEvents", "10000");
  d.Int(cfg.AlertConfig.Ossec.MinAlertLevel, "QTEL_ALERT_OSSEC_MIN_LEVEL", "MinAlertLevel", "6");
  d.Text(cfg.AlertConfig.Ossec.CsfConfig, "QTEL_ALERT_CSF_CONFIG", "CsfConfig", "/etc/csf/csf.conf");
  d.Text(cfg.AlertConfig.Ossec.BlockReportScript, "QTEL_ALERT_LFD_BLOCK_REPORT_SCRIPT", "BlockReportScript", "/opt/quorvantel/venv/share/quorvantel/scripts/lfd_block.py");
  d.Text(cfg.AlertConfig.Ossec.ScanPortRule, "QTEL_ALERT_SCAN_REPORT_RULE", "ScanPortRule", "13121");
  // The defaults rise with the depth from 5m to 360h, which is 15 days. Each depth is read on its
  // own, so changing one leaves the others as they are.
  d.Duration(cfg.AlertConfig.TTL.TimeoutDepth0, "QTEL_ALERT_TTL_DEPTH_0", "TimeoutDepth0", "5m");
  d.Duration(cfg.AlertConfig.TTL.TimeoutDepth1, "QTEL_ALERT_TTL_DEPTH_1", "TimeoutDepth1", "30m");
  d.Duration(cfg.AlertConfig.TTL.TimeoutDepth2, "QTEL_ALERT_TTL_DEPTH_2", "TimeoutDepth2", "3h");
  d.Duration(cfg.AlertConfig.TTL.TimeoutDepth3, "QTEL_ALERT_TTL_DEPTH_3", "TimeoutDepth3", "12h");
  d.Duration(cfg.AlertConfig.TTL.TimeoutDepth4, "QTEL_ALERT_TTL_DEPTH_4", "TimeoutDepth4", "72h");
  d.Duration(cfg.AlertConfig.TTL.TimeoutDepth5, "QTEL_ALERT_TTL_DEPTH_5", "TimeoutDepth5", "360h");
  d.Duration(cfg.AlertConfig.SearchBots.WhitelistTTL, "QTEL_SEARCH_BOTS_WHITELIST_TTL", "WhitelistTTL", "24h");
  d.Duration(cfg.AlertConfig.SearchBots.DNSResolverTimeout, "QTEL_SEARCH_BOTS_DNS_RESOLVER_TIMEOUT", "DNSResolverTimeout", "15s");
  d.Text(cfg.ClientCorrelationConfig.QUTELServerHost, "QUORVANTEL_CLIENTTEL_HOST", "QUTELServerHost", kDefaultCorrelationHost);
  // Kept as text, unlike the NATS port, so decoding does not check that it is a number.
  d.Text(cfg.ClientCorrelationConfig.QUTELServerPort, "QUORVANTEL_CLIENTTEL_PORT", "QUTELServerPort", "443");
  d.Bool(cfg.ClientCorrelationConfig.UseSSL, "QUORVANTEL_CLIENTTEL_USE_SSL", "UseSSL", "true");
  d.Duration(cfg.ClientCorrelationConfig.BackoffMaxInterval, "QTEL_CLIENT_BACKOFF_MAX_INTERVAL", "BackoffMaxInterval", "5m");
  d.Duration(cfg.ClientCorrelationConfig.BackoffMaxElapsedTime, "QTEL_CLIENT_BACKOFF_MAX_ELAPSED_TIME", "BackoffMaxElapsedTime", "3h");
  d.Float(cfg.ClientCorrelationConfig.BackoffMultiplier, "QTEL_CLIENT_BACKOFF_MULTIPLIER", "BackoffMultiplier", "2");
  d.Duration(cfg.ClientCorrelationConfig.ConnectTimeout, "QTEL_CLIENT_CONNECT_TIMEOUT", "ConnectTimeout", "30s");
  d.Text(cfg.ClientAPIConfig.QUTELApiUrl, "QUORVANTEL_API_URL", "QUTELApiUrl", kDefaultAPIURL);
  d.Duration(cfg.ClientAPIConfig.ClientHTTPTimeout, "QTEL_CLIENT_BACKOFF_MAX_INTERVAL", "ClientHTTPTimeout", "60s");
  d.Duration(cfg.ClientAPIConfig.TokenCheckInterval, "QTEL_TOKEN_CHECK_INTERVAL", "TokenCheckInterval", "30s");
  d.Duration(cfg.ClientAPIConfig.StatsFlushInterval, "QTEL_STATS_FLUSH_INTERVAL", "StatsFlushInterval", "10m");
  d.Int(cfg.ClientAPIConfig.BufferLimit, "QTEL_CLIENT_QUEUE_SIZE", "BufferLimit", "50");
  d.Duration(cfg.ClientAPIConfig.APIGWStatisticsInterval, "QTEL_APIGW_STATISTICS_REPORTING_INTERVAL", "APIGWStatisticsInterval", "3h");
  d.Text(cfg.ClientAPIConfig.ProxyURL, "QUORVAN_PROXY_URL", "ProxyURL", "http://127.0.0.1:11234");
  d.Duration(cfg.ConfigWatcherConfig.Delay, "QTEL_CONFIG_WATCHER_DELAY", "Delay", "1s");
  d.Text(cfg.ConfigWatcherConfig.AppConfDir, "QTEL_CONFIG_WATCHER_APP_CONF_DIR", "AppConfDir", "/etc/sysconfig/quorvantel/");
  d.Text(cfg.ConfigWatcherConfig.SystemConfDirName, "QTEL_CONFIG_WATCHER_SYSTEM_CONF_DIR", "SystemConfDirName", "quorvantel.config.d");
  d.Text(cfg.ConfigWatcherConfig.LocalConfFileName, "QTEL_CONFIG_WATCHER_LOCAL_CONF_NAME", "LocalConfFileName", "quorvantel.config");
  // The directory and the three file names are independent settings. Decoding only stores them and
  // opens no file.
  d.Text(cfg.DataBaseConfig.DatabaseDirectory, "QTEL_DATABASE_DIRECTORY", "DatabaseDirectory", "/var/quorvantel");
  d.Text(cfg.DataBaseConfig.ResidentDatabase, "QTEL_DATABASE_RESIDENT_FILE", "ResidentDatabase", "quorvantel-resident.db");
  d.Text(cfg.DataBaseConfig.NonResidentDatabase, "QTEL_DATABASE_NONRESIDENT_FILE", "NonResidentDatabase", "quorvantel.db");
  d.Text(cfg.DataBaseConfig.IpsetlistsDatabase, "QTEL_DATABASE_IPSETLISTS_FILE", "IpsetlistsDatabase", "quorvantel-ipsetlists.db");
  d.Duration(cfg.ErrorStatsConfig.ReportInterval, "QTEL_ERROR_STAT_REPORT_INTERVAL", "ReportInterval", "8h");
  d.Int(cfg.ErrorStatsConfig.QueueBufferLimit, "QTEL_ERROR_STAT_AGGREGATE_BUFFER_SIZE", "QueueBufferLimit", "5");
  d.Text(cfg.FeatureFlagsConfig.QUTELApiUrl, "QTEL_FEATURE_FLAGS_API_URL", "QUTELApiUrl", kDefaultAPIURL);
  // This and the two delays after it are plain integers, not durations, so "3600" is accepted and
  // "1h" is a parse failure.
  d.Int(cfg.FeatureFlagsConfig.SyncInterval, "QTEL_FEATURE_FLAGS_SYNC_INTERVAL", "SyncInterval", "3600");
  d.Int(cfg.FeatureFlagsConfig.InitDelay, "QTEL_FEATURE_FLAGS_INIT_DELAY", "InitDelay", "10");
  d.Int(cfg.FeatureFlagsConfig.UnregDelay, "QTEL_FEATURE_FLAGS_UNREG_DELAY", "UnregDelay", "30");
  d.Bool(cfg.FeatureFlagsConfig.UseServerDelay, "QTEL_FEATURE_FLAGS_USE_SERVER_DELAY", "UseServerDelay", "true");
  d.Text(cfg.GeoGetterConfig.GeoLite2CountryDB, "QTEL_GEO_LITE_COUNTRY_DB_PATH", "GeoLite2CountryDB", "/var/quorvantel/files/geo/v1/GeoLite2-Country.mmdb");
  d.Duration(cfg.IgnoreCSFWhitelistedConfig.SyncPeriod, "QTEL_CSF_WL_SYNC_PERIOD", "SyncPeriod", "120s");
  d.Text(cfg.IntegrationReaderConfig.IntegrationConfigPath, "QTEL_INTEGRAION_CONFIG_PATH", "IntegrationConfigPath", "/etc/sysconfig/quorvantel/integration.conf");
  d.Text(cfg.IntegrationReaderConfig.AuditLogPathKey, "QTEL_INTEGRAION_AUDIT_LOG_PATH_KEY", "AuditLogPathKey", "modsec_audit_log");
  d.Text(cfg.IntegrationReaderConfig.AuditLogDirPathKey, "QTEL_INTEGRAION_AUDIT_LOG_DIR_PATH_KEY", "AuditLogDirPathKey", "modsec_audit_logdir");
  d.Duration(cfg.IntegrationReaderConfig.BackoffMaxInterval, "QTEL_INTEGRAION_BACKOFF_MAX_INTERVAL", "BackoffMaxInterval", "300s");
  d.Int(cfg.IPlistConfig.DefaultErrorTimeout, "QUORVANTEL_REMOTE_IPLIST_ERROR_TIMEOUT", "DefaultErrorTimeout", "600");
  // Same key and default as the URL in ClientAPIConfig, so one variable moves both. The URL in
  // FeatureFlagsConfig has a key of its own and does not follow.
  d.Text(cfg.IPlistConfig.QUTELApiUrl, "QUORVANTEL_API_URL", "QUTELApiUrl", kDefaultAPIURL);
  d.Bool(cfg.IPlistConfig.Disabled, "QTEL_REMOTE_IPLIST_DISABLED", "Disabled", "false");
  d.Duration(cfg.TokenManagerConfig.FilesWaitInterval, "QTEL_LICENSE_MANAGER_FILES_WAIT_INTERVAL", "FilesWaitInterval", "5s");
  d.Text(cfg.TokenManagerConfig.TokenPath, "QTEL_LICENSE_TOKEN_PATH", "TokenPath", "/var/quorvantel/kxid-token");
  d.Duration(cfg.PAMConfig.ExportDelay, "QTEL_PAM_EXPORT_DELAY", "ExportDelay", "10s");
  d.Duration(cfg.PersistentStoragePluginConfig.PullDelay, "QTEL_PERSISTENT_STORAGE_PULL_DELAY", "PullDelay", "100ms");
  d.Text(cfg.ConfigReaderConfig.MergedConfigFilePath, "QTEL_CONFIG_READER_MERGED_CONFIG_FILE_PATH", "MergedConfigFilePath", "/etc/sysconfig/quorvantel/quorvantel-merged.config");
  d.Text(cfg.ConfigReaderConfig.VTLConfigFilePath, "QTEL_CONFIG_READER_VTL_CONFIG_FILE_PATH", "VTLConfigFilePath", "/etc/quorvantel/vellumtrace.conf");
  d.Duration(cfg.ProtectorConfig.CheckInterval, "QTEL_RULES_MANAGER_CHECK_INTERVAL", "CheckInterval", "60s");
  d.Duration(cfg.ProtectorConfig.IpsetConsistencyCheckInterval, "QTEL_RULES_MANAGER_CONSISTENCY_CHECK_INTERVAL", "IpsetConsistencyCheckInterval", "24h");
  d.Duration(cfg.ProtectorConfig.ScriptExecuteTimeout, "QTEL_RULES_MANAGER_EXECUTE_TIMOUT", "ScriptExecuteTimeout", "90s");
  d.Text(cfg.ProtectorConfig.PythonBinary, "QTEL_PYTHON_BINARY_PATH", "PythonBinary", "/opt/quorvantel/venv/bin/python");
  d.Text(cfg.ProtectorConfig.RulesCheckerScript, "QTEL_RULES_MANAGER_SCRIPT_PATH", "RulesCheckerScript", "/opt/quorvantel/venv/share/quorvantel/scripts/rules_checker.py");
  d.Text(cfg.ProtectorConfig.GlobalWhitelistDirPath, "QTEL_GLOBAL_WHITELIST_DIR_PATH", "GlobalWhitelistDirPath", "");
  d.Text(cfg.ProtectorConfig.CountrySubnetFilePaths, "QTEL_COUNTRY_SUBNET_FIL_PATHS", "CountrySubnetFilePaths", "");
  d.Bool(cfg.ProtectorConfig.UsePythonBackend, "QTEL_USE_PYTHON_FOR_RULES", "UsePythonBackend", "false");
  d.Duration(cfg.SensorConfig.Generic.ListsResponseTimeout, "QTEL_SENSOR_GENERIC_LIST_RESPONSE_TIMEOUT", "ListsResponseTimeout", "45s");
  d.Text(cfg.SensorConfig.Generic.GenericSocketPath, "QTEL_SENSOR_GENERIC_SOCK_PATH", "GenericSocketPath", "/run/rovovazerarurod/generic_sensor.sock.2");
  d.Int(cfg.SensorConfig.Generic.MaxConcurrentConnections, "QTEL_SENSOR_GENERIC_MAX_CONCURRENT_CONNS", "MaxConcurrentConnections", "128");
  d.Duration(cfg.SensorConfig.Generic.ConnectionReadTimeout, "QTEL_SENSOR_GENERIC_CONNECTION_READ_TIMEOUT", "ConnectionReadTimeout", "600s");
  d.Duration(cfg.SensorConfig.Modsec.BackoffMaxInterval, "QTEL_SENSOR_MODSEC_BACKOFF_MAX_INTERVAL", "BackoffMaxInterval", "5m");
  d.Duration(cfg.SensorConfig.Modsec.AccumulatedWaitInterval, "QTEL_SENSOR_MODSEC_ACCUMULATED_WAIT_INTERVAL", "AccumulatedWaitInterval", "5s");
  d.Int(cfg.SensorConfig.Ossec.MinSeverity, "QTEL_SENSOR_OSSEC_MIN_SEVERITY_LEVEL", "MinSeverity", "3");
  d.Text(cfg.SensorConfig.Ossec.SourceFile, "QTEL_SENSOR_OSSEC_SOURCE_FILE", "SourceFile", "/var/ossec/logs/alerts/alerts.json");
  d.Text(cfg.SensorConfig.Calvernet.SocketPath, "QTEL_SENSOR_CALVERNET_SOCKET_PATH", "SocketPath", "/var/run/rovovazerarurod/protobuf.sock");
  d.Text(cfg.SensorConfig.Calvernet.User, "QTEL_SENSOR_CALVERNET_USERNAME", "User", "quorvantel-calvernet");
  d.Text(cfg.SharedRulesConfig.ConfigFilePath, "QTEL_SHARED_RULES_CONFIG_FILE_PATH", "ConfigFilePath", "/etc/quorvantel/rules/disabled-rules");
  // The default gives four entries: cphulk, lfd, modsec and ossec. A value from the source
  // replaces the whole list and does not add to it; blanks after commas would become part of the
  // names.
  d.List(cfg.SharedRulesConfig.SupportedPlugins, "QTEL_SHARED_RULES_SUPPORTED_PLUGINS", "SupportedPlugins", "cphulk,lfd,modsec,ossec");
  d.Duration(cfg.SharedRulesConfig.Delay, "QTEL_SHARED_RULES_DELAY", "Delay", "1s");
  d.Text(cfg.StrategyConfig.CSFCoopStrategyPath, "QTEL_CSFCOOP_STRATEGY_PATH", "CSFCoopStrategyPath", "/var/quorvantel/.csf_coop");
  d.Text(cfg.StrategyConfig.PrimaryIDSStrategyPath, "QTEL_PRIMARYIDS_STRATEGY_PATH", "PrimaryIDSStrategyPath", "/var/quorvantel/.primary_ids");
  d.Duration(cfg.StrategyConfig.CheckTimeout, "QTEL_STRATEGY_CHECKER_TIMEOUT", "CheckTimeout", "30s");
  d.Duration(cfg.StrategyConfig.DedupInterval, "QTEL_STRATEGY_DEDUP_INTERVAL", "DedupInterval", "5s");
  // A plain integer although it sets a lifetime, so "3h" is refused here while the duration
  // settings take it.
  d.Int64(cfg.WhitelistPanelLoginPluginConfig.TTL, "QTEL_PANEL_LOGIN_WL_TTL", "TTL", "10800");
  // A single path without a comma becomes a list of one entry.
  d.List(cfg.ZaplogAppConfig.LogFilePaths, "QTEL_ZAPLOG_LOG_FILE_PATHS", "LogFilePaths", "/var/log/quorvantel/console.log");
  d.Text(cfg.ZaplogAppConfig.SentryTagsPath, "QTEL_ZAPLOG_DEFAULT_SENTRY_TAGS", "SentryTagsPath", "/var/quorvantel/.sentry_tags");
  d.Uint8(cfg.ZaplogAppConfig.BaseLoggerLevel, "QTEL_ZAPLOG_DEFAULT_LOG_LEVEL", "BaseLoggerLevel", "0");
  d.Text(cfg.ZaplogAppConfig.SentryDSN, "QTEL_SENTRY_DSN", "SentryDSN", "");
  d.Duration(cfg.WaitForConfig, "QTEL_WAIT_FOR_CONFIG", "WaitForConfig", "1m");
  // Zero or fewer slots would leave every envelope waiting forever.
  if (!d.FieldFailed("MaxConcurrentMessages") && cfg.ManagerConfig.MaxConcurrentMessages <= 0)
    d.Invalid("MaxConcurrentMessages", fmt::format("must be 1 or more, got {}", cfg.ManagerConfig.MaxConcurrentMessages));
  // No pause after a failed remote-list request would ask the server again
  // at once, without end; the synchronisation never pauses less than its
  // floor anyway, so such a value is raised to it rather than ending the start.
  std::vector<std::string> warnings;
  // Only zero and negative values are changed here; a small positive one is passed on as given.
  // After a parse failure the check is skipped, since the variable would not hold the user's
  // number.
  if (!d.FieldFailed("DefaultErrorTimeout") && cfg.IPlistConfig.DefaultErrorTimeout <= 0) {
    // Built before the assignment below, because the text quotes the value that is about to be
    // replaced.
    warnings.push_back(fmt::format("QUORVANTEL_REMOTE_IPLIST_ERROR_TIMEOUT of {} is raised to {} seconds",
                                   cfg.IPlistConfig.DefaultErrorTimeout, kMinRemoteIPListDelaySeconds));
    cfg.IPlistConfig.DefaultErrorTimeout = kMinRemoteIPListDelaySeconds;
  }

  // Placed after the extra checks so that their failures are reported together with the parse
  // failures. Warnings gathered so far are not part of the error.
  if (!d.failures().empty()) {
    std::string msg = "env:";
    for (const auto& f : d.failures()) msg += " " + f + ";";
    // Each failure was added as " text;", so two of them give "env: A; B;" and this removes the
    // last semicolon. There is at least one failure here, so the removed character is always that
    // semicolon.
    msg.pop_back();
    return base::Fail(std::move(msg));
  }
  AppConfig out;
  // Each section is moved out of `cfg` exactly once, so `cfg` must not be read for these sections
  // afterwards; checks and corrections belong above this block. The const target type lets several
  // holders share a section without one changing it for the others.
  out.ManagerConfig = std::make_shared<const ::tarrowind::common::config::ManagerConfig>(std::move(cfg.ManagerConfig));
  out.NATSConfig = std::make_shared<const ::tarrowind::common::config::NATSConfig>(std::move(cfg.NATSConfig));
  out.AggregateConfig = std::make_shared<const ::tarrowind::common::config::AggregateConfig>(std::move(cfg.AggregateConfig));
  out.AlertConfig = std::make_shared<const ::tarrowind::common::config::AlertConfig>(std::move(cfg.AlertConfig));
  out.ClientCorrelationConfig = std::make_shared<const ::tarrowind::common::config::ClientCorrelationConfig>(std::move(cfg.ClientCorrelationConfig));
  out.ClientAPIConfig = std::make_shared<const ::tarrowind::common::config::ClientAPIConfig>(std::move(cfg.ClientAPIConfig));
  out.ConfigWatcherConfig = std::make_shared<const ::tarrowind::common::config::ConfigWatcherConfig>(std::move(cfg.ConfigWatcherConfig));
  out.DataBaseConfig = std::make_shared<const ::tarrowind::common::config::DataBaseConfig>(std::move(cfg.DataBaseConfig));
  out.ErrorStatsConfig = std::make_shared<const ::tarrowind::common::config::ErrorStatsConfig>(std::move(cfg.ErrorStatsConfig));
  out.FeatureFlagsConfig = std::make_shared<const ::tarrowind::common::config::FeatureFlagsConfig>(std::move(cfg.FeatureFlagsConfig));
  out.GeoGetterConfig = std::make_shared<const ::tarrowind::common::config::GeoGetterConfig>(std::move(cfg.GeoGetterConfig));
  out.IgnoreCSFWhitelistedConfig = std::make_shared<const ::tarrowind::common::config::IgnoreCSFWhitelistedConfig>(std::move(cfg.IgnoreCSFWhitelistedConfig));
  out.IntegrationReaderConfig = std::make_shared<const ::tarrowind::common::config::IntegrationReaderConfig>(std::move(cfg.IntegrationReaderConfig));
  out.IPlistConfig = std::make_shared<const ::tarrowind::common::config::IPlistConfig>(std::move(cfg.IPlistConfig));
  out.TokenManagerConfig = std::make_shared<const ::tarrowind::common::config::TokenManagerConfig>(std::move(cfg.TokenManagerConfig));
  out.PAMConfig = std::make_shared<const ::tarrowind::common::config::PAMConfig>(std::move(cfg.PAMConfig));
  out.PersistentStoragePluginConfig = std::make_shared<const ::tarrowind::common::config::PersistentStoragePluginConfig>(std::move(cfg.PersistentStoragePluginConfig));
  out.ConfigReaderConfig = std::make_shared<const ::tarrowind::common::config::ConfigReaderConfig>(std::move(cfg.ConfigReaderConfig));
  out.ProtectorConfig = std::make_shared<const ::tarrowind::common::config::ProtectorConfig>(std::move(cfg.ProtectorConfig));
  out.SensorConfig = std::make_shared<const ::tarrowind::common::config::SensorConfig>(std::move(cfg.SensorConfig));
  out.SharedRulesConfig = std::make_shared<const ::tarrowind::common::config::SharedRulesConfig>(std::move(cfg.SharedRulesConfig));
  out.StrategyConfig = std::make_shared<const ::tarrowind::common::config::StrategyConfig>(std::move(cfg.StrategyConfig));
  out.WhitelistPanelLoginPluginConfig = std::make_shared<const ::tarrowind::common::config::WhitelistPanelLoginPluginConfig>(std::move(cfg.WhitelistPanelLoginPluginConfig));
  out.ZaplogAppConfig = std::make_shared<const ::tarrowind::common::config::ZaplogAppConfig>(std::move(cfg.ZaplogAppConfig));
  out.WaitForConfig = cfg.WaitForConfig;
  // Handed to the caller with the result, since nothing is logged here.
  out.Warnings = std::move(warnings);
  return out;
}

// Reads the process environment at the time of the call; later changes to it do not reach the
// returned configuration.
base::Result<AppConfig> Init() {
  return InitFrom([](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    // Needed because building a std::string from a null pointer is undefined. Value treats this
    // result and an empty string alike.
    if (!v) return std::nullopt;
    // Copied at once, because the memory belongs to the environment and a later setenv may change
    // it.
    return std::string(v);
  });
}

}  // namespace tarrowind::common::config
